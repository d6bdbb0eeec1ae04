/*
 * Ties the option types of the two diverting inbounds to their type names and factories in the
 * registry.
 */
#include "pelorix/protocol/redirect/redirect.h"

namespace pelorix::protocol::redirect {

void RegisterInbound(adapter::inbound::Registry& registry) {
  adapter::inbound::Register<option::RedirectInboundOptions>(registry, "redirect", NewRedirect);
  adapter::inbound::Register<option::TProxyInboundOptions>(registry, "tproxy", NewTProxy);
}

}  // namespace pelorix::protocol::redirect
