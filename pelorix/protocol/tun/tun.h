// The "tun" inbound: a TUN device whose packets a network stack terminates; every TCP
// connection and UDP flow becomes a connection or packet flow for the router. With
// "auto_route" the device carries the whole computer's traffic (Linux policy routing).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelorix/adapter/inbound/inbound.h"
#include "pelorix/option/transport.h"

namespace pelorix::protocol::tun {

using adapter::ContextPtr;

// One user-ID range of "include_uid_range" / "exclude_uid_range": "start:end", each number
// with a base prefix (0x, 0o or a leading 0, 0b) and underscores between digits allowed.
kit::Result<std::pair<uint32_t, uint32_t>> ParseRange(const std::string& text);

// The mark this program's own sockets carry while an inbound with `options` routes
// automatically: "auto_redirect_output_mark", else 0x2024. The policy rules send what carries it
// to the main table, around the device.
uint32_t OutputMark(const option::TunInboundOptions& options);

// The protect mark (kit::os::SetProtectMark) that the first "tun" inbound of a configuration sets
// when it starts: its output mark with "auto_route", else 0; 0 also for text that is no
// configuration. Sockets made before that inbound starts, such as the own-protocol runtimes'
// of the sidecar, need it set before they are made.
uint32_t ConfiguredProtectMark(std::string_view config);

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
