/*
 * Carries TCP and UDP to a Shadowsocks server over paths chosen when the outbound is built.
 * NewOutbound joins the cipher method, the base dialer and an optional plugin into one
 * ShadowsocksDialer, then adds either a UDP-over-TCP client or a multiplex client, never both. A
 * dial on Outbound adds its metadata to the context, logs, and takes the multiplexer first, UDP
 * over TCP second (UDP only) and the plain dialer last. Both clients open their own streams
 * through that same ShadowsocksDialer, so these pass through the same method and plugin.
 */
#include "pelorix/protocol/shadowsocks/shadowsocks.h"

#include "pelorix/adapter/dial_context.h"
#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/dialer/packet.h"

namespace pelorix::protocol::shadowsocks {

// The connection is always made to server_; the real destination goes to the method for TCP and to
// the packet wrapper for UDP. An unknown network family is refused here, which also serves
// Outbound, as it passes such families on.
adapter::Task<kit::Result<adapter::ConnPtr>> ShadowsocksDialer::DialContext(
    ContextPtr ctx, std::string network, Socksaddr destination) {
  const std::string family = adapter::NetworkFamily(network);
  if (family == "tcp") {
    // (g++ 12 mishandles co_await inside a conditional expression.)
    kit::Result<adapter::ConnPtr> conn = kit::Fail(kit::Error("no connection"));
    // The plugin was given the server address and the base dialer when it was created, so its dial
    // needs the context alone.
    if (plugin_) {
      conn = co_await plugin_->DialContext(ctx);
    } else {
      conn = co_await dialer_->DialContext(ctx, "tcp", server_);
    }
    if (!conn) co_return kit::Fail(conn.error());
    co_return method_->DialEarlyConn(std::move(*conn), std::move(destination));
  }
  if (family == "udp") {
    // UDP goes to the server directly even when a plugin is set; the plugin serves the TCP path
    // alone.
    KIT_CO_ASSIGN_OR_RETURN(adapter::ConnPtr conn,
                            co_await dialer_->DialContext(ctx, "udp", server_));
    // The method yields a packet connection without a fixed peer; the wrapper binds it to
    // destination, so that the caller gets an ordinary connection.
    co_return common::dialer::NewPacketStreamConn(method_->DialPacketConn(std::move(conn)),
                                                  destination);
  }
  co_return kit::Fail(kit::Errorf("unknown network: {}", network));
}

// The destination is left unnamed because the socket is connected to the server whatever the
// target; no peer is fixed here, unlike in the "udp" branch of DialContext.
adapter::Task<kit::Result<adapter::PacketConnPtr>> ShadowsocksDialer::ListenPacket(
    ContextPtr ctx, Socksaddr) {
  KIT_CO_ASSIGN_OR_RETURN(adapter::ConnPtr conn,
                          co_await dialer_->DialContext(ctx, "udp", server_));
  co_return method_->DialPacketConn(std::move(conn));
}

// uot and multiplex may both be null, and at most one is set by NewOutbound; dialer must not be
// null, as the dial methods use it unchecked.
Outbound::Outbound(std::string tag, std::vector<std::string> network,
                   std::vector<std::string> deps, log::ContextLoggerPtr logger,
                   std::shared_ptr<ShadowsocksDialer> dialer,
                   std::unique_ptr<common::uot::Client> uot,
                   std::shared_ptr<common::mux::MultiplexClient> multiplex)
    : Adapter("shadowsocks", std::move(tag), std::move(network), std::move(deps)),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      uot_(std::move(uot)),
      multiplex_(std::move(multiplex)) {}

void Outbound::InterfaceUpdated() {
  if (multiplex_) multiplex_->Reset();
}

kit::Status Outbound::Close() {
  if (multiplex_) return multiplex_->Close();
  return kit::Ok();
}

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::ShadowsocksOutboundOptions options) {
  // A bad method or password fails here, before a dialer or plugin is built.
  KIT_ASSIGN_OR_RETURN(auto method,
                       common::shadowsocks::CreateMethod(options.method, options.password));
  common::dialer::DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = options.dialer;
  build.domain_server = options.server.ServerIsDomain();
  KIT_ASSIGN_OR_RETURN(adapter::DialerPtr dialer, common::dialer::NewWithOptions(build));
  const Socksaddr server = options.server.Build();
  transport::sip003::PluginPtr plugin;
  // With no plugin name the pointer stays null, which ShadowsocksDialer reads as "dial the server
  // directly".
  if (!options.plugin.empty()) {
    KIT_ASSIGN_OR_RETURN(plugin, transport::sip003::CreatePlugin(ctx, options.plugin,
                                                                 options.plugin_opts, router,
                                                                 dialer, server));
  }
  // Must come before the multiplex client is built: that client and the dial methods of Outbound
  // get this logger, and the latter call it without a null check.
  if (!logger) logger = log::NopFactory()->Logger();
  auto ss = std::make_shared<ShadowsocksDialer>(dialer, std::move(method), server,
                                                std::move(plugin));
  std::unique_ptr<common::uot::Client> uot;
  std::shared_ptr<common::mux::MultiplexClient> multiplex;
  // The lambda holds its own reference to ss, so the dialer lives as long as the client. The
  // address the client passes as magic becomes the Shadowsocks destination of a TCP stream, and
  // the UDP traffic then runs inside that stream.
  if (options.udp_over_tcp && options.udp_over_tcp->enabled) {
    // UDP over TCP wins: the multiplex options are ignored then.
    uot = std::make_unique<common::uot::Client>(
        [ss](ContextPtr dctx, Socksaddr magic) { return ss->DialContext(dctx, "tcp", magic); },
        options.udp_over_tcp->version);
  } else {
    // Null unless "multiplex" is enabled.
    KIT_ASSIGN_OR_RETURN(multiplex, common::mux::NewMultiplexClientWithOptions(
                                        ss, logger, options.multiplex.value_or(
                                                        option::OutboundMultiplexOptions{})));
  }
  // ss can be moved now, since the client built above already holds its own reference.
  return std::make_shared<Outbound>(std::move(tag), options.network.Build(),
                                    adapter::outbound::DependenciesOf(options.dialer),
                                    std::move(logger), std::move(ss), std::move(uot),
                                    std::move(multiplex));
}

// With the multiplexer on, TCP and UDP both go through it. With UDP over TCP on, "udp" goes to
// uot_ while "tcp" falls through to the plain dialer. Any other family skips all logging and gets
// its error from ShadowsocksDialer.
adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::DialContext(ContextPtr ctx,
                                                                   std::string network,
                                                                   Socksaddr destination) {
  ContextPtr ectx = adapter::WithOutboundMetadata(ctx, Tag(), destination);
  auto log_ctx = adapter::LogContextFrom(ectx);
  const std::string family = adapter::NetworkFamily(network);
  if (multiplex_ && (family == "tcp" || family == "udp")) {
    if (family == "tcp") {
      logger_->InfoContext(log_ctx, "outbound multiplex connection to ", destination.ToString());
      co_return co_await multiplex_->DialContext(ectx, std::move(destination));
    }
    logger_->InfoContext(log_ctx, "outbound multiplex packet connection to ",
                         destination.ToString());
    // destination is copied into this call and moved only in the wrapper below, which still needs
    // it to fix the peer.
    KIT_CO_ASSIGN_OR_RETURN(adapter::PacketConnPtr pc,
                            co_await multiplex_->ListenPacket(ectx, destination, false));
    co_return common::dialer::NewPacketStreamConn(std::move(pc), std::move(destination));
  }
  if (family == "tcp") {
    logger_->InfoContext(log_ctx, "outbound connection to ", destination.ToString());
  } else if (family == "udp") {
    if (uot_) {
      logger_->InfoContext(log_ctx, "outbound UoT connect packet connection to ",
                           destination.ToString());
      co_return co_await uot_->DialConn(ectx, destination);
    }
    logger_->InfoContext(log_ctx, "outbound packet connection to ", destination.ToString());
  }
  co_return co_await dialer_->DialContext(ectx, std::move(network), std::move(destination));
}

// Same order of choice as in DialContext, but the packet connection is returned unwrapped. On the
// plain path destination serves the metadata and the log alone, because ShadowsocksDialer ignores
// it.
adapter::Task<kit::Result<adapter::PacketConnPtr>> Outbound::ListenPacket(ContextPtr ctx,
                                                                          Socksaddr destination) {
  ContextPtr ectx = adapter::WithOutboundMetadata(ctx, Tag(), destination);
  auto log_ctx = adapter::LogContextFrom(ectx);
  if (multiplex_) {
    logger_->InfoContext(log_ctx, "outbound multiplex packet connection to ",
                         destination.ToString());
    co_return co_await multiplex_->ListenPacket(ectx, std::move(destination), true);
  }
  if (uot_) {
    logger_->InfoContext(log_ctx, "outbound UoT packet connection to ", destination.ToString());
    co_return co_await uot_->ListenPacket(ectx, destination);
  }
  logger_->InfoContext(log_ctx, "outbound packet connection to ", destination.ToString());
  co_return co_await dialer_->ListenPacket(ectx, std::move(destination));
}

}  // namespace pelorix::protocol::shadowsocks
