/*
 * Binds the type name "socks" to its option struct and factory, once in the inbound registry and
 * once in the outbound one.
 */
#include "pelorix/protocol/socks/socks.h"

namespace pelorix::protocol::socks {

void RegisterInbound(adapter::inbound::Registry& registry) {
  adapter::inbound::Register<option::SocksInboundOptions>(registry, "socks", NewInbound);
}

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::SOCKSOutboundOptions>(registry, "socks", NewOutbound);
}

}  // namespace pelorix::protocol::socks
