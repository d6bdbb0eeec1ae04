/*
 * Opens a proxy outbound's connections: server_ supplies a stream to the proxy server, and codec_
 * wraps that stream in the proxy protocol. DialContext and ListenPacket log the request and meet
 * in Packet for datagrams, while TCP goes to Stream directly. The server dialer, codec and logger
 * are set at construction and shared by the connections. NewOutboundServer prepares the server
 * dialer from the options.
 */
#include "pelorix/transport/v2ray/outbound.h"

#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/dialer/packet.h"

namespace pelorix::transport::v2ray {

namespace {

// A network name reduced to its family by prefix.
std::string Family(std::string_view network) {
  // Reduces tcp4 to tcp and udp6 to udp. A name with none of these prefixes is returned whole, and
  // DialContext then refuses it, as it does ip.
  for (std::string_view f : {"tcp", "udp", "ip"}) {
    if (network.substr(0, f.size()) == f) return std::string(f);
  }
  return std::string(network);
}

constexpr std::string_view kStreamLine = "outbound connection to ";
constexpr std::string_view kPacketLine = "outbound packet connection to ";

}  // namespace

// A missing logger is replaced by a no-op one, so the methods use logger_ without a null check.
ProxyOutbound::ProxyOutbound(Options o)
    : Adapter(std::move(o.type), std::move(o.tag), std::move(o.network),
              std::move(o.dependencies)),
      logger_(o.logger ? std::move(o.logger) : log::NopFactory()->Logger()),
      server_(std::move(o.server)),
      codec_(std::move(o.codec)),
      dialer_logs_(o.dialer_logs) {}

Task<kit::Result<ConnPtr>> ProxyOutbound::Stream(const ContextPtr& ctx,
                                                 const Socksaddr& destination) {
  // A null ctx is replaced before it is extended. The metadata carries this outbound's tag and the
  // final destination, not the proxy server's address, down into the dial.
  auto [ectx, metadata] = adapter::ExtendContext(ctx ? ctx : kit::async::Context::Background());
  metadata->outbound = Tag();
  metadata->destination = destination;
  co_return co_await server_.Dial(ectx);
}

Task<kit::Result<ConnPtr>> ProxyOutbound::DialContext(ContextPtr ctx, std::string network,
                                                      Socksaddr destination) {
  const std::string family = Family(network);
  if (family != "tcp" && family != "udp") {
    co_return kit::Fail(kit::Errorf("unknown network: {}", network));
  }
  auto log_ctx = adapter::LogContextFrom(ctx);
  const std::string_view line = family == "tcp" ? kStreamLine : kPacketLine;
  logger_->InfoContext(log_ctx, line, destination.ToString());
  if (family == "udp") {
    // Packet gets a copy of destination because the stream adapter takes it over on the next line.
    // Passing true tells the codec that the flow is connected, where ListenPacket passes false.
    KIT_CO_ASSIGN_OR_RETURN(PacketConnPtr pc, co_await Packet(ctx, destination, true));
    co_return common::dialer::NewPacketStreamConn(std::move(pc), std::move(destination));
  }
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr stream, co_await Stream(ctx, destination));
  // For TCP this second line comes only after the server stream is open, so a failed dial leaves
  // just the first.
  if (dialer_logs_) logger_->InfoContext(log_ctx, line, destination.ToString());
  auto conn = codec_->NewConn(stream, destination);
  // The codec was given a copy of the pointer, so the stream can still be closed here when
  // wrapping fails.
  if (!conn) stream->Close();
  co_return conn;
}

Task<kit::Result<PacketConnPtr>> ProxyOutbound::ListenPacket(ContextPtr ctx,
                                                             Socksaddr destination) {
  logger_->InfoContext(adapter::LogContextFrom(ctx), kPacketLine, destination.ToString());
  co_return co_await Packet(std::move(ctx), std::move(destination), false);
}

Task<kit::Result<PacketConnPtr>> ProxyOutbound::Packet(ContextPtr ctx, Socksaddr destination,
                                                       bool connected) {
  auto log_ctx = adapter::LogContextFrom(ctx);
  // A packet flow logs the dialing layer's line before the dial.
  if (dialer_logs_) logger_->InfoContext(log_ctx, kPacketLine, destination.ToString());
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr stream, co_await Stream(ctx, destination));
  auto pc = codec_->NewPacketConn(stream, destination, connected);
  if (!pc) stream->Close();
  co_return pc;
}

void ProxyOutbound::InterfaceUpdated() { server_.InterfaceUpdated(); }

kit::Status ProxyOutbound::Close() { return server_.Close(); }

kit::Result<ServerDialer> NewOutboundServer(
    const ContextPtr& ctx, const option::DialerOptions& dialer,
    const option::ServerOptions& server, const option::OutboundTLSOptionsContainer& tls,
    const std::optional<option::V2RayTransportOptions>& transport) {
  common::dialer::DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = dialer;
  build.domain_server = server.ServerIsDomain();
  KIT_ASSIGN_OR_RETURN(adapter::DialerPtr d, common::dialer::NewWithOptions(build));
  return NewServerDialer(ctx, std::move(d), server, tls, transport);
}

}  // namespace pelorix::transport::v2ray
