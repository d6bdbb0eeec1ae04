#include "pelorix/protocol/direct/direct.h"

namespace pelorix::protocol::direct {

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::DirectOutboundOptions>(registry, "direct", NewOutbound);
}

}  // namespace pelorix::protocol::direct
