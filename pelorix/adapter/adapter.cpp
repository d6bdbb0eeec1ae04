#include "pelorix/adapter/adapter.h"

namespace pelorix::adapter {

std::string OutboundTag(const Outbound& outbound) {
  if (const auto* g = dynamic_cast<const OutboundGroup*>(&outbound)) return g->Now();
  return outbound.Tag();
}

}  // namespace pelorix::adapter
