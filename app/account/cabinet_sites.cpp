/*
 * Holds the built-in table of cabinets, built once on first use, and a linear lookup by id that
 * works on any table.
 */
#include "app/account/cabinet_sites.h"

#ifndef QV_MERIDIA_SITE
#define QV_MERIDIA_SITE "https://cabinet.meridia.example"
#endif
#ifndef QV_ZELTA_SITE
#define QV_ZELTA_SITE "https://cabinet.zelta.example"
#endif

namespace app {

const std::vector<CabinetEntry>& builtinCabinets() {
  static const std::vector<CabinetEntry> table = {
      {"meridia", "Meridia - VPN", QV_MERIDIA_SITE, std::string(QV_MERIDIA_SITE) + "/api"},
      {"zelta", "Zelta - VPN", QV_ZELTA_SITE, std::string(QV_ZELTA_SITE) + "/api"},
  };
  return table;
}

// The result points into `table` and must not outlive it; of two equal ids the first wins.
const CabinetEntry* findCabinet(const std::vector<CabinetEntry>& table, std::string_view id) {
  for (const auto& e : table) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace app
