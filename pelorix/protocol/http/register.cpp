#include "pelorix/protocol/http/http.h"

namespace pelorix::protocol::http {

void RegisterInbound(adapter::inbound::Registry& registry) {
  adapter::inbound::Register<option::HTTPMixedInboundOptions>(registry, "http", NewInbound);
}

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::HTTPOutboundOptions>(registry, "http", NewOutbound);
}

}  // namespace pelorix::protocol::http
