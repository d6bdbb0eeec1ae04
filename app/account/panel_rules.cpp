/*
 * Finds the routing rules of an Xray configuration that send plain domains and addresses to a
 * "freedom" outbound, and moves them into rules for the "direct" outbound. panelDirectRules
 * collects their entries into a directRules, whose methods produce the routing and DNS rules;
 * stripPanelDirectRules returns the configuration without them. Both choose rules with
 * isPanelDirectRule, so any change to that test affects the two sides together.
 */
#include "app/account/panel_rules.h"

#include <array>
#include <set>

#include "app/synth/synth_sidecar.h"
#include "kit/text/text.h"
#include "kit/url/ip.h"

namespace app {

namespace {

using kit::text::ToLower;
using kit::text::TrimSpace;
using TagSet = std::set<std::string, std::less<>>;

Json listOf(const std::vector<std::string>& v) { return Json(v); }

// The tags of the outbounds whose protocol is "freedom" in any letter case; a rule counts as
// direct by pointing at one of these tags, whatever the tag is called.
TagSet freedomTags(const Json& doc) {
  TagSet tags;
  if (const Json* outbounds = asSlice(member(&doc, "outbounds"))) {
    for (const auto& ob : *outbounds) {
      if (!ob.is_object()) continue;
      if (kit::text::EqualFold(mapStr(ob, {"protocol"}), "freedom")) {
        tags.insert(mapStr(ob, {"tag"}));
      }
    }
  }
  return tags;
}

// One key outside the list is enough to refuse a rule. A rule with "port", for example, applies to
// part of the traffic only, and lifting its domains without that condition would send more traffic
// direct than it asked for.
bool isPlainSiteRule(const Json& rule) {
  static constexpr std::array<std::string_view, 8> kAllowed = {
      "ip", "ips", "type", "domain", "domains", "network", "ruleTag", "outboundTag"};
  for (auto it = rule.begin(); it != rule.end(); ++it) {
    bool ok = false;
    for (auto k : kAllowed) ok = ok || it.key() == k;
    if (!ok) return false;
  }
  return true;
}

bool isPanelDirectRule(const Json& rule, const TagSet& freedom) {
  return rule.is_object() && isPlainSiteRule(rule) &&
         freedom.contains(asString(member(&rule, "outboundTag")));
}

// "domain:"-style prefix of an Xray domain entry, recognised in any letter case.
struct DomainPrefix {
  std::string_view prefix;
  // A pointer to member, so that a single loop can fill whichever list goes with the prefix.
  std::vector<std::string> directRules::*list;
};

class Collector {
 public:
  explicit Collector(directRules& out) : out_(out) {}

  void addDomain(const std::string& text) {
    static const DomainPrefix kPrefixes[] = {
        {"domain:", &directRules::domainSuffix},
        {"full:", &directRules::domain},
        {"keyword:", &directRules::domainKeyword},
        {"regexp:", &directRules::domainRegex},
    };
    // The lower-case copy serves only to recognise the prefix; the value is cut from the original
    // text. "Domain: Example.com" puts "Example.com" into domainSuffix, and a regular expression
    // keeps its case, where \D and \d differ.
    std::string lower = ToLower(text);
    // These name lists kept in data files, not a domain that could be copied.
    if (lower.starts_with("geosite:") || lower.starts_with("ext:")) return;
    for (const auto& p : kPrefixes) {
      if (lower.starts_with(p.prefix)) {
        add(out_.*p.list, TrimSpace(std::string_view(text).substr(p.prefix.size())));
        return;
      }
    }
    // A plain entry of an Xray rule matches any part of a domain.
    add(out_.domainKeyword, TrimSpace(text));
  }

  void addIP(const std::string& raw) {
    std::string_view text = TrimSpace(raw);
    if (text.empty() || ToLower(text).starts_with("geoip:")) return;
    std::string cidr;
    if (text.find('/') == std::string_view::npos) {
      auto addr = kit::url::ParseAddr(text, kit::url::Zone::kRefuse);
      if (!addr) return;
      cidr = std::string(text) + (addr->Is4() ? "/32" : "/128");
    } else {
      // A prefix the platform cannot read would keep the whole configuration from starting.
      if (!kit::url::ParsePrefix(text)) return;
      cidr = std::string(text);
    }
    add(out_.ipCidr, TrimSpace(cidr));
  }

 private:
  void add(std::vector<std::string>& list, std::string_view text) {
    // Blank entries and texts already taken are dropped; the rest keep the order of the document.
    if (text.empty() || !seen_.emplace(text).second) return;
    list.emplace_back(text);
  }

  directRules& out_;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace

bool directRules::any() const {
  return !domainSuffix.empty() || !domain.empty() || !domainKeyword.empty() ||
         !domainRegex.empty() || !ipCidr.empty();
}

// An empty list adds no key, so an empty object means there are no domain entries; routeRules and
// domain DNS rule both rely on that.
Json directRules::domainMatchers() const {
  Json m = Json::object();
  if (!domainSuffix.empty()) m["domain_suffix"] = listOf(domainSuffix);
  if (!domain.empty()) m["domain"] = listOf(domain);
  if (!domainKeyword.empty()) m["domain_keyword"] = listOf(domainKeyword);
  if (!domainRegex.empty()) m["domain_regex"] = listOf(domainRegex);
  return m;
}

std::vector<Json> directRules::routeRules() const {
  std::vector<Json> rules;
  if (Json m = domainMatchers(); !m.empty()) {
    m["outbound"] = "direct";
    rules.push_back(std::move(m));
  }
  if (!ipCidr.empty()) rules.push_back({{"ip_cidr", listOf(ipCidr)}, {"outbound", "direct"}});
  return rules;
}

// Addresses play no part here: with nothing but ipCidr filled there is no DNS rule.
std::optional<Json> directRules::dnsRule() const {
  Json m = domainMatchers();
  if (m.empty()) return std::nullopt;
  m["server"] = "dns-direct";
  return m;
}

// Nothing here is reported as an error: blank or unreadable text, no freedom outbound or no rules
// all give an empty result.
directRules panelDirectRules(std::string_view text) {
  directRules out;
  if (TrimSpace(text).empty()) return out;
  auto doc = parseXrayObject(text);
  if (!doc) return out;
  TagSet freedom = freedomTags(*doc);
  const Json* routing = asMap(member(&*doc, "routing"));
  if (freedom.empty() || !routing) return out;
  const Json* rules = asSlice(member(routing, "rules"));
  if (!rules) return out;
  Collector c(out);
  for (const auto& rule : *rules) {
    if (!isPanelDirectRule(rule, freedom)) continue;
    for (const char* key : {"domain", "domains"}) {
      if (const Json* list = asSlice(member(&rule, key))) {
        for (const auto& e : *list) c.addDomain(asString(e));
      }
    }
    for (const char* key : {"ip", "ips"}) {
      if (const Json* list = asSlice(member(&rule, key))) {
        for (const auto& e : *list) c.addIP(asString(e));
      }
    }
  }
  return out;
}

// Leaves the text exactly as it came when it is blank, cannot be parsed or has no routing object.
// Otherwise the document is written out again, even if no rule was taken out, so spacing may
// differ.
std::string stripPanelDirectRules(std::string_view text) {
  if (TrimSpace(text).empty()) return std::string(text);
  auto doc = parseXrayObject(text);
  if (!doc) return std::string(text);
  auto routing = doc->find("routing");
  if (routing == doc->end() || !routing->is_object()) return std::string(text);
  TagSet freedom = freedomTags(*doc);
  if (auto rules = routing->find("rules"); rules != routing->end() && rules->is_array()) {
    Json rebuilt = Json::array();
    for (const auto& rule : *rules) {
      // Entries that are not objects are left out of the rebuilt list.
      if (!rule.is_object()) continue;
      if (!isPanelDirectRule(rule, freedom)) {
        rebuilt.push_back(rule);
        continue;
      }
      // The panel's private-address entries stay with the sidecar.
      Json priv = Json::array();
      for (const char* key : {"ip", "ips"}) {
        if (const Json* list = asSlice(member(&rule, key))) {
          for (const auto& e : *list) {
            if (kit::text::EqualFold(asString(e), "geoip:private")) priv.push_back(e);
          }
        }
      }
      if (!priv.empty()) {
        rebuilt.push_back({{"type", "field"},
                           {"ip", std::move(priv)},
                           {"outboundTag", asString(member(&rule, "outboundTag"))}});
      }
    }
    *rules = std::move(rebuilt);
  }
  return kit::json::Write(*doc);
}

}  // namespace app
