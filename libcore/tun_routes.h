// What "tun" mode leaves in the system's routing when the program is killed: the device goes
// with the process, its policy rules stay, and so do the table's unreachable routes, which
// refuse traffic meanwhile. A new start removes them before anything connects.
#pragma once

#include "kit/base/error.h"

namespace libcore {

// Removes the rules and routes of the TUN inbound's default table and rule block.
kit::Status RemoveStaleTunRoutes();

}  // namespace libcore
