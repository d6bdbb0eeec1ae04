// The "tun" inbound: a TUN device whose packets a network stack terminates; every TCP
// connection and UDP flow becomes a connection or packet flow for the router. With
// "auto_route" the device carries the whole computer's traffic (Linux policy routing).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pelorix/adapter/inbound/inbound.h"
#include "pelorix/option/transport.h"

namespace pelorix::protocol::tun {

using adapter::ContextPtr;

// One user-ID range of "include_uid_range" / "exclude_uid_range": "start:end", each number
// with a base prefix (0x, 0o or a leading 0, 0b) and underscores between digits allowed.
kit::Result<std::pair<uint32_t, uint32_t>> ParseRange(const std::string& text);

// The multi-pending-packets flag of the device settings.
bool MultiPendingPackets(const std::string& stack, uint32_t configured_mtu, uint32_t mtu);

class Inbound final : public adapter::inbound::Adapter {
 public:
  ~Inbound() override;
  // "start" opens the device and makes the stack; "post-start" starts both and installs the
  // routes.
  kit::Status Start(adapter::StartStage stage) override;
  kit::Status Close() override;

  // The device name once started (chosen by the system when not configured).
  std::string InterfaceName() const;

  struct State;
  explicit Inbound(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

kit::Result<std::shared_ptr<Inbound>> NewInbound(ContextPtr ctx, adapter::Router* router,
                                                 log::ContextLoggerPtr logger, std::string tag,
                                                 option::TunInboundOptions options);

void RegisterInbound(adapter::inbound::Registry& registry);

}  // namespace pelorix::protocol::tun
