// The account cabinets of the service's brands: id, title, web site and API base. The sites
// are settings of the build (QUORVANTA_MERIDIA_SITE, QUORVANTA_ZELTA_SITE) whose defaults are
// placeholders under reserved names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

struct CabinetEntry {
  std::string id;
  std::string title;
  std::string site;     // an https origin without a path
  std::string apiBase;  // the site followed by "/api"
};

// The built-in table, in the order the page shows it.
const std::vector<CabinetEntry>& builtinCabinets();

// The entry whose id is `id` exactly; nullptr when none.
const CabinetEntry* findCabinet(const std::vector<CabinetEntry>& table, std::string_view id);

}  // namespace app
