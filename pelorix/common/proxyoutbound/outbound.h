// The body the Trojan, VLESS and VMess outbounds share: one server stream per connection (the
// V2Ray transport's, or a TCP dial with TLS), the protocol's header codec on it, and the
// outbound's log lines. A protocol supplies only its codec.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/common/mux/multiplex.h"
#include "pelorix/log/log.h"
#include "pelorix/option/shared.h"
#include "pelorix/transport/v2ray/transport.h"

namespace pelorix::common::proxyoutbound {

using adapter::ContextPtr;
using adapter::Task;
using kit::net::ConnPtr;
using kit::net::PacketConnPtr;
using kit::net::Socksaddr;
// The server stream: the V2Ray transport's, or a TCP dial with TLS.
using transport::v2ray::ServerDialer;

// What a protocol puts on a fresh server stream. Failures close nothing: the caller closes the
// stream.
class HeaderCodec {
 public:
  virtual ~HeaderCodec() = default;
  // The stream to `destination`.
  virtual kit::Result<ConnPtr> NewConn(ConnPtr stream, const Socksaddr& destination) = 0;
  // A UDP flow to `destination`. `connected`: opened by DialContext, the flow talks to
  // `destination` alone; otherwise every datagram names its own address.
  virtual kit::Result<PacketConnPtr> NewPacketConn(ConnPtr stream, const Socksaddr& destination,
                                                   bool connected) = 0;
};

class ProxyOutbound final : public adapter::outbound::Adapter,
                            public adapter::InterfaceUpdateListener,
                            public adapter::Closer {
 public:
  struct Options {
    std::string type;
    std::string tag;
    std::vector<std::string> network;
    std::vector<std::string> dependencies;
    log::ContextLoggerPtr logger;
    ServerDialer server;
    std::unique_ptr<HeaderCodec> codec;
    // Streams and flows travel inside its sessions when set.
    std::shared_ptr<common::mux::MultiplexClient> multiplex;
    // The dialing layer logs a line of its own for each connection, as multiplex sessions
    // below the outbound see it.
    bool dialer_logs = false;
  };
  explicit ProxyOutbound(Options options);

  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                         Socksaddr destination) override;
  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override;
  // The network changed: pooled transport connections go.
  void InterfaceUpdated() override;
  kit::Status Close() override;

  const ServerDialer& Server() const { return server_; }

  // A stream of the protocol itself, past the multiplexer: what multiplex sessions travel in.
  Task<kit::Result<ConnPtr>> DialProtocol(ContextPtr ctx, Socksaddr destination);

 private:
  // A server stream with the routing metadata of this dial.
  Task<kit::Result<ConnPtr>> Stream(const ContextPtr& ctx, const Socksaddr& destination);
  Task<kit::Result<PacketConnPtr>> Packet(ContextPtr ctx, Socksaddr destination, bool connected);

  log::ContextLoggerPtr logger_;
  ServerDialer server_;
  std::unique_ptr<HeaderCodec> codec_;
  std::shared_ptr<common::mux::MultiplexClient> multiplex_;
  bool dialer_logs_;
};

// The outbound's dialer (resolving a domain-named server) and its server dialer.
kit::Result<ServerDialer> NewOutboundServer(
    const ContextPtr& ctx, const option::DialerOptions& dialer, const option::ServerOptions& server,
    const option::OutboundTLSOptionsContainer& tls,
    const std::optional<option::V2RayTransportOptions>& transport);

using MakeCodec = std::function<kit::Result<std::unique_ptr<HeaderCodec>>(const ServerDialer&)>;

// The fields every protocol's options record shares.
struct CommonOptions {
  const option::DialerOptions& dialer;
  const option::ServerOptions& server;
  const option::OutboundTLSOptionsContainer& tls;
  const std::optional<option::V2RayTransportOptions>& transport;
  const std::optional<option::OutboundMultiplexOptions>& multiplex;
  std::vector<std::string> network;
};

// Builds an outbound: the server dialer, the multiplex client (its option errors come first),
// then the codec from `make_codec`(server dialer).
kit::Result<std::shared_ptr<ProxyOutbound>> NewProxyOutbound(
    const ContextPtr& ctx, std::string type, std::string tag, log::ContextLoggerPtr logger,
    const CommonOptions& common, const MakeCodec& make_codec, bool dialer_logs = false);

template <class Record>
CommonOptions CommonOptionsOf(const Record& r) {
  return CommonOptions{r.dialer, r.server, r.tls, r.transport, r.multiplex, r.network.Build()};
}

}  // namespace pelorix::common::proxyoutbound
