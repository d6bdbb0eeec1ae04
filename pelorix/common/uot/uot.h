// UDP over TCP: a client opens a stream to one of two reserved names and carries datagrams on
// it. The router wrapper turns such streams from local proxy inbounds into packet flows; the
// client side carries an outbound's packet flows over a stream of its dialer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kit/net/conn.h"
#include "pelorix/adapter/router.h"
#include "pelorix/log/log.h"

namespace pelorix::common::uot {

using adapter::ContextPtr;
using kit::net::Socksaddr;

// The legacy form: every packet carries its address, no request header.
inline constexpr std::string_view kLegacyMagicAddress = "sp.udp-over-tcp.arpa";
// The current form: a request header (connect flag and target) comes first.
inline constexpr std::string_view kMagicAddress = "sp.v2.udp-over-tcp.arpa";
inline constexpr uint8_t kVersion = 2;
inline constexpr uint8_t kLegacyVersion = 1;

struct Request {
  bool is_connect = false;
  Socksaddr destination;
};

// Parses the current form's request header from the front of `data`: the header length, 0
// when more bytes are needed, or an error for a malformed header.
kit::Result<size_t> ParseRequest(std::span<const std::byte> data, Request& out);
std::string EncodeRequest(const Request& request);

// Reads the request header from a stream.
adapter::Task<kit::Result<Request>> ReadRequest(kit::net::Conn& conn);

// The packet connection over a UoT stream. With `is_connect` packets carry no address and go
// to (and come from) `destination`; else each packet carries its peer address.
kit::net::PacketConnPtr NewConn(kit::net::ConnPtr stream, bool is_connect, Socksaddr destination);
// A UoT stream seen as a stream: each Write is one datagram to `destination`, each Read returns
// one datagram's payload (a longer one is cut to the buffer).
kit::net::ConnPtr NewConnectedConn(kit::net::ConnPtr stream, bool is_connect,
                                   Socksaddr destination);

// Wraps the platform router: streams to the reserved names become packet flows.
class Router final : public adapter::ConnectionRouterEx {
 public:
  Router(adapter::ConnectionRouterEx* router, log::ContextLoggerPtr logger);
  adapter::Task<kit::Error> ServeConnection(ContextPtr ctx, kit::net::ConnPtr conn,
                                            adapter::InboundContext metadata) override;
  adapter::Task<kit::Error> ServePacketConnection(ContextPtr ctx, kit::net::PacketConnPtr conn,
                                                  adapter::InboundContext metadata) override;

 private:
  adapter::ConnectionRouterEx* router_;
  log::ContextLoggerPtr logger_;
};
std::unique_ptr<Router> NewRouter(adapter::ConnectionRouterEx* router,
                                  log::ContextLoggerPtr logger);

// Opens a stream to `destination` (the reserved name, port 0).
using StreamDialer = std::function<adapter::Task<kit::Result<kit::net::ConnPtr>>(
    ContextPtr ctx, Socksaddr destination)>;

// The client side: version 2 (also for 0) uses the current form, 1 the legacy one.
class Client {
 public:
  Client(StreamDialer dialer, uint8_t version);
  // A connected stream to `destination` (connect flag set).
  adapter::Task<kit::Result<kit::net::ConnPtr>> DialConn(ContextPtr ctx, Socksaddr destination);
  // A packet connection; under version 2 the request names `destination` with the flag unset.
  adapter::Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination);

 private:
  adapter::Task<kit::Result<kit::net::ConnPtr>> Open(ContextPtr ctx, bool is_connect,
                                                     Socksaddr destination);
  StreamDialer dialer_;
  uint8_t version_;
};

}  // namespace pelorix::common::uot
