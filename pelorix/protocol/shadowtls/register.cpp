/*
 * Ties the type name "shadowtls" to its option type and to the factory that builds the outbound.
 */
#include "pelorix/protocol/shadowtls/shadowtls.h"

namespace pelorix::protocol::shadowtls {

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::ShadowTLSOutboundOptions>(registry, "shadowtls",
                                                                NewOutbound);
}

}  // namespace pelorix::protocol::shadowtls
