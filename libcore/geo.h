// The rules of local rule sets named "geoip:<code>" and "geosite:<code>": read from the country
// database "geoip.db" and the site database "geosite.db" of the geo-asset folder on every call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"
#include "pelorix/option/rule.h"

namespace libcore {

// One "default" rule whose "ip_cidr" lists the networks of the country `code` (looked up in
// small letters) in the database's order: "no networks found for country code: <code>", or
// "failed to get network: ..." for a record that is not a plain string.
kit::Result<std::vector<pelorix::option::HeadlessRule>> GeoIPRules(const std::string& path,
                                                                   std::string_view code);

// One "default" rule with the domain lists of the category `code` (compared exactly):
// "failed to read geosite code <code> :<cause>".
kit::Result<std::vector<pelorix::option::HeadlessRule>> GeositeRules(const std::string& path,
                                                                     std::string_view code);

// Installs both as the rule engine's hooks, reading the files of GeoAssetsDir(). Idempotent.
void InstallGeoHooks();

}  // namespace libcore
