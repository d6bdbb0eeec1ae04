/*
 * Makes the VMess outbound available under the type name "vmess", bound to NewOutbound.
 */
#include "pelorix/protocol/vmess/vmess.h"

namespace pelorix::protocol::vmess {

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::VMessOutboundOptions>(registry, "vmess", NewOutbound);
}

}  // namespace pelorix::protocol::vmess
