// What "tun" mode leaves in the system's routing when the program is killed: the device goes
// with the process, its policy rules stay, and so do the table's unreachable routes, which
// refuse traffic meanwhile. A new start as root removes them before anything connects; a start
// without root can only find them and say how to remove them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kit/base/error.h"

namespace libcore {

// Removes the rules and routes of the TUN inbound's default table and rule block.
kit::Status RemoveStaleTunRoutes();

// The commands (for root) that remove what a killed run left, when it refuses traffic now:
// one `ip rule del` per rule of the block (`ip -6` for IPv6), then the flush of the table in
// both families. Nullopt when nothing left blocks the network. Needs no privileges.
kit::Result<std::optional<std::vector<std::string>>> FindStaleTunRoutes();

}  // namespace libcore
