/*
 * Picks the outbounds that lead to a real proxy out of a parsed document, by comparing their
 * lower-cased kind with a fixed list of helper kinds.
 */
#include "app/import/xray_outbounds.h"

#include <array>

#include "kit/text/text.h"

namespace app {

bool skipOutboundKind(std::string_view kind) {
  static constexpr std::array<std::string_view, 10> kSkipped = {
      "",        "dns",     "nlb",      "block",    "direct",
      "freedom", "urltest", "loopback", "selector", "blackhole"};
  for (auto k : kSkipped) {
    if (kind == k) return true;
  }
  return false;
}

std::vector<const Json*> xrayProxyOutbounds(const Json& doc) {
  std::vector<const Json*> byProtocol, byType;
  const Json* outbounds = asSlice(member(&doc, "outbounds"));
  if (!outbounds) return {};
  for (const auto& ob : *outbounds) {
    if (!ob.is_object()) continue;
    std::string protocol = kit::text::ToLower(mapStr(ob, {"protocol"}));
    std::string type = kit::text::ToLower(mapStr(ob, {"type"}));
    // A non-empty protocol settles the matter: an outbound with protocol "freedom" is dropped
    // whatever its type says. The type counts only for elements without a protocol, and that list
    // is returned only if no protocol qualified.
    if (!protocol.empty()) {
      if (!skipOutboundKind(protocol)) byProtocol.push_back(&ob);
    } else if (!type.empty() && !skipOutboundKind(type)) {
      byType.push_back(&ob);
    }
  }
  return byProtocol.empty() ? byType : byProtocol;
}

}  // namespace app
