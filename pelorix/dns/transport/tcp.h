// The "tcp" DNS server type: one connection per query, messages framed by a two-byte length.
// The framing functions serve every stream transport.
#pragma once

#include <memory>

#include "kit/dns/msg.h"
#include "kit/net/conn.h"
#include "pelorix/dns/transport/base.h"
#include "pelorix/dns/transport/dialer.h"

namespace pelorix::dns::transport {

// Packs a copy of `message` with this id (name compression on) and writes its 16-bit
// big-endian length and the packed bytes in one write. Nothing is written on a pack error.
Task<kit::Status> WriteMessage(kit::net::Conn* conn, uint16_t id, kit::dns::Msg message);
// Reads one framed message. A length below 10 fails with kit::dns::ErrShortRead; a stream that
// ends early fails with the read error.
Task<kit::Result<kit::dns::Msg>> ReadMessage(kit::net::Conn* conn);

class TCPTransport final : public TransportAdapter {
 public:
  TCPTransport(AdapterFields fields, DNSDialerPtr dialer, kit::net::Socksaddr server);

  // At "start" the detour outbound is looked up; nothing at the other stages.
  kit::Status Start(StartStage stage) override;
  kit::Status Close() override { return kit::Ok(); }
  // One connection per query; the query goes out with id 0 and the reply keeps the server's
  // id. When the context ends first the connection is closed and its error returned.
  Task<kit::Result<DNSMsgPtr>> Exchange(ContextPtr ctx, DNSMsgPtr message) override;

  const kit::net::Socksaddr& Server() const { return server_; }

 private:
  DNSDialerPtr dialer_;
  kit::net::Socksaddr server_;
};

// The server address of a "udp"/"tcp"/"tls" record: `server` with `server_port` (0 means
// `default_port`). Fails with "invalid server address: <host:port>".
kit::Result<kit::net::Socksaddr> ServerAddress(const option::RemoteDNSServerOptions& options,
                                              uint16_t default_port);

kit::Result<std::shared_ptr<TCPTransport>> NewTCP(ContextPtr ctx, ContextLoggerPtr logger,
                                                  std::string tag,
                                                  option::RemoteDNSServerOptions options);

}  // namespace pelorix::dns::transport
