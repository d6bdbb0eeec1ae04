/*
 * Adds NewOutbound to the outbound registry under the name "anytls", with its options type.
 */
#include "pelorix/protocol/anytls/anytls.h"

namespace pelorix::protocol::anytls {

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::AnyTLSOutboundOptions>(registry, "anytls", NewOutbound);
}

}  // namespace pelorix::protocol::anytls
