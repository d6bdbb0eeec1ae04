// The direct-routing rules of a service panel's sidecar document: sites and addresses that the
// panel sends to a freedom outbound, so that the platform lets them leave directly as well.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/loose.h"

namespace app {

// Five lists without duplicates across all of them (a text lands in the first list that
// takes it).
struct directRules {
  std::vector<std::string> domainSuffix;
  std::vector<std::string> domain;
  std::vector<std::string> domainKeyword;
  std::vector<std::string> domainRegex;
  std::vector<std::string> ipCidr;

  // At least one list is non-empty.
  bool any() const;
  // "domain_suffix", "domain", "domain_keyword", "domain_regex", each only when non-empty.
  Json domainMatchers() const;
  // The domain rule, then the IP rule, both to "direct"; each only when it has entries.
  std::vector<Json> routeRules() const;
  // The domain matchers resolved through "dns-direct"; nullopt without domains.
  std::optional<Json> dnsRule() const;

  bool operator==(const directRules&) const = default;
};

// The plain site rules of `text` that lead to a freedom outbound; empty lists for anything
// unreadable.
directRules panelDirectRules(std::string_view text);

// `text` without those rules (a rule's "geoip:private" entries survive as a rule of their own);
// the input unchanged when it is not a JSON object or has no "routing" object.
std::string stripPanelDirectRules(std::string_view text);

}  // namespace app
