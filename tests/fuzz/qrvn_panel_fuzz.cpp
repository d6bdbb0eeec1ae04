// The own-protocol panel's reply on arbitrary bytes: it never crashes; every host becomes a
// "qrvn" profile of a known transport whose sidecar document holds exactly one runtime entry;
// placing the hosts among two ordinary entries keeps every profile.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/account/qrvn_panel.h"
#include "app/account/qrvn_placement.h"
#include "kit/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto hosts = app::decodeQrvnHosts(body);
  if (!hosts) return 0;
  for (const auto& p : *hosts) {
    if (p.type != "qrvn" || !p.qrvn || !app::isQrvnTransport(p.qrvn->transport)) std::abort();
    auto doc = kit::json::Read(p.xrayJson);
    if (!doc || !doc->is_object()) std::abort();
    auto list = doc->find("qrvn");
    if (list == doc->end() || !list->is_array() || list->size() != 1) std::abort();
  }
  std::vector<app::Profile> base(2);
  base[0].name = "A";
  base[1].name = "B";
  base[1].xrayJson = R"({"outbounds":[{"tag":"d","protocol":"freedom"}],
    "routing":{"rules":[{"domain":["x"],"outboundTag":"d"}]}})";
  const size_t want = base.size() + hosts->size();
  if (app::placeQrvn(base, *hosts).size() != want) std::abort();
  return 0;
}
