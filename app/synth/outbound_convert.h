// Conversion of a platform outbound (VLESS, VMess, Trojan) into the sidecar's outbound format.
#pragma once

#include <optional>

#include "app/core/loose.h"

namespace app {

// The sidecar outbound for a VLESS, VMess or Trojan platform outbound with a server and a
// non-zero port; nullopt for every other outbound. The input is only read.
std::optional<Json> pelorixOutboundToXray(const Json& outbound);

}  // namespace app
