// Answering DNS traffic locally through the DNS router: hijacked streams (2-byte length
// framing) and packet flows (one message per packet), for the router's "hijack-dns" action and
// the "dns" outbound.
#pragma once

#include <memory>
#include <vector>

#include "kit/async/context.h"
#include "kit/async/task.h"
#include "kit/base/error.h"
#include "kit/net/buffer.h"
#include "kit/net/conn.h"
#include "pelorix/adapter/adapter.h"
#include "pelorix/adapter/dns.h"
#include "pelorix/log/log.h"

namespace pelorix::dns {

using adapter::InboundContext;
using kit::async::ContextPtr;
using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::PacketConnPtr;
using kit::net::Socksaddr;

// Read deadline of a hijacked stream and idle limit of a hijacked packet flow.
inline constexpr std::chrono::seconds kDNSIdleTimeout{10};
// Free room in front of a packet answer.
inline constexpr size_t kDNSAnswerHeadroom = 1024;

// A packet read before the flow was handed over: its bytes and the address it was sent to.
struct CachedPacket {
  kit::net::Buffer buffer;
  Socksaddr destination;
};

// Receives the later packets of a flow one by one.
class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  virtual void NewPacketEx(kit::net::Buffer buffer, Socksaddr destination) = 0;
  // The owner dropped the flow.
  virtual kit::Status Close() = 0;
};
using PacketHandlerPtr = std::shared_ptr<PacketHandler>;

// A packet flow whose owner can deliver every later packet to a handler instead of being
// read (the address-translating UDP flows of the inbounds offer it).
class HandlerPacketConn {
 public:
  virtual ~HandlerPacketConn() = default;
  virtual void SetHandler(PacketHandlerPtr handler) = 0;
};

// Reads one framed query from the stream and starts its answer task; the caller loops. A zero
// length fails with RcodeError(FORMERR). A failed exchange closes the stream.
Task<kit::Status> HandleStreamDNSRequest(ContextPtr ctx, adapter::DNSRouter* router,
                                         ConnPtr conn, InboundContext metadata);

// Serves a whole packet flow: the handed-in packets (last first), then every packet read,
// each answered in its own task, until a failure or 10 s without traffic. The flow is closed
// when this returns; the result says why it ended.
Task<kit::Status> NewDNSPacketConnection(ContextPtr ctx, adapter::DNSRouter* router,
                                         PacketConnPtr conn, std::vector<CachedPacket> cached,
                                         InboundContext metadata);

// The "hijack-dns" action on a stream: queries are answered until the stream ends. A
// closed-or-cancelled end (including the 10 s idle limit) is no error.
Task<kit::Status> HijackDNSStream(ContextPtr ctx, adapter::DNSRouter* router, ConnPtr conn,
                                  InboundContext metadata);

// The "hijack-dns" action on a packet flow, served to its end. A flow that offers
// HandlerPacketConn gets a per-packet hijacker (the cached packets are answered at once) and
// this completes once the owner drops the flow. Otherwise the flow is served by
// NewDNSPacketConnection: a clean or closed-or-cancelled end returns no error; any other failure
// is returned wrapped as "process DNS packet" and closing is left to the caller.
Task<kit::Status> HijackDNSPacket(ContextPtr ctx, adapter::DNSRouter* router,
                                  log::ContextLoggerPtr logger, PacketConnPtr conn,
                                  std::vector<CachedPacket> cached, InboundContext metadata);

// Answers one packet; failures other than rejections and closed-or-cancelled ones are logged
// as "process DNS packet: ...".
Task<void> ExchangeDNSPacket(ContextPtr ctx, adapter::DNSRouter* router,
                             log::ContextLoggerPtr logger, PacketConnPtr conn,
                             kit::net::Buffer buffer, InboundContext metadata,
                             Socksaddr destination);

}  // namespace pelorix::dns
