// Inbounds for traffic the packet filter diverts to a local port without the client knowing:
// "redirect" (NAT redirect; the original destination from connection tracking) and "tproxy"
// (transparent proxying of TCP and UDP; the socket sees the original destination itself).
#pragma once

#include <memory>

#include "pelorix/adapter/inbound/inbound.h"
#include "pelorix/adapter/router.h"
#include "pelorix/option/protocol.h"

namespace pelorix::protocol::redirect {

using adapter::ContextPtr;


kit::Result<std::shared_ptr<adapter::Inbound>> NewRedirect(ContextPtr ctx, adapter::Router* router,
                                                           log::ContextLoggerPtr logger,
                                                           std::string tag,
                                                           option::RedirectInboundOptions options);
kit::Result<std::shared_ptr<adapter::Inbound>> NewTProxy(ContextPtr ctx, adapter::Router* router,
                                                         log::ContextLoggerPtr logger,
                                                         std::string tag,
                                                         option::TProxyInboundOptions options);

// The same over any connection router (tests).
std::shared_ptr<adapter::Inbound> NewRedirectWithRouter(ContextPtr ctx,
                                                        adapter::ConnectionRouterEx* router,
                                                        log::ContextLoggerPtr logger,
                                                        std::string tag,
                                                        option::RedirectInboundOptions options);
std::shared_ptr<adapter::Inbound> NewTProxyWithRouter(ContextPtr ctx,
                                                      adapter::ConnectionRouterEx* router,
                                                      log::ContextLoggerPtr logger,
                                                      std::string tag,
                                                      option::TProxyInboundOptions options);

void RegisterInbound(adapter::inbound::Registry& registry);

}  // namespace pelorix::protocol::redirect
