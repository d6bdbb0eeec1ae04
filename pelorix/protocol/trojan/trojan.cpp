#include "pelorix/protocol/trojan/trojan.h"

#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/dialer/packet.h"
#include "pelorix/transport/trojan/trojan.h"

namespace pelorix::protocol::trojan {

namespace codec = transport::trojan;

namespace {

std::string Family(std::string_view network) {
  for (std::string_view f : {"tcp", "udp", "ip"}) {
    if (network.substr(0, f.size()) == f) return std::string(f);
  }
  return std::string(network);
}

}  // namespace

Outbound::Outbound(std::string tag, std::vector<std::string> network,
                   std::vector<std::string> deps, log::ContextLoggerPtr logger,
                   transport::v2ray::ServerDialer server, std::string key)
    : Adapter("trojan", std::move(tag), std::move(network), std::move(deps)),
      logger_(std::move(logger)),
      server_(std::move(server)),
      key_(std::move(key)) {}

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router*,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::TrojanOutboundOptions options) {
  common::dialer::DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = options.dialer;
  build.domain_server = options.server.ServerIsDomain();
  KIT_ASSIGN_OR_RETURN(adapter::DialerPtr dialer, common::dialer::NewWithOptions(build));
  std::string key = codec::Key(options.password);
  KIT_ASSIGN_OR_RETURN(auto server,
                       transport::v2ray::NewServerDialer(ctx, std::move(dialer), options.server,
                                                         options.tls, options.transport));
  if (options.multiplex && options.multiplex->enabled) {
    return kit::Fail("multiplex is not supported by this build");
  }
  if (!logger) logger = log::NopFactory()->Logger();
  return std::make_shared<Outbound>(std::move(tag), options.network.Build(),
                                    adapter::outbound::DependenciesOf(options.dialer),
                                    std::move(logger), std::move(server), std::move(key));
}

adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::DialContext(ContextPtr ctx,
                                                                   std::string network,
                                                                   Socksaddr destination) {
  const std::string family = Family(network);
  auto log_ctx = adapter::LogContextFrom(ctx);
  if (family == "tcp") {
    logger_->InfoContext(log_ctx, "outbound connection to ", destination.ToString());
  } else if (family == "udp") {
    logger_->InfoContext(log_ctx, "outbound packet connection to ", destination.ToString());
  }
  co_return co_await Dial(std::move(ctx), family, std::move(destination));
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> Outbound::ListenPacket(ContextPtr ctx,
                                                                          Socksaddr destination) {
  logger_->InfoContext(adapter::LogContextFrom(ctx), "outbound packet connection to ",
                       destination.ToString());
  auto [ectx, metadata] = adapter::ExtendContext(ctx ? ctx : kit::async::Context::Background());
  metadata->outbound = Tag();
  metadata->destination = destination;
  KIT_CO_ASSIGN_OR_RETURN(adapter::ConnPtr stream, co_await server_.Dial(ectx));
  co_return codec::NewClientPacketConn(std::move(stream), key_);
}

adapter::Task<kit::Result<adapter::ConnPtr>> Outbound::Dial(ContextPtr ctx, std::string family,
                                                            Socksaddr destination) {
  if (family != "tcp" && family != "udp") {
    co_return kit::Fail(kit::Errorf("unknown network: {}", family));
  }
  auto [ectx, metadata] = adapter::ExtendContext(ctx ? ctx : kit::async::Context::Background());
  metadata->outbound = Tag();
  metadata->destination = destination;
  KIT_CO_ASSIGN_OR_RETURN(adapter::ConnPtr stream, co_await server_.Dial(ectx));
  if (family == "tcp") co_return codec::NewClientConn(std::move(stream), key_, destination);
  co_return common::dialer::NewPacketStreamConn(codec::NewClientPacketConn(std::move(stream), key_),
                                                destination);
}

void Outbound::InterfaceUpdated() { server_.InterfaceUpdated(); }

kit::Status Outbound::Close() { return server_.Close(); }

}  // namespace pelorix::protocol::trojan
