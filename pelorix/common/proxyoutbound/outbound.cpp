/*
 * Opens connections and UDP flows through a proxy server: one server stream is dialed for each,
 * and the codec turns that stream into the protocol's own connection. When a multiplex client is
 * present, DialContext and ListenPacket hand their work to it instead. Its sessions come back
 * through ProtocolDialer into DialProtocol, which goes past the multiplexer and so cannot loop.
 * NewProxyOutbound ties this circle together, and binding the dialer must be its last step because
 * the outbound has to exist first.
 */
#include "pelorix/common/proxyoutbound/outbound.h"

#include "pelorix/adapter/dial_context.h"
#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/dialer/packet.h"
#include "pelorix/adapter/errors.h"

namespace pelorix::common::proxyoutbound {

namespace {

constexpr std::string_view kStreamLine = "outbound connection to ";
constexpr std::string_view kPacketLine = "outbound packet connection to ";
constexpr std::string_view kMuxStreamLine = "outbound multiplex connection to ";
constexpr std::string_view kMuxPacketLine = "outbound multiplex packet connection to ";

}  // namespace

// The outbound seen as a plain dialer for its multiplex sessions. Bound once the outbound exists;
// it does not keep the outbound alive.
class ProtocolDialer final : public adapter::Dialer {
 public:
  void Bind(std::weak_ptr<ProxyOutbound> outbound) { outbound_ = std::move(outbound); }
  // The network name is ignored, since a session always travels in a protocol stream. Before Bind,
  // or once the outbound is gone, the lock yields null and the dial fails with ErrClosed. The
  // locked pointer stays in this coroutine's frame, so the outbound outlives the dial it is
  // awaiting.
  Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string,
                                         Socksaddr destination) override {
    auto outbound = outbound_.lock();
    if (!outbound) co_return kit::Fail(kit::ErrClosed);
    co_return co_await outbound->DialProtocol(std::move(ctx), std::move(destination));
  }
  Task<kit::Result<PacketConnPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return kit::Fail(adapter::ErrInvalidArgument);
  }

 private:
  // Weak because the outbound owns the multiplex client, which is built with this dialer; a strong
  // pointer back could keep all of them alive for good.
  std::weak_ptr<ProxyOutbound> outbound_;
};

// A missing logger is replaced by a no-op one, so the methods log without a null check.
ProxyOutbound::ProxyOutbound(Options o)
    : Adapter(std::move(o.type), std::move(o.tag), std::move(o.network),
              std::move(o.dependencies)),
      logger_(o.logger ? std::move(o.logger) : log::NopFactory()->Logger()),
      server_(std::move(o.server)),
      codec_(std::move(o.codec)),
      multiplex_(std::move(o.multiplex)),
      dialer_logs_(o.dialer_logs) {}

// The dial takes no address: the destination goes into the context as metadata and later into the
// codec's header. The parameters are references, so a caller must keep both alive until the task
// ends, as DialProtocol and Packet do by awaiting it at once.
Task<kit::Result<ConnPtr>> ProxyOutbound::Stream(const ContextPtr& ctx,
                                                 const Socksaddr& destination) {
  ContextPtr ectx = adapter::WithOutboundMetadata(ctx, Tag(), destination);
  co_return co_await server_.Dial(ectx);
}

Task<kit::Result<ConnPtr>> ProxyOutbound::DialContext(ContextPtr ctx, std::string network,
                                                      Socksaddr destination) {
  const std::string family = adapter::NetworkFamily(network);
  // Refused before any log line or dial, so the code below can treat whatever is not "tcp" as
  // "udp".
  if (family != "tcp" && family != "udp") {
    co_return kit::Fail(kit::Errorf("unknown network: {}", network));
  }
  auto log_ctx = adapter::LogContextFrom(ctx);
  if (multiplex_) {
    logger_->InfoContext(log_ctx, family == "tcp" ? kMuxStreamLine : kMuxPacketLine,
                         destination.ToString());
    if (family == "tcp") co_return co_await multiplex_->DialContext(ctx, destination);
    // The last argument runs opposite to Packet's `connected`: this path passes false where Packet
    // gets true, and ListenPacket passes true where Packet gets false. Keep the two apart when
    // changing either call.
    KIT_CO_ASSIGN_OR_RETURN(PacketConnPtr pc,
                            co_await multiplex_->ListenPacket(ctx, destination, false));
    co_return common::dialer::NewPacketStreamConn(std::move(pc), std::move(destination));
  }
  logger_->InfoContext(log_ctx, family == "tcp" ? kStreamLine : kPacketLine,
                       destination.ToString());
  if (family == "udp") {
    // The destination is copied into Packet because the wrapper on the next line still needs it to
    // present the flow as a stream to that one address.
    KIT_CO_ASSIGN_OR_RETURN(PacketConnPtr pc, co_await Packet(ctx, destination, true));
    co_return common::dialer::NewPacketStreamConn(std::move(pc), std::move(destination));
  }
  co_return co_await DialProtocol(std::move(ctx), std::move(destination));
}

Task<kit::Result<ConnPtr>> ProxyOutbound::DialProtocol(ContextPtr ctx, Socksaddr destination) {
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr stream, co_await Stream(ctx, destination));
  // Logged only once the stream is up, so a failed dial leaves no line here, unlike in Packet.
  if (dialer_logs_) {
    logger_->InfoContext(adapter::LogContextFrom(ctx), kStreamLine, destination.ToString());
  }
  auto conn = codec_->NewConn(stream, destination);
  // The codec closes nothing when it fails, so the stream is closed here; that is also why NewConn
  // gets a copy of the pointer and not a moved one.
  if (!conn) stream->Close();
  co_return conn;
}

Task<kit::Result<PacketConnPtr>> ProxyOutbound::ListenPacket(ContextPtr ctx,
                                                             Socksaddr destination) {
  if (multiplex_) {
    logger_->InfoContext(adapter::LogContextFrom(ctx), kMuxPacketLine, destination.ToString());
    co_return co_await multiplex_->ListenPacket(std::move(ctx), std::move(destination), true);
  }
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
  // The same duty as in DialProtocol: a codec failure leaves the stream open for this function to
  // close.
  if (!pc) stream->Close();
  co_return pc;
}

void ProxyOutbound::InterfaceUpdated() {
  server_.InterfaceUpdated();
  // Sessions run over streams that server_ dialed, so they are reset along with it.
  if (multiplex_) multiplex_->Reset();
}

// The multiplexer goes first because its sessions use the server's streams. Both are closed even
// if the first fails, and when both fail the server's error is the one returned.
kit::Status ProxyOutbound::Close() {
  kit::Status st = kit::Ok();
  if (multiplex_) st = multiplex_->Close();
  if (auto t = server_.Close(); !t) st = t;
  return st;
}

kit::Result<ServerDialer> NewOutboundServer(
    const ContextPtr& ctx, const option::DialerOptions& dialer,
    const option::ServerOptions& server, const option::OutboundTLSOptionsContainer& tls,
    const std::optional<option::V2RayTransportOptions>& transport) {
  common::dialer::DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = dialer;
  build.domain_server = server.ServerIsDomain();
  KIT_ASSIGN_OR_RETURN(adapter::DialerPtr d, common::dialer::NewWithOptions(build));
  return transport::v2ray::NewServerDialer(ctx, std::move(d), server, tls, transport);
}

kit::Result<std::shared_ptr<ProxyOutbound>> NewProxyOutbound(
    const ContextPtr& ctx, std::string type, std::string tag, log::ContextLoggerPtr logger,
    const CommonOptions& common, const MakeCodec& make_codec, bool dialer_logs) {
  ProxyOutbound::Options o;
  o.dialer_logs = dialer_logs;
  KIT_ASSIGN_OR_RETURN(o.server, NewOutboundServer(ctx, common.dialer, common.server, common.tls,
                                                   common.transport));
  auto protocol_dialer = std::make_shared<ProtocolDialer>();
  KIT_ASSIGN_OR_RETURN(o.multiplex,
                       common::mux::NewMultiplexClientWithOptions(
                           protocol_dialer, logger,
                           common.multiplex.value_or(option::OutboundMultiplexOptions{})));
  // The codec maker sees a local that is moved into the outbound a few lines below, so a codec
  // must not keep this reference; it may only read from it or copy what it needs.
  KIT_ASSIGN_OR_RETURN(o.codec, make_codec(o.server));
  o.type = std::move(type);
  o.tag = std::move(tag);
  o.network = common.network;
  o.dependencies = adapter::outbound::DependenciesOf(common.dialer);
  o.logger = std::move(logger);
  auto outbound = std::make_shared<ProxyOutbound>(std::move(o));
  // Until this line a session dial would end in ErrClosed.
  protocol_dialer->Bind(outbound);
  return outbound;
}

}  // namespace pelorix::common::proxyoutbound
