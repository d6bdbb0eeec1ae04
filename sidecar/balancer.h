// The balancer of a sidecar document as an outbound of the platform instance: each connection
// goes to one member, chosen at random, in turn, by the lowest measured delay, or at random
// among the few of lowest delay. With probing
// on, every member is asked for the probe URL at each interval; a member whose probe or dial
// failed is passed over until it answers again, and when no member is fit the fallback outbound
// carries the connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/option/types.h"

namespace sidecar {

struct BalancerOptions {
  std::vector<std::string> outbounds;  // members, in document order
  std::string strategy;                // "random", "roundRobin", "leastPing" or "leastLoad"
  std::string fallback;                // an outbound tag, or empty
  std::string probe_url;               // empty: no probing
  pelorix::option::Duration probe_interval{0};
  pelorix::option::Duration probe_timeout{0};
  // leastLoad: connections are spread at random over the `expected` (at least one) members of
  // lowest delay, leaving out those slower than `max_rtt` (when set).
  int expected = 0;
  pelorix::option::Duration max_rtt{0};
};

// Registers the type kBalancerType (translate.h).
void RegisterBalancer(pelorix::adapter::outbound::Registry& registry);

class Balancer final : public pelorix::adapter::outbound::Adapter,
                       public pelorix::adapter::Lifecycle {
 public:
  Balancer(pelorix::adapter::ContextPtr ctx, pelorix::log::ContextLoggerPtr logger,
           std::string tag, BalancerOptions options);
  ~Balancer() override;

  pelorix::adapter::Task<kit::Result<pelorix::adapter::ConnPtr>> DialContext(
      pelorix::adapter::ContextPtr ctx, std::string network,
      pelorix::adapter::Socksaddr destination) override;
  pelorix::adapter::Task<kit::Result<pelorix::adapter::PacketConnPtr>> ListenPacket(
      pelorix::adapter::ContextPtr ctx, pelorix::adapter::Socksaddr destination) override;

  // Probing starts in the post-start stage (the members are up by then).
  kit::Status Start(pelorix::adapter::StartStage stage) override;
  kit::Status Close() override;

  // The member the next connection would take (none excluded), or empty.
  std::string Now() const;
  // The last measured delay of a member in milliseconds: -1 failed, 0 not measured yet.
  int Delay(const std::string& member) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sidecar

namespace pelorix::option {
PELORIX_OPTION_RECORD_DECL(sidecar::BalancerOptions);
}  // namespace pelorix::option
