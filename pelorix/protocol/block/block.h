// The "block" outbound: refuses everything routed to it.
#pragma once

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/option/protocol.h"

namespace pelorix::protocol::block {

// Holds no connection and no state besides the logger, so there is nothing to close or cancel.
class Outbound final : public adapter::outbound::Adapter {
 public:
  // Passes "block" as the type and both tcp and udp as the networks to the base adapter.
  Outbound(std::string tag, log::ContextLoggerPtr logger);
  // Both fail with "operation not permitted" (EPERM).
  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(adapter::ContextPtr ctx,
                                                           std::string network,
                                                           adapter::Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(
      adapter::ContextPtr ctx, adapter::Socksaddr destination) override;

 private:
  // Must not be null: both methods use it without a check.
  log::ContextLoggerPtr logger_;
};

// Ignores the context, the router and the options; only the logger and the tag reach the outbound.
kit::Result<std::shared_ptr<Outbound>> New(adapter::ContextPtr ctx, adapter::Router* router,
                                           log::ContextLoggerPtr logger, std::string tag,
                                           option::StubOptions options);

// Registers the type "block".
void RegisterOutbound(adapter::outbound::Registry& registry);

}  // namespace pelorix::protocol::block
