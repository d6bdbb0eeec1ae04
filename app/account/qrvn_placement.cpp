/*
 * Merges own-protocol profiles into an imported list and gives each the direct and block rules of
 * a neighbouring entry. placeQrvn first separates the ordinary entries, then for each own profile
 * finds a slot, picks a source document with siteRulesSource and rewrites the profile's routing
 * through withSiteRules. Slots are counted between ordinary entries: 0 is before all, and k is
 * right after the k-th. Documents that cannot be read yield no rules or stay as they are, so a bad
 * one does not stop the merge.
 */
#include "app/account/qrvn_placement.h"

#include <algorithm>
#include <array>
#include <map>

#include "app/synth/synth_sidecar.h"
#include "kit/text/text.h"

namespace app {

namespace {

// Keys of a sidecar routing rule that select no traffic by themselves.
bool isRuleMetaKey(std::string_view key) {
  // A rule limited only by "network" counts as a catch-all too, for example one with
  // "network":"tcp,udp" and an "outboundTag".
  static constexpr std::array<std::string_view, 5> kMeta = {"type", "network", "ruleTag",
                                                            "balancerTag", "outboundTag"};
  return std::find(kMeta.begin(), kMeta.end(), key) != kMeta.end();
}

bool onlyMetaKeys(const Json& rule) {
  for (auto it = rule.begin(); it != rule.end(); ++it) {
    if (!isRuleMetaKey(it.key())) return false;
  }
  return true;
}

size_t qrvnPosition(const Profile& p, const std::vector<Profile>& base) {
  const std::string after = p.qrvn ? p.qrvn->after : std::string();
  // Without a name to follow, the profile goes first and its "afterIndex" is not looked at.
  if (after.empty()) return 0;
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i].name == after) return i + 1;
  }
  const int64_t index = p.qrvn ? p.qrvn->afterIndex : 0;
  // Tested before the cast, since a negative number would turn into a huge size_t and end up last.
  // Above the range it is clamped: 9 with three entries gives 3.
  if (index < 0) return 0;
  return std::min<size_t>(static_cast<size_t>(index), base.size());
}

}  // namespace

bool isPrivateIPRule(const Json& rule) {
  // The size check keeps out rules with a further condition, such as a port, which would not cover
  // private addresses as a whole.
  if (!rule.is_object() || rule.size() != 3) return false;
  const Json* ip = asSlice(member(&rule, "ip"));
  return ip && ip->size() == 1 && asString((*ip)[0]) == "geoip:private";
}

std::vector<Json> siteRules(std::string_view config) {
  std::vector<Json> out;
  if (kit::text::TrimSpace(config).empty()) return out;
  auto doc = parseXrayObject(config);
  if (!doc) return out;
  // These two names hold even if the document lists no outbounds; an outbound of the same tag but
  // another protocol removes them again. Tags are lowered both here and in the lookup.
  std::map<std::string, std::string> targets = {{"direct", "direct"}, {"block", "block"}};
  if (const Json* outbounds = asSlice(member(&*doc, "outbounds"))) {
    for (const auto& ob : *outbounds) {
      if (!ob.is_object()) continue;
      const std::string tag = kit::text::ToLower(mapStr(ob, {"tag"}));
      const std::string protocol = kit::text::ToLower(mapStr(ob, {"protocol"}));
      if (protocol == "freedom") {
        targets[tag] = "direct";
      } else if (protocol == "blackhole") {
        targets[tag] = "block";
      } else {
        targets.erase(tag);
      }
    }
  }
  const Json* routing = asMap(member(&*doc, "routing"));
  const Json* rules = asSlice(member(routing, "rules"));
  if (!rules) return out;
  for (const auto& rule : *rules) {
    auto copy = cloneMap(&rule);
    // A catch-all must not be borrowed: placed first, it would take all the traffic of the
    // receiving document.
    if (!copy || copy->contains("balancerTag") || onlyMetaKeys(*copy)) continue;
    auto target = targets.find(kit::text::ToLower(asString(member(&*copy, "outboundTag"))));
    if (target == targets.end()) continue;
    (*copy)["outboundTag"] = target->second;
    out.push_back(std::move(*copy));
  }
  return out;
}

std::string withSiteRules(std::string_view config, std::string_view source) {
  std::vector<Json> rules = siteRules(source);
  if (rules.empty()) return std::string(config);
  auto doc = parseXrayObject(config);
  if (!doc) return std::string(config);
  auto routing = doc->find("routing");
  if (routing == doc->end() || !routing->is_object()) return std::string(config);
  // Order matters because the first matching rule wins: the borrowed rules go ahead of the
  // document's own catch-all, which would otherwise hide them.
  Json next = Json::array();
  for (auto& r : rules) next.push_back(std::move(r));
  if (auto current = routing->find("rules"); current != routing->end() && current->is_array()) {
    for (const auto& r : *current) {
      if (r.is_object() && (onlyMetaKeys(r) || isPrivateIPRule(r))) next.push_back(r);
    }
  }
  (*routing)["rules"] = std::move(next);
  return kit::json::Write(*doc);
}

std::string siteRulesSource(const std::vector<Profile>& base, size_t position) {
  // `position` is a slot, so the neighbour is the entry at position - 1; slot 0 has none and goes
  // to the search below.
  if (position >= 1 && position <= base.size() && !siteRules(base[position - 1].xrayJson).empty()) {
    return base[position - 1].xrayJson;
  }
  for (const auto& p : base) {
    if (!siteRules(p.xrayJson).empty()) return p.xrayJson;
  }
  return {};
}

std::vector<Profile> placeQrvn(std::vector<Profile> profiles, std::vector<Profile> qrvn) {
  // With nothing to place, "qrvn" entries already in the list stay; otherwise they are dropped
  // below in favour of the new ones.
  if (qrvn.empty()) return profiles;
  std::vector<Profile> base;
  for (auto& p : profiles) {
    if (p.type != "qrvn") base.push_back(std::move(p));
  }
  // One slot more than there are entries, for the place before the first.
  std::vector<std::vector<Profile>> at(base.size() + 1);
  for (auto& q : qrvn) {
    const size_t pos = qrvnPosition(q, base);
    // Needs `base` intact, so all positions and rules are settled before the loop below moves its
    // entries out. Profiles sharing a slot keep their incoming order.
    q.xrayJson = withSiteRules(q.xrayJson, siteRulesSource(base, pos));
    at[pos].push_back(std::move(q));
  }
  std::vector<Profile> out;
  for (auto& q : at[0]) out.push_back(std::move(q));
  for (size_t k = 0; k < base.size(); ++k) {
    out.push_back(std::move(base[k]));
    for (auto& q : at[k + 1]) out.push_back(std::move(q));
  }
  return out;
}

}  // namespace app
