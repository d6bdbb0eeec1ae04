/*
 * Turns one outbound or a panel's whole configuration into sidecar document text, and finishes
 * such text before use. The builders put the same log and SOCKS inbound around the outbounds and
 * differ in how much of the panel's routing they keep. They write a placeholder for the port,
 * which normalizeXraySocksPort later replaces in the plain text. withXrayDirectDNS parses its
 * input, so a document with an unquoted placeholder needs its port filled in first. Geo list
 * entries other than "geoip:private" are removed from panel rules on the way.
 */
#include "app/synth/synth_sidecar.h"

#include <set>
#include <vector>

#include "app/synth/outbound_convert.h"
#include "kit/text/text.h"

namespace app {

namespace {

using kit::text::ToLower;

Json xrayLog() { return {{"loglevel", "warning"}}; }

// The tags of these two outbounds are what rules refer to: privateDirectRule needs an outbound
// tagged "direct" in the same document.
Json freedomDirect() { return {{"protocol", "freedom"}, {"tag", "direct"}}; }
Json blackholeBlock() { return {{"protocol", "blackhole"}, {"tag", "block"}}; }

Json privateDirectRule() {
  return {{"type", "field"}, {"ip", Json::array({"geoip:private"})}, {"outboundTag", "direct"}};
}

// Accepts null, so the result of a failed lookup can be passed straight in.
bool nonEmptyList(const Json* v) { return v && v->is_array() && !v->empty(); }

// The routing of one outbound's document: the panel's rules towards the kept outbounds, then
// the private-address rule and a catch-all rule to the proxy.
Json panelRouting(const Json& routing, const std::set<std::string, std::less<>>& kept,
                  const std::string& proxyTag) {
  Json rules = Json::array();
  if (const Json* list = asSlice(member(&routing, "rules"))) {
    for (const auto& raw : *list) {
      if (!raw.is_object()) continue;
      auto rule = cleanGeoEntries(raw);
      if (!rule) continue;
      // Balancers are not carried into this document, so a rule that names one would have no
      // target.
      if (!mapStr(*rule, {"balancerTag"}).empty()) continue;
      std::string out = mapStr(*rule, {"outboundTag"});
      // A rule whose outbound was not kept would point at a tag that does not exist here.
      if (out.empty() || !kept.contains(out)) continue;
      // Dropped because rules are tried in order and the first match wins: a panel catch-all here
      // would hide the private-address rule added below.
      if (isCatchAllRule(*rule)) continue;
      rules.push_back(std::move(*rule));
    }
  }
  rules.push_back(privateDirectRule());
  rules.push_back({{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", proxyTag}});
  return {{"domainStrategy", "AsIs"},
          {"domainMatcher", first({mapStr(routing, {"domainMatcher"}), "hybrid"})},
          {"rules", std::move(rules)}};
}

// Balancers whose members all fail fall back to their first selector entry rather than to
// "direct" or "block".
Json vpnFallbackBalancers(const Json* balancers) {
  Json out = Json::array();
  const Json* list = asSlice(balancers);
  if (!list) return out;
  for (const auto& b : *list) {
    auto copy = cloneMap(&b);
    if (!copy) continue;
    std::string fallback = ToLower(mapStr(*copy, {"fallbackTag"}));
    const Json* selector = asSlice(member(&*copy, "selector"));
    // For example, selector ["nl","de"] with fallback "direct" gets fallback "nl", so traffic does
    // not leave outside the proxy when all members fail. A fallback with another tag is kept, and
    // an empty selector leaves the balancer as it was.
    if ((fallback.empty() || fallback == "direct" || fallback == "block") && selector &&
        !selector->empty()) {
      std::string firstTag = asString(selector->front());
      if (!firstTag.empty()) (*copy)["fallbackTag"] = firstTag;
    }
    out.push_back(std::move(*copy));
  }
  return out;
}

// Cleans the panel's rules and moves the first catch-all to the end, where it cannot hide the
// rules after it. Further catch-alls are dropped, as they could never be reached. For example,
// [all to A, site to B, all to C] becomes [site to B, all to A].
Json sanitizeXrayRouting(const Json& routing) {
  Json r = cloneMap(&routing).value_or(Json::object());
  if (r.contains("balancers")) r["balancers"] = vpnFallbackBalancers(member(&r, "balancers"));
  Json rules = Json::array();
  std::vector<Json> catchAll;
  if (const Json* list = asSlice(member(&r, "rules"))) {
    for (const auto& raw : *list) {
      if (!raw.is_object()) continue;
      auto rule = cleanGeoEntries(raw);
      if (!rule) continue;
      if (isCatchAllRule(*rule)) {
        catchAll.push_back(std::move(*rule));
      } else {
        rules.push_back(std::move(*rule));
      }
    }
  }
  if (!catchAll.empty()) rules.push_back(std::move(catchAll.front()));
  // When no rule survives, the standard routing replaces the whole object, including any
  // balancers.
  if (rules.empty()) return simpleXrayRouting("proxy");
  r["rules"] = std::move(rules);
  r["domainStrategy"] = "AsIs";
  return r;
}

}  // namespace

std::optional<Json> parseXrayObject(std::string_view text) {
  auto doc = kit::json::Read(text, {.strict = true, .keep_numbers = true});
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// Listens on loopback only. The port is a JSON string here, so the written text holds the
// placeholder in quotes, and both are replaced together later. With "routeOnly" the sniffed name
// is used for choosing a rule and the connection keeps its original destination.
Json xraySocksInbound() {
  return {{"tag", "socks-in"},
          {"listen", "127.0.0.1"},
          {"port", "__SOCKS_PORT__"},
          {"protocol", "socks"},
          {"settings", {{"udp", true}}},
          {"sniffing",
           {{"enabled", true},
            {"destOverride", Json::array({"http", "tls", "quic"})},
            {"routeOnly", true}}}};
}

// The private-address rule has to come first, as the second rule matches private addresses as
// well.
Json simpleXrayRouting(std::string_view proxyTag) {
  return {
      {"domainStrategy", "AsIs"},
      {"rules",
       Json::array(
           {privateDirectRule(),
            {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", std::string(proxyTag)}}})}};
}

std::string buildXraySidecarFromXrayOutbound(const Json* outbound) {
  auto copy = cloneMap(outbound);
  if (!copy) return {};
  // The same tag goes into the outbound and into the catch-all rule, so the rule always finds its
  // target: an outbound tagged "NL" gets a rule to "NL", and one without a tag becomes "proxy" in
  // both places.
  std::string tag = first({mapStr(*copy, {"tag"}), "proxy"});
  (*copy)["tag"] = tag;
  Json doc = {{"log", xrayLog()},
              {"inbounds", Json::array({xraySocksInbound()})},
              {"outbounds", Json::array({std::move(*copy), freedomDirect(), blackholeBlock()})},
              {"routing", simpleXrayRouting(tag)}};
  return kit::json::Write(doc);
}

std::string buildXraySidecarFromPelorix(const Json* outbound) {
  if (!outbound) return {};
  auto xray = pelorixOutboundToXray(*outbound);
  if (!xray) return {};
  return buildXraySidecarFromXrayOutbound(&*xray);
}

std::string buildXraySidecarForRootOutbound(const Json& panel, const Json& outbound) {
  const Json* routing = asMap(member(&panel, "routing"));
  // Without any panel rules there is nothing to keep, so the plain skeleton is used.
  if (!routing || !nonEmptyList(member(routing, "rules"))) {
    return buildXraySidecarFromXrayOutbound(&outbound);
  }
  auto copy = cloneMap(&outbound);
  if (!copy) return {};
  std::string proxyTag = first({mapStr(outbound, {"tag"}), "proxy"});
  (*copy)["tag"] = proxyTag;
  // Holds the tags already in the document. It prevents duplicates while outbounds are added, and
  // then tells panelRouting which rules still have a target.
  std::set<std::string, std::less<>> kept = {proxyTag};
  Json outbounds = Json::array({std::move(*copy)});
  if (const Json* list = asSlice(member(&panel, "outbounds"))) {
    for (const auto& ob : *list) {
      if (!ob.is_object()) continue;
      std::string protocol = ToLower(mapStr(ob, {"protocol"}));
      if (protocol != "freedom" && protocol != "blackhole") continue;
      std::string tag = mapStr(ob, {"tag"});
      // The first outbound with a tag wins, and the proxy's own tag is taken from the start. An
      // outbound without a tag is skipped, since no rule could name it.
      if (tag.empty() || !kept.insert(tag).second) continue;
      outbounds.push_back(ob);
    }
  }
  // The standard outbounds are added only when their tags are free, so a panel's own "direct"
  // keeps its settings. "direct" must exist in any case for the private-address rule.
  if (kept.insert("direct").second) outbounds.push_back(freedomDirect());
  if (kept.insert("block").second) outbounds.push_back(blackholeBlock());
  Json doc = {{"log", xrayLog()},
              {"inbounds", Json::array({xraySocksInbound()})},
              {"outbounds", std::move(outbounds)},
              {"routing", panelRouting(*routing, kept, proxyTag)}};
  return kit::json::Write(doc);
}

std::string buildXraySidecarFromRoot(const Json& panel) {
  const Json* outbounds = asSlice(member(&panel, "outbounds"));
  if (!outbounds || outbounds->empty()) return {};
  Json doc = {{"log", xrayLog()},
              {"inbounds", Json::array({xraySocksInbound()})},
              {"outbounds", *outbounds}};
  // Without a routing object the document has none either, and the sidecar sends traffic to the
  // first outbound.
  if (const Json* routing = asMap(member(&panel, "routing"))) {
    doc["routing"] = sanitizeXrayRouting(*routing);
  }
  // Balancer strategies that choose by measured latency depend on these observers, so they are
  // copied along with the balancers.
  for (const char* key : {"burstObservatory", "observatory"}) {
    if (const Json* v = member(&panel, key)) doc[key] = *v;
  }
  return kit::json::Write(doc);
}

bool isGenericXrayTag(std::string_view tag) {
  std::string t = ToLower(kit::text::TrimSpace(tag));
  return t.empty() || t == "proxy" || t == "agentout" || t == "fragment" || t == "dns-out" ||
         t.starts_with("proxy-") || t.starts_with("outbound");
}

std::string normalizeXraySocksPort(std::string_view text, int port) {
  if (text.empty()) return {};
  const std::string digits = std::to_string(port);
  auto replaceAll = [&](std::string s, std::string_view from) {
    std::string out;
    size_t pos = 0;
    // Continues after each match in the input, so inserted digits are never searched again.
    for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      out.append(s, pos, hit - pos).append(digits);
    }
    out.append(s, pos);
    return out;
  };
  // The quoted form goes first: "port":"__SOCKS_PORT__" becomes "port":2081. In the reverse order
  // the quotes would remain and the port would be a string.
  return replaceAll(replaceAll(std::string(text), "\"__SOCKS_PORT__\""), "__SOCKS_PORT__");
}

std::string withXrayDirectDNS(std::string_view text, std::string_view directDns, bool enableIPv6) {
  auto doc = parseXrayObject(text);
  if (!doc) return std::string(text);
  const char* strategy = enableIPv6 ? "UseIP" : "UseIPv4";
  if (!doc->contains("dns")) {
    std::string direct(kit::text::TrimSpace(directDns));
    if (direct.empty() || direct.find("://") != std::string::npos) direct = "77.88.8.8";
    (*doc)["dns"] = {{"servers", Json::array({direct, "1.1.1.1"})}, {"queryStrategy", strategy}};
  }
  if (auto it = doc->find("outbounds"); it != doc->end() && it->is_array()) {
    for (auto& ob : *it) {
      if (!ob.is_object() || ToLower(mapStr(ob, {"protocol"})) != "freedom") continue;
      // Creates "settings" when it is absent, and the next line replaces anything that is not an
      // object, so the strategy can be written in either case.
      Json& settings = ob["settings"];
      if (!settings.is_object()) settings = Json::object();
      if (mapStr(settings, {"domainStrategy"}).empty()) settings["domainStrategy"] = strategy;
    }
  }
  return kit::json::Write(*doc);
}

// Works on a copy, so the panel's document is not changed. Letter case is ignored in the
// comparison, but kept entries stay as written. A rule with none of the four list keys passes
// through unchanged.
std::optional<Json> cleanGeoEntries(const Json& rule) {
  Json r = rule;
  bool hadList = false;
  for (const char* key : {"domain", "domains", "ip", "ips"}) {
    auto it = r.find(key);
    if (it == r.end()) continue;
    hadList = true;
    Json kept = Json::array();
    if (it->is_array()) {
      for (const auto& e : *it) {
        std::string lower = ToLower(asString(e));
        bool geo = lower.starts_with("geosite:") || lower.starts_with("geoip:");
        if (!geo || lower == "geoip:private") kept.push_back(e);
      }
    }
    if (kept.empty()) {
      // The key is removed instead of leaving an empty list, so the check below can tell by its
      // absence that the condition is gone.
      r.erase(it);
    } else {
      *it = std::move(kept);
    }
  }
  if (hadList) {
    bool restricted = false;
    for (const char* key : {"domain", "domains", "ip", "ips", "protocol", "port"}) {
      restricted = restricted || r.contains(key);
    }
    // Without this, {"domain":["geosite:x"],"outboundTag":"direct"} would lose its only condition
    // and send all traffic direct. "network" alone does not count as a restriction here.
    if (!restricted && !r.contains("source") && !r.contains("inboundTag")) return std::nullopt;
  }
  return r;
}

bool isCatchAllRule(const Json& rule) {
  if (!rule.is_object()) return false;
  for (auto it = rule.begin(); it != rule.end(); ++it) {
    const std::string& k = it.key();
    // Lists the keys that are not conditions. Any other key, even an unknown one, makes the rule
    // count as conditional, so it keeps its place among the ordinary rules.
    if (k != "type" && k != "network" && k != "ruleTag" && k != "balancerTag" &&
        k != "outboundTag") {
      return false;
    }
  }
  return true;
}

}  // namespace app
