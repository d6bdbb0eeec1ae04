// The "http" inbound (an HTTP proxy port) and outbound (an upstream HTTP proxy reached with
// CONNECT, optionally over TLS).
#pragma once

#include <memory>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/common/httpproxy/client.h"
#include "pelorix/common/proxyinbound/inbound.h"
#include "pelorix/option/protocol.h"

namespace pelorix::protocol::http {

using adapter::ContextPtr;
using adapter::Socksaddr;
using Inbound = common::proxyinbound::ProxyInbound;

// Fails when "tls" is enabled: the TLS server is not built yet.
kit::Result<std::shared_ptr<Inbound>> NewInbound(ContextPtr ctx, adapter::Router* router,
                                                 log::ContextLoggerPtr logger, std::string tag,
                                                 option::HTTPMixedInboundOptions options);
kit::Result<std::shared_ptr<Inbound>> NewInboundWithRouter(
    ContextPtr ctx, adapter::ConnectionRouterEx* router, log::ContextLoggerPtr logger,
    std::string tag, option::HTTPMixedInboundOptions options);

class Outbound final : public adapter::outbound::Adapter {
 public:
  Outbound(std::string tag, std::vector<std::string> deps, log::ContextLoggerPtr logger,
           std::unique_ptr<common::httpproxy::Client> client);

  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) override;
  // Always fails with the invalid-argument error.
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination) override;

 private:
  log::ContextLoggerPtr logger_;
  std::unique_ptr<common::httpproxy::Client> client_;
};

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::HTTPOutboundOptions options);

void RegisterInbound(adapter::inbound::Registry& registry);
void RegisterOutbound(adapter::outbound::Registry& registry);

}  // namespace pelorix::protocol::http
