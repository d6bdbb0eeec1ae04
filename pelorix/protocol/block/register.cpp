/*
 * Ties the type name "block" to its option type and factory function.
 */
#include "pelorix/protocol/block/block.h"

namespace pelorix::protocol::block {

void RegisterOutbound(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<option::StubOptions>(registry, "block", New);
}

}  // namespace pelorix::protocol::block
