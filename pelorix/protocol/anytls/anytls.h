// The "anytls" outbound: routed streams as AnyTLS streams inside a pool of TLS sessions to the
// server; UDP flows as UDP over TCP (version 2) inside such streams.
#pragma once

#include <memory>
#include <string>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/adapter/router.h"
#include "pelorix/common/uot/uot.h"
#include "pelorix/log/log.h"
#include "pelorix/option/protocol.h"
#include "pelorix/protocol/anytls/session.h"

namespace pelorix::protocol::anytls {

// One configured outbound with its session pool. TCP streams and UDP flows share client_, so
// closing it affects both.
class Outbound final : public adapter::outbound::Adapter, public adapter::Closer {
 public:
  Outbound(std::string tag, std::vector<std::string> deps, log::ContextLoggerPtr logger,
           std::shared_ptr<Client> client);
  ~Outbound() override;

  // Accepts networks that begin with "tcp" or "udp"; others fail with ErrInvalidArgument.
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination) override;
  kit::Status Close() override;

  // Lends the Client without a reference count, so don't keep the result beyond the life of this
  // Outbound.
  Client& SessionClient() const { return *client_; }

 private:
  log::ContextLoggerPtr logger_;
  // Has to stay declared before uot_client_: members are initialised in declaration order, and the
  // callback given to uot_client_ copies this pointer.
  std::shared_ptr<Client> client_;
  common::uot::Client uot_client_;
};

// Fails when TLS is off, when tcp_fast_open is set, or when the TLS config or dialer can't be
// built.
kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::AnyTLSOutboundOptions options);

void RegisterOutbound(adapter::outbound::Registry& registry);

}  // namespace pelorix::protocol::anytls
