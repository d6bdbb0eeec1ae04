// The "direct" inbound: a port forwarder. Every TCP connection and UDP flow it accepts goes to
// the router with the address it arrived on, or the configured override, as its destination.
#pragma once

#include <memory>

#include "pelorix/adapter/connections.h"
#include "pelorix/adapter/inbound/inbound.h"
#include "pelorix/common/listener/listener.h"
#include "pelorix/common/udpnat/udpnat.h"
#include "pelorix/option/protocol.h"
#include "pelorix/protocol/direct/direct.h"

namespace pelorix::protocol::direct {

class Inbound final : public adapter::inbound::Adapter,
                      public adapter::ConnectionHandlerEx,
                      public common::listener::PacketHandlerEx,
                      public common::udpnat::Handler {
 public:
  Inbound(ContextPtr ctx, adapter::ConnectionRouterEx* router, log::ContextLoggerPtr logger,
          std::string tag, option::DirectInboundOptions options);
  ~Inbound() override;

  kit::Status Start(adapter::StartStage stage) override;
  kit::Status Close() override;

  // Each connection and flow is entered in the instance's registry and routed on the caller's
  // coroutine until it ends.
  adapter::Task<kit::Error> ServeConnection(ContextPtr ctx, kit::net::ConnPtr conn,
                                            adapter::InboundContext metadata) override;
  void NewPacketEx(kit::net::Buffer& buffer, Socksaddr source) override;
  adapter::Task<kit::Error> ServePacketConnection(ContextPtr ctx, kit::net::PacketConnPtr conn,
                                                  Socksaddr source, Socksaddr destination) override;

  // The bound TCP and UDP addresses once started (tests).
  Socksaddr TCPAddr() const;
  Socksaddr UDPAddr() const;

 private:
  ContextPtr ctx_;
  adapter::ConnectionRouterEx* router_;
  adapter::ConnectionRegistryPtr registry_;
  log::ContextLoggerPtr logger_;
  option::ListenOptions listen_;
  DestinationOverride override_;
  std::unique_ptr<common::listener::Listener> listener_;
  std::unique_ptr<common::udpnat::Service> udp_nat_;
};

kit::Result<std::shared_ptr<Inbound>> NewInbound(ContextPtr ctx, adapter::Router* router,
                                                 log::ContextLoggerPtr logger, std::string tag,
                                                 option::DirectInboundOptions options);

void RegisterInbound(adapter::inbound::Registry& registry);

}  // namespace pelorix::protocol::direct
