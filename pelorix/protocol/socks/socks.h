// The "socks" inbound (a SOCKS-only local port) and outbound (a SOCKS server upstream).
#pragma once

#include <memory>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/common/socks/client.h"
#include "pelorix/common/proxyinbound/inbound.h"
#include "pelorix/common/uot/uot.h"
#include "pelorix/option/protocol.h"

namespace pelorix::protocol::socks {

using adapter::ContextPtr;
using adapter::Socksaddr;
using Inbound = common::proxyinbound::ProxyInbound;

// Does not fail.
kit::Result<std::shared_ptr<Inbound>> NewInbound(ContextPtr ctx, adapter::Router* router,
                                                 log::ContextLoggerPtr logger, std::string tag,
                                                 option::SocksInboundOptions options);
// Same with any router (the platform router, or a test's).
std::shared_ptr<Inbound> NewInboundWithRouter(ContextPtr ctx, adapter::ConnectionRouterEx* router,
                                              log::ContextLoggerPtr logger, std::string tag,
                                              option::SocksInboundOptions options);

// An outbound that owns its SOCKS client and, when configured, a UDP-over-TCP client that borrows
// it. Its own members are set at construction and the dial methods do not change them.
class Outbound final : public adapter::outbound::Adapter {
 public:
  // The client and the logger must not be null. A null uot_client means that UDP goes through the
  // SOCKS client itself.
  Outbound(std::string tag, std::vector<std::string> network, std::vector<std::string> deps,
           log::ContextLoggerPtr logger, std::weak_ptr<adapter::DNSRouter> dns_router,
           std::unique_ptr<common::socks::Client> client,
           std::unique_ptr<common::uot::Client> uot_client);

  // Takes networks of the tcp and udp families and fails on others with "unknown network".
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination) override;

 private:
  log::ContextLoggerPtr logger_;
  std::weak_ptr<adapter::DNSRouter> dns_router_;  // the instance owns it
  // Keep this declared before resolve_, which is initialised from it, and before uot_client_,
  // which points into it and must be destroyed first.
  std::unique_ptr<common::socks::Client> client_;
  // True for SOCKS4 alone: domain names are then looked up through dns_router_ before dialing.
  bool resolve_ = false;
  // Null unless the options enable UDP over TCP.
  std::unique_ptr<common::uot::Client> uot_client_;
};

// The router is ignored and the logger may be null. Fails on an unknown version or when the
// platform dialer cannot be built.
kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::SOCKSOutboundOptions options);

void RegisterInbound(adapter::inbound::Registry& registry);
void RegisterOutbound(adapter::outbound::Registry& registry);

}  // namespace pelorix::protocol::socks
