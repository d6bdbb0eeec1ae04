/*
 * Adds groups of related option keys to a default rule, for use by more than one builder. Keys
 * that are empty or false add nothing. The adder chosen for an item fixes its meaning: items in
 * one address or port group are alternatives, while plain items must all hold. Functions that can
 * fail stop at the first error and leave the items added so far in the rule, so a caller should
 * drop the rule then. The order of the calls is also the order in which the items start, close and
 * appear in the text.
 */
#include "pelorix/route/rule/rule_build.h"

#include <utility>

#include "pelorix/adapter/services.h"
#include "pelorix/experimental/deprecated/deprecated.h"

namespace pelorix::route::rule {

kit::Status AddDomainItems(AbstractDefaultRule& r, const option::Listable<std::string>& domain,
                           const option::Listable<std::string>& domain_suffix,
                           const option::Listable<std::string>& domain_keyword,
                           const option::Listable<std::string>& domain_regex) {
  // Both keys feed one item, so either list may be empty as long as the other isn't.
  if (!domain.empty() || !domain_suffix.empty()) {
    KIT_ASSIGN_OR_RETURN(auto item, NewDomainItem(Strings(domain), Strings(domain_suffix)));
    r.AddDestinationAddressItem(std::move(item));
  }
  if (!domain_keyword.empty()) {
    // A further item in the same group: a name that hits the keyword matches even if the exact
    // domains and suffixes miss.
    r.AddDestinationAddressItem(NewDomainKeywordItem(Strings(domain_keyword)));
  }
  if (!domain_regex.empty()) {
    KIT_ASSIGN_OR_RETURN(auto item,
                         Keyed("domain_regex", NewDomainRegexItem(Strings(domain_regex))));
    r.AddDestinationAddressItem(std::move(item));
  }
  return kit::Ok();
}

kit::Status RefuseGeoDatabases(const option::Listable<std::string>& geosite,
                               const option::Listable<std::string>& source_geoip,
                               const option::Listable<std::string>& geoip) {
  if (!geosite.empty()) {
    return kit::Fail("geosite database is deprecated in Pelorix 1.8.0 and removed in Pelorix 1.12.0");
  }
  // Both geo-IP keys give the same text, so the error doesn't tell which of them was used.
  if (!source_geoip.empty() || !geoip.empty()) {
    return kit::Fail("geoip database is deprecated in Pelorix 1.8.0 and removed in Pelorix 1.12.0");
  }
  return kit::Ok();
}

kit::Status AddPortItems(AbstractDefaultRule& r, const option::Listable<uint16_t>& source_port,
                         const option::Listable<std::string>& source_port_range,
                         const option::Listable<uint16_t>& port,
                         const option::Listable<std::string>& port_range) {
  if (!source_port.empty()) {
    // The first argument selects the source side and must agree with the adder: true goes with
    // AddSourcePortItem, false with AddDestinationPortItem.
    r.AddSourcePortItem(
        NewPortItem(true, std::vector<uint16_t>(source_port.begin(), source_port.end())));
  }
  if (!source_port_range.empty()) {
    KIT_ASSIGN_OR_RETURN(auto item, Keyed("source_port_range",
                                          NewPortRangeItem(true, Strings(source_port_range))));
    r.AddSourcePortItem(std::move(item));
  }
  if (!port.empty()) {
    // Shares its group with the range below: with "port":80 and "port_range":"1000:2000", ports 80
    // and 1500 both match and 443 does not.
    r.AddDestinationPortItem(NewPortItem(false, std::vector<uint16_t>(port.begin(), port.end())));
  }
  if (!port_range.empty()) {
    KIT_ASSIGN_OR_RETURN(auto item,
                         Keyed("port_range", NewPortRangeItem(false, Strings(port_range))));
    r.AddDestinationPortItem(std::move(item));
  }
  return kit::Ok();
}

kit::Status AddProcessItems(AbstractDefaultRule& r,
                            const option::Listable<std::string>& process_name,
                            const option::Listable<std::string>& process_path,
                            const option::Listable<std::string>& process_path_regex,
                            const option::Listable<std::string>& package_name,
                            const option::Listable<std::string>& user,
                            const option::Listable<int32_t>& user_id) {
  // Process keys are plain items, so they narrow each other: a rule with both "process_name" and
  // "process_path" needs both to hold. Values within one key belong to one item.
  if (!process_name.empty()) r.AddItem(NewProcessItem(Strings(process_name)));
  if (!process_path.empty()) r.AddItem(NewProcessPathItem(Strings(process_path)));
  if (!process_path_regex.empty()) {
    KIT_ASSIGN_OR_RETURN(auto item, Keyed("process_path_regex",
                                          NewProcessPathRegexItem(Strings(process_path_regex))));
    r.AddItem(std::move(item));
  }
  if (!package_name.empty()) r.AddItem(NewPackageNameItem(Strings(package_name)));
  if (!user.empty()) r.AddItem(NewUserItem(Strings(user)));
  if (!user_id.empty()) {
    // Separate from the "user" item, so a rule naming both a user and a user id requires both.
    r.AddItem(NewUserIDItem(std::vector<int32_t>(user_id.begin(), user_id.end())));
  }
  return kit::Ok();
}

void AddNetworkStateItems(AbstractDefaultRule& r,
                          std::weak_ptr<adapter::NetworkManager> network_manager,
                          const option::Listable<option::InterfaceType>& network_type,
                          bool network_is_expensive, bool network_is_constrained,
                          const option::Listable<std::string>& wifi_ssid,
                          const option::Listable<std::string>& wifi_bssid) {
  if (!network_type.empty()) {
    // The manager is passed on without being moved, since the items below need it as well.
    r.AddItem(NewNetworkTypeItem(
        network_manager,
        std::vector<constant::InterfaceType>(network_type.begin(), network_type.end())));
  }
  // False is the same as leaving the key out; it does not demand a network that is not expensive.
  // The same holds for the constrained flag.
  if (network_is_expensive) r.AddItem(NewNetworkIsExpensiveItem(network_manager));
  if (network_is_constrained) r.AddItem(NewNetworkIsConstrainedItem(network_manager));
  if (!wifi_ssid.empty()) r.AddItem(NewWIFISSIDItem(network_manager, Strings(wifi_ssid)));
  if (!wifi_bssid.empty()) r.AddItem(NewWIFIBSSIDItem(network_manager, Strings(wifi_bssid)));
}

bool RuleSetMatchSource(const kit::async::ContextPtr& ctx, bool current, bool deprecated_key) {
  // Tested first, so no note is filed when the current key is true, even if the older key is set
  // beside it.
  if (current) return true;
  if (!deprecated_key) return false;
  namespace deprecated = experimental::deprecated;
  // The temporary from lock() lives until the end of the full expression, which keeps the receiver
  // alive during the call although only a raw pointer is passed.
  deprecated::Report(adapter::ServicesOf(ctx)->deprecated.lock().get(),
                     deprecated::OptionBadMatchSource);
  return true;
}

}  // namespace pelorix::route::rule
