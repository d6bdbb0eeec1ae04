/*
 * Makes the VLESS outbound available under the type name "vless", bound to NewOutbound.
 */
#include "pelorix/protocol/vless/vless.h"

namespace pelorix::protocol::vless {

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::VLESSOutboundOptions>(registry, "vless", NewOutbound);
}

}  // namespace pelorix::protocol::vless
