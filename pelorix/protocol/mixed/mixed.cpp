#include "pelorix/protocol/mixed/mixed.h"

#include "pelorix/common/tls/server.h"

namespace pelorix::protocol::mixed {

kit::Result<std::shared_ptr<Inbound>> NewInboundWithRouter(
    ContextPtr ctx, adapter::ConnectionRouterEx* router, log::ContextLoggerPtr logger,
    std::string tag, option::HTTPMixedInboundOptions options) {
  common::proxyinbound::ProxyInboundOptions o;
  o.type = "mixed";
  o.tag = std::move(tag);
  o.service = common::proxyinbound::Service::kMixed;
  o.listen = std::move(options.listen);
  o.users = std::move(options.users);
  o.set_system_proxy = options.set_system_proxy;
  o.system_proxy_socks = true;
  if (options.tls.tls) {
    KIT_ASSIGN_OR_RETURN(o.tls, common::tls::NewServer(ctx, logger, *options.tls.tls));
  }
  return std::make_shared<Inbound>(std::move(ctx), router, std::move(logger), std::move(o));
}

kit::Result<std::shared_ptr<Inbound>> NewInbound(ContextPtr ctx, adapter::Router* router,
                                                 log::ContextLoggerPtr logger, std::string tag,
                                                 option::HTTPMixedInboundOptions options) {
  return NewInboundWithRouter(std::move(ctx), router, std::move(logger), std::move(tag),
                              std::move(options));
}

}  // namespace pelorix::protocol::mixed
