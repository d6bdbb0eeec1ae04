/*
 * Ties the inbound type name "tun" to its options struct and the NewInbound factory.
 */
#include "pelorix/protocol/tun/tun.h"

namespace pelorix::protocol::tun {

void RegisterInbound(adapter::inbound::Registry& registry) {
  adapter::inbound::Register<option::TunInboundOptions>(registry, "tun", NewInbound);
}

}  // namespace pelorix::protocol::tun
