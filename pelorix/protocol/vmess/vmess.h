// The "vmess" outbound: routed streams and UDP flows to a VMess server, over TLS, a plain TCP
// stream or a V2Ray transport.
#pragma once

#include <memory>
#include <string>

#include "pelorix/adapter/router.h"
#include "pelorix/log/log.h"
#include "pelorix/option/protocol.h"
#include "pelorix/common/proxyoutbound/outbound.h"

namespace pelorix::protocol::vmess {

using Outbound = common::proxyoutbound::ProxyOutbound;

kit::Result<std::shared_ptr<Outbound>> NewOutbound(adapter::ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::VMessOutboundOptions options);

void RegisterOutbound(adapter::outbound::Registry& registry);

}  // namespace pelorix::protocol::vmess
