/*
 * Binds the type name "direct" to a constructor and its options record, once for outbounds and
 * once for inbounds, in separate registries.
 */
#include "pelorix/protocol/direct/direct.h"
#include "pelorix/protocol/direct/inbound.h"

namespace pelorix::protocol::direct {

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::DirectOutboundOptions>(registry, "direct", NewOutbound);
}

void RegisterInbound(adapter::inbound::Registry& registry) {
  adapter::inbound::Register<option::DirectInboundOptions>(registry, "direct", NewInbound);
}

}  // namespace pelorix::protocol::direct
