// The "direct" outbound: connects to the destination straight from this computer.
#pragma once

#include <atomic>
#include <memory>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/option/protocol.h"

namespace pelorix::protocol::direct {

using adapter::ContextPtr;
using adapter::Socksaddr;

class Outbound final : public adapter::outbound::Adapter, public adapter::Closer {
 public:
  Outbound(std::string tag, log::ContextLoggerPtr logger, option::DirectOutboundOptions options);
  ~Outbound() override;

  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination) override;
  // Idempotent; dials in progress end, later ones fail with kit::ErrClosed.
  kit::Status Close() override;

  // No dial setting and no override: a detour to it makes no sense.
  bool IsEmpty() const { return is_empty_; }

  // The destination after the legacy override.
  Socksaddr Override(const Socksaddr& destination) const;

 private:
  kit::Result<ContextPtr> DialScope(const ContextPtr& ctx);

  log::ContextLoggerPtr logger_;
  option::DirectOutboundOptions options_;
  bool is_empty_ = false;
  int override_option_ = 0;  // 0 none, 1 address and port, 2 address, 3 port
  Socksaddr override_destination_;
  std::atomic<bool> closed_{false};
  ContextPtr life_;  // cancelled by Close
};

kit::Result<std::shared_ptr<Outbound>> NewOutbound(ContextPtr ctx, adapter::Router* router,
                                                   log::ContextLoggerPtr logger, std::string tag,
                                                   option::DirectOutboundOptions options);

// Registers the type "direct" with its options record.
void RegisterOutbound(adapter::outbound::Registry& registry);

// "tcp4" -> "tcp", "udp6" -> "udp", "ip4" -> "ip"; others unchanged.
std::string NormalizeNetwork(std::string_view network);

}  // namespace pelorix::protocol::direct
