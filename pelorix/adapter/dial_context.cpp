/*
 * Turns network names into their family and prepares the child context an outbound dials with.
 */
#include "pelorix/adapter/dial_context.h"

namespace pelorix::adapter {

std::string NetworkFamily(std::string_view network) {
  // Only the first letters are compared, and case counts: "udp6" gives "udp", while "tc" and "TCP"
  // come back unchanged.
  for (std::string_view family : {"tcp", "udp", "ip"}) {
    if (network.substr(0, family.size()) == family) return std::string(family);
  }
  return std::string(network);
}

ContextPtr WithOutboundMetadata(const ContextPtr& ctx, const std::string& outbound_tag,
                                const Socksaddr& destination) {
  auto [ectx, metadata] = ExtendContext(ctx ? ctx : kit::async::Context::Background());
  metadata->outbound = outbound_tag;
  metadata->destination = destination;
  return ectx;
}

}  // namespace pelorix::adapter
