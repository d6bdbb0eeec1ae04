// Steps shared by the route-rule and DNS-rule builders: items whose keys, groups and error
// texts are the same in both tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/async/context.h"
#include "kit/base/error.h"
#include "pelorix/adapter/router.h"
#include "pelorix/option/codec.h"
#include "pelorix/option/types.h"
#include "pelorix/route/rule/rule_abstract.h"

namespace pelorix::route::rule {

inline std::vector<std::string> Strings(const option::Listable<std::string>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// The item's error wrapped as "<key>: <cause>".
inline kit::Result<RuleItemPtr> Keyed(std::string_view key, kit::Result<RuleItemPtr> item) {
  if (!item) return kit::Fail(kit::Error::Wrap(item.error(), std::string(key)));
  return item;
}

// "domain"/"domain_suffix" (one item, its error unchanged), "domain_keyword", "domain_regex"
// (wrapped as "domain_regex"): the destination address group.
kit::Status AddDomainItems(AbstractDefaultRule& r, const option::Listable<std::string>& domain,
                           const option::Listable<std::string>& domain_suffix,
                           const option::Listable<std::string>& domain_keyword,
                           const option::Listable<std::string>& domain_regex);

// The site and geo-IP databases are gone: "geosite" is tested first, then "source_geoip",
// then "geoip".
kit::Status RefuseGeoDatabases(const option::Listable<std::string>& geosite,
                               const option::Listable<std::string>& source_geoip,
                               const option::Listable<std::string>& geoip);

// "source_port", "source_port_range", "port", "port_range" (the ranges wrapped with their key).
kit::Status AddPortItems(AbstractDefaultRule& r, const option::Listable<uint16_t>& source_port,
                         const option::Listable<std::string>& source_port_range,
                         const option::Listable<uint16_t>& port,
                         const option::Listable<std::string>& port_range);

// "process_name", "process_path", "process_path_regex" (wrapped with its key), "package_name",
// "user", "user_id": plain items.
kit::Status AddProcessItems(AbstractDefaultRule& r,
                            const option::Listable<std::string>& process_name,
                            const option::Listable<std::string>& process_path,
                            const option::Listable<std::string>& process_path_regex,
                            const option::Listable<std::string>& package_name,
                            const option::Listable<std::string>& user,
                            const option::Listable<int32_t>& user_id);

// "network_type", "network_is_expensive", "network_is_constrained", "wifi_ssid", "wifi_bssid":
// plain items over the network manager (which may be null).
void AddNetworkStateItems(AbstractDefaultRule& r,
                          std::weak_ptr<adapter::NetworkManager> network_manager,
                          const option::Listable<option::InterfaceType>& network_type,
                          bool network_is_expensive, bool network_is_constrained,
                          const option::Listable<std::string>& wifi_ssid,
                          const option::Listable<std::string>& wifi_bssid);

// The rule-set item's match-source flag: the current key, else the older key, which files the
// "bad-match-source" deprecation note with the receiver in `ctx`.
bool RuleSetMatchSource(const kit::async::ContextPtr& ctx, bool current, bool deprecated_key);

}  // namespace pelorix::route::rule
