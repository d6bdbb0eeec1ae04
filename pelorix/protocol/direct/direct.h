// The "direct" outbound: connects to the destination straight from this computer.
#pragma once

#include <atomic>
#include <memory>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/common/dialer/dialer.h"
#include "pelorix/option/protocol.h"

namespace pelorix::protocol::direct {

using adapter::ContextPtr;
using adapter::Socksaddr;

// The legacy destination override of the "direct" outbound and inbound: address and port
// (option 1), address only (2, the port kept), port only (3); 0 none.
struct DestinationOverride {
  int option = 0;
  Socksaddr destination;
  static DestinationOverride Make(const std::string& address, uint16_t port);
  Socksaddr Apply(const Socksaddr& destination) const;
};

class Outbound final : public adapter::outbound::Adapter,
                       public adapter::Closer,
                       public common::dialer::DirectDialer,
                       public common::dialer::ParallelNetworkDialer {
 public:
  Outbound(std::string tag, log::ContextLoggerPtr logger, option::DirectOutboundOptions options,
           adapter::DialerPtr dialer);
  ~Outbound() override;

  adapter::Task<kit::Result<adapter::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           Socksaddr destination) override;
  adapter::Task<kit::Result<adapter::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                  Socksaddr destination) override;
  // Dials the resolved addresses, racing the address families (IPv6 first when the first
  // address is IPv6).
  adapter::Task<kit::Result<adapter::ConnPtr>> DialParallelNetwork(
      ContextPtr ctx, std::string network, Socksaddr destination,
      std::vector<kit::net::IpAddr> addresses,
      common::dialer::InterfaceStrategy strategy) override;
  adapter::Task<kit::Result<common::dialer::ListenResult>> ListenSerialNetworkPacket(
      ContextPtr ctx, Socksaddr destination, std::vector<kit::net::IpAddr> addresses,
      common::dialer::InterfaceStrategy strategy) override;
  // Idempotent; dials in progress end, later ones fail with kit::ErrClosed.
  kit::Status Close() override;

  // No dial setting and no override: a detour to it makes no sense.
  bool IsEmpty() const override { return is_empty_; }

  // The destination after the legacy override.
  Socksaddr Override(const Socksaddr& destination) const;

 private:
  kit::Result<ContextPtr> DialScope(const ContextPtr& ctx);

  log::ContextLoggerPtr logger_;
  option::DirectOutboundOptions options_;
  bool is_empty_ = false;
  DestinationOverride override_;
  adapter::DialerPtr dialer_;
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
