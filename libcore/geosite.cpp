/*
 * Turns one code of a geosite database into a single headless rule, and gives the rule-set layer
 * its geoip and geosite lookups. Each geosite lookup opens the database again and keeps no reader
 * afterwards.
 */
#include "pelorix/common/geosite/geosite.h"

#include <mutex>

#include "libcore/desktop_runtime.h"
#include "libcore/geo.h"
#include "pelorix/route/ruleset/ruleset.h"

namespace libcore {

kit::Result<std::vector<pelorix::option::HeadlessRule>> GeositeRules(const std::string& path,
                                                                     std::string_view code) {
  namespace geosite = pelorix::common::geosite;
  // A failed open returns its error from here as it is; only a failed read below adds the code.
  KIT_ASSIGN_OR_RETURN(auto opened, geosite::Open(path));
  auto items = opened.reader->Read(std::string(code));
  if (!items) {
    return kit::Fail(kit::Error("failed to read geosite code " + std::string(code) + " :" +
                                items.error().Message()));
  }
  auto compiled = geosite::Compile(*items);
  pelorix::option::HeadlessRule rule;
  rule.type = "default";
  auto& o = rule.default_options;
  o.domain = std::move(compiled.raw.domain);
  o.domain_suffix = std::move(compiled.raw.domain_suffix);
  o.domain_keyword = std::move(compiled.raw.domain_keyword);
  o.domain_regex = std::move(compiled.raw.domain_regex);
  return std::vector<pelorix::option::HeadlessRule>{std::move(rule)};
}

void InstallGeoHooks() {
  static std::once_flag once;
  // Later calls do nothing, so they never replace hooks set elsewhere since the first.
  std::call_once(once, [] {
    namespace ruleset = pelorix::route::ruleset;
    // An empty folder leaves the bare names, relative to the working folder.
    ruleset::SetGeoIPRulesHook(
        [](std::string_view code) { return GeoIPRules(GeoAssetsDir() + "geoip.db", code); });
    // GeoAssetsDir runs at each lookup, not at installation, so the path follows its current
    // result.
    ruleset::SetGeositeRulesHook(
        [](std::string_view code) { return GeositeRules(GeoAssetsDir() + "geosite.db", code); });
  });
}

}  // namespace libcore
