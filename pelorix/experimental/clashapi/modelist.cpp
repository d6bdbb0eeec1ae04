/*
 * Collects the mode names that the route and DNS rules mention into one list without duplicates.
 * Rules are walked recursively, route rules before DNS rules, and the names are then split into
 * custom ones, sorted bytewise, and the three built-in ones, which follow in fixed order.
 */
#include <algorithm>
#include <set>

#include "pelorix/experimental/clashapi/server.h"

namespace pelorix::experimental::clashapi {

namespace {

void FromRules(const std::vector<option::Rule>& rules, std::vector<std::string>& out) {
  for (const auto& r : rules) {
    // An empty type counts as a default rule.
    if (r.type == "default" || r.type.empty()) {
      if (!r.default_options.raw.clash_mode.empty()) out.push_back(r.default_options.raw.clash_mode);
    } else if (r.type == "logical") {
      // A logical rule has no mode read from itself, only from its nested rules, to any depth.
      FromRules(r.logical_options.raw.rules, out);
    }
  }
}

void FromDNSRules(const std::vector<option::DNSRule>& rules, std::vector<std::string>& out) {
  for (const auto& r : rules) {
    if (r.type == "default" || r.type.empty()) {
      if (!r.default_options.raw.clash_mode.empty()) out.push_back(r.default_options.raw.clash_mode);
    } else if (r.type == "logical") {
      FromDNSRules(r.logical_options.raw.rules, out);
    }
  }
}

}  // namespace

std::vector<std::string> CalculateClashModeList(const option::Options& options) {
  std::vector<std::string> named;
  if (options.route) FromRules(options.route->rules, named);
  if (options.dns) FromDNSRules(options.dns->raw.rules, named);
  std::set<std::string> seen;
  std::vector<std::string> custom;
  bool rule = false, global = false, direct = false;
  for (const auto& m : named) {
    // Comparison is case-sensitive: "direct" is a custom mode, distinct from "Direct".
    if (m.empty() || !seen.insert(m).second) continue;
    if (m == "Rule") {
      rule = true;
    } else if (m == "Global") {
      global = true;
    } else if (m == "Direct") {
      direct = true;
    } else {
      custom.push_back(m);
    }
  }
  std::sort(custom.begin(), custom.end());
  if (rule) custom.push_back("Rule");
  if (global) custom.push_back("Global");
  if (direct) custom.push_back("Direct");
  return custom;
}

}  // namespace pelorix::experimental::clashapi
