// The "wireguard" endpoint (an outbound whose peers may also open connections, routed like an
// inbound's) and the legacy "wireguard" outbound, both over the engine wrapper.
//
// Peers cannot reach this machine's loopback-only services through the endpoint: a connection
// or flow to one of the endpoint's own tunnel addresses is refused, and every other one is
// routed with the peer as its source, so the direct outbound's guard keeps the host's own
// addresses out of reach.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pelorix/adapter/connections.h"
#include "pelorix/adapter/endpoint/endpoint.h"
#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/router.h"
#include "pelorix/log/log.h"
#include "pelorix/option/protocol.h"
#include "pelorix/transport/wireguard/endpoint.h"

namespace pelorix::protocol::wireguard {

using adapter::ContextPtr;
using adapter::Socksaddr;

// The outbound side shared by both adapters: names resolved through the DNS router, then the
// tunnel.
class Dialing {
 public:
  Dialing(ContextPtr ctx, log::ContextLoggerPtr logger,
          std::unique_ptr<transport::wireguard::Endpoint> endpoint)
      : ctx_(std::move(ctx)), logger_(std::move(logger)), endpoint_(std::move(endpoint)) {}

  adapter::Task<kit::Result<adapter::ConnPtr>> Dial(ContextPtr ctx, std::string network,
                                                    Socksaddr destination);
  adapter::Task<kit::Result<adapter::PacketConnPtr>> Listen(ContextPtr ctx, Socksaddr destination);
  kit::Status StartStage(adapter::StartStage stage);
  transport::wireguard::Endpoint& Engine() { return *endpoint_; }

 protected:
  ContextPtr ctx_;
  log::ContextLoggerPtr logger_;
  std::unique_ptr<transport::wireguard::Endpoint> endpoint_;
};

class Endpoint final : public adapter::endpoint::Adapter,
                       public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(ContextPtr ctx, adapter::Router* router, log::ContextLoggerPtr logger, std::string tag,
           std::vector<std::string> deps, std::vector<kit::net::Prefix> local_addresses);

  kit::Status Start(adapter::StartStage stage) override;
  kit::Status Close() override;
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination) override;

  // The handler contract of the tunnel's stack (what peers open).
  // Awaited on the tunnel's loop while the stack holds the flow's first packet.
  adapter::Task<kit::Status> PrepareConnection(std::string network, Socksaddr source,
                                               Socksaddr destination);
  // A flow a peer opened, entered in the instance's registry and routed to its end.
  adapter::Task<kit::Error> ServeConnection(ContextPtr ctx, adapter::ConnPtr conn, Socksaddr source,
                                            Socksaddr destination);
  adapter::Task<kit::Error> ServePacketConnection(ContextPtr ctx, adapter::PacketConnPtr conn,
                                                  Socksaddr source, Socksaddr destination);

  void SetDialing(std::unique_ptr<Dialing> dialing) { dialing_ = std::move(dialing); }
  // The instance's context: what peers open lives under it.
  const ContextPtr& Context() const { return ctx_; }
  Dialing& Dial() { return *dialing_; }

 private:
  ContextPtr ctx_;
  adapter::Router* router_;
  adapter::ConnectionRegistryPtr registry_;
  log::ContextLoggerPtr logger_;
  std::vector<kit::net::Prefix> local_addresses_;
  std::unique_ptr<Dialing> dialing_;
};

class Outbound final : public adapter::outbound::Adapter, public adapter::Lifecycle {
 public:
  Outbound(std::string tag, std::vector<std::string> deps, std::unique_ptr<Dialing> dialing);
  kit::Status Start(adapter::StartStage stage) override { return dialing_->StartStage(stage); }
  kit::Status Close() override { return dialing_->Engine().Close(); }
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) override {
    return dialing_->Dial(std::move(ctx), std::move(network), std::move(destination));
  }
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination) override {
    return dialing_->Listen(std::move(ctx), std::move(destination));
  }
  Dialing& Dial() { return *dialing_; }

 private:
  std::unique_ptr<Dialing> dialing_;
};

kit::Result<std::shared_ptr<Endpoint>> NewEndpoint(ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::WireGuardEndpointOptions options);
kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::LegacyWireGuardOutboundOptions options);

void RegisterEndpoint(adapter::endpoint::Registry& registry);
void RegisterOutbound(adapter::outbound::Registry& registry);

}  // namespace pelorix::protocol::wireguard
