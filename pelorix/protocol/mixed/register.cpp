#include "pelorix/protocol/mixed/mixed.h"

namespace pelorix::protocol::mixed {

void RegisterInbound(adapter::inbound::Registry& registry) {
  adapter::inbound::Register<option::HTTPMixedInboundOptions>(registry, "mixed", NewInbound);
}

}  // namespace pelorix::protocol::mixed
