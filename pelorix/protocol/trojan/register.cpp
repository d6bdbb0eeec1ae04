/*
 * Ties the outbound type name "trojan" to its options struct and the NewOutbound factory.
 */
#include "pelorix/protocol/trojan/trojan.h"

namespace pelorix::protocol::trojan {

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::TrojanOutboundOptions>(registry, "trojan", NewOutbound);
}

}  // namespace pelorix::protocol::trojan
