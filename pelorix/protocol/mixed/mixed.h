// The "mixed" inbound: SOCKS4, SOCKS4a, SOCKS5 and HTTP proxy clients on one port, told apart
// by the first byte. The program's local proxy port.
#pragma once

#include <memory>

#include "pelorix/common/proxyinbound/inbound.h"
#include "pelorix/option/protocol.h"

namespace pelorix::protocol::mixed {

using adapter::ContextPtr;
using Inbound = common::proxyinbound::ProxyInbound;

// With "tls" enabled, clients speak to it over TLS.
kit::Result<std::shared_ptr<Inbound>> NewInbound(ContextPtr ctx, adapter::Router* router,
                                                 log::ContextLoggerPtr logger, std::string tag,
                                                 option::HTTPMixedInboundOptions options);
kit::Result<std::shared_ptr<Inbound>> NewInboundWithRouter(
    ContextPtr ctx, adapter::ConnectionRouterEx* router, log::ContextLoggerPtr logger,
    std::string tag, option::HTTPMixedInboundOptions options);

void RegisterInbound(adapter::inbound::Registry& registry);

}  // namespace pelorix::protocol::mixed
