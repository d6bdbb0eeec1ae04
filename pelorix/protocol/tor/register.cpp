/*
 * Enters the outbound's options type and factory in the registry under "tor".
 */
#include "pelorix/protocol/tor/tor.h"

namespace pelorix::protocol::tor {

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::TorOutboundOptions>(registry, "tor", NewOutbound);
}

}  // namespace pelorix::protocol::tor
