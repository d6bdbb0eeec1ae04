/*
 * Makes both group outbounds available by type name, tying each name and its options type to the
 * function that builds it.
 */
#include "pelorix/protocol/group/selector.h"
#include "pelorix/protocol/group/urltest.h"

namespace pelorix::protocol::group {

void RegisterOutbounds(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::SelectorOutboundOptions>(registry, "selector", NewSelector);
  adapter::outbound::Register<option::URLTestOutboundOptions>(registry, "urltest", NewURLTest);
}

}  // namespace pelorix::protocol::group
