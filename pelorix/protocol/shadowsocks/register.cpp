/*
 * Ties the type name "shadowsocks" to its option type and to the factory that builds the outbound.
 */
#include "pelorix/protocol/shadowsocks/shadowsocks.h"

namespace pelorix::protocol::shadowsocks {

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::ShadowsocksOutboundOptions>(registry, "shadowsocks",
                                                                  NewOutbound);
}

}  // namespace pelorix::protocol::shadowsocks
