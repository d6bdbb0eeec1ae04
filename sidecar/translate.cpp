/*
 * Turns a client document into the configuration of the platform instance, both as JSON, and
 * refuses with an error what it cannot carry over. Translate first collects the tags of outbounds
 * and balancers, because rules, selectors and fallbacks are checked against them. It then builds
 * the DNS servers, whose first one with real addresses is handed to the outbounds and to the rule
 * that resolves names. Inbounds, outbounds, balancers and routing rules follow, and the sniffing
 * rules of the inbounds stay ahead of the document's own. Address and site lists are expanded into
 * plain conditions through one shared Assets object.
 */
#include "sidecar/translate.h"

#include <cstring>

#include "kit/net/addr.h"
#include "kit/text/text.h"
#include "sidecar/assets/assets.h"
#include "sidecar/document.h"
#include "sidecar/translate_internal.h"

namespace sidecar {

namespace {

using internal::Bool;
using internal::Get;
using internal::IsLoopback;
using internal::Names;
using internal::Outbound;
using internal::ParseInt;
using internal::Port;
using internal::Quote;
using internal::Refuse;
using internal::Str;
using internal::Strategy;
using internal::Texts;
using internal::TranslateOutbound;
using kit::text::ToLowerAscii;

// The tag of the server that DNSServers appends last and that the route names as its default
// resolver; the two must agree. It cannot clash with the numbered tags "dns-0", "dns-1" and so on.
constexpr const char* kSystemResolver = "dns-system";

// ---- Routing ----

struct IPList {
  std::vector<std::string> in;   // plain entries
  std::vector<std::string> out;  // "!" entries, without the mark
};

// "ext:FILE:TAG" (and the older "ext-ip:"/"ext-domain:" forms): the file and the tag.
kit::Result<std::pair<std::string, std::string>> ExtEntry(const std::string& entry,
                                                          const std::string& where) {
  // For "ext:my.dat:cn" the rest is "my.dat:cn", which splits at its first colon into "my.dat" and
  // "cn". The kind in front is dropped unchecked, since the callers have already matched it.
  const std::string rest = entry.substr(entry.find(':') + 1);
  const size_t colon = rest.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
    return kit::Fail(Refuse(where + ": " + Quote(entry) + " is not of the form \"ext:FILE:TAG\""));
  }
  return std::pair{rest.substr(0, colon), rest.substr(colon + 1)};
}

// Tests position 0 only. The text must already be in lower case, which lets the document write its
// prefixes in any case.
bool HasPrefix(const std::string& lowered, const char* prefix) {
  return lowered.rfind(prefix, 0) == 0;
}

// Expands each entry into address ranges and files them by polarity: `in` for ranges that should
// match, `out` for ranges that must not. The first entry that cannot be resolved ends the whole
// call with its error.
kit::Result<IPList> IPEntries(const Json* value, const std::string& where, Assets& assets) {
  IPList list;
  for (std::string entry : Texts(value)) {
    bool negate = false;
    while (!entry.empty() && entry[0] == '!') {
      negate = !negate;
      entry = std::string(kit::text::TrimSpace(entry.substr(1)));
    }
    // Only the prefix tests use the lowered text; file names and tags are cut from the entry
    // itself and keep their case.
    const std::string lowered = ToLowerAscii(entry);
    std::vector<std::string> items;
    // This list is built in, so it needs no asset file.
    if (lowered == "geoip:private") {
      items.assign(kPrivateNetworks.begin(), kPrivateNetworks.end());
    } else if (HasPrefix(lowered, "ext:") || HasPrefix(lowered, "ext-ip:")) {
      KIT_ASSIGN_OR_RETURN(auto ext, ExtEntry(entry, where));
      KIT_ASSIGN_OR_RETURN(AddressList found, assets.Addresses(ext.first, ext.second));
      items = std::move(found.cidrs);
      // A list can itself be marked as reversed. Comparing the two flags cancels a double
      // negation: a "!" entry on a reversed list counts as a plain one.
      negate = negate != found.reverse;
    } else if (HasPrefix(lowered, "geoip:")) {
      // "geoip:!cn": every address outside the list.
      std::string code = entry.substr(6);
      // This mark adds to one in front of the entry: "!geoip:!cn" flips twice and selects the
      // addresses inside the list.
      if (!code.empty() && code[0] == '!') {
        negate = !negate;
        code.erase(0, 1);
      }
      KIT_ASSIGN_OR_RETURN(AddressList found, assets.Addresses("geoip.dat", code));
      items = std::move(found.cidrs);
      negate = negate != found.reverse;
    } else {
      items.push_back(entry);
    }
    auto& dst = negate ? list.out : list.in;
    dst.insert(dst.end(), items.begin(), items.end());
  }
  return list;
}

// A pattern for names without dots that contain `part`.
std::string DotlessPattern(const std::string& part) {
  // Both ends are anchored and neither side admits a dot, so the whole name has to be dotless. The
  // part is escaped to match literally: "pc+" gives "^[^.]*pc\+[^.]*$".
  std::string out = "^[^.]*";
  for (char c : part) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out + "[^.]*$";
}

// The key is created only when there are items. An empty list therefore leaves `rule` untouched,
// which matters because callers test whether the rule is empty.
void Append(Json& rule, const char* key, std::vector<std::string>& items) {
  for (auto& i : items) rule[key].push_back(std::move(i));
}

// Adds the domain conditions of `value` to `rule`; false when entries were given but none of
// them can match (a site list left empty by its attributes).
kit::Result<bool> Domains(const Json* value, Json& rule, const std::string& where, Assets& assets) {
  // `given` notes that there was an entry to honour, `matchable` that at least one of them can
  // match. One usable entry is enough, since the entries are alternatives.
  bool given = false, matchable = false;
  for (const std::string& entry : Texts(value)) {
    // Only the first colon separates the kind, so "regexp:a:b" keeps "a:b" as its expression.
    const size_t colon = entry.find(':');
    const std::string kind = colon == std::string::npos ? "" : ToLowerAscii(entry.substr(0, colon));
    const std::string rest = colon == std::string::npos ? entry : entry.substr(colon + 1);
    const char* key = nullptr;
    if (kind == "domain") key = "domain_suffix";
    else if (kind == "full") key = "domain";
    else if (kind == "keyword") key = "domain_keyword";
    else if (kind == "regexp") key = "domain_regex";
    else if (kind == "ext" || kind == "ext-domain" || kind == "geosite") {
      SiteList found;
      if (kind == "geosite") {
        KIT_ASSIGN_OR_RETURN(found, assets.Sites("geosite.dat", rest));
      } else {
        KIT_ASSIGN_OR_RETURN(auto ext, ExtEntry(entry, where));
        KIT_ASSIGN_OR_RETURN(found, assets.Sites(ext.first, ext.second));
      }
      given = true;
      // A list may come back with all four groups empty. It then counts as given but adds nothing
      // that can match.
      matchable = matchable || !found.full.empty() || !found.suffix.empty() ||
                  !found.keyword.empty() || !found.regex.empty();
      Append(rule, "domain", found.full);
      Append(rule, "domain_suffix", found.suffix);
      Append(rule, "domain_keyword", found.keyword);
      Append(rule, "domain_regex", found.regex);
      continue;
    } else if (kind == "dotless") {
      if (rest.find('.') != std::string::npos) {
        return kit::Fail(Refuse(where + ": " + Quote(entry) + ": \"dotless:\" takes no dot"));
      }
      given = matchable = true;
      rule["domain_regex"].push_back(DotlessPattern(rest));
      continue;
    }
    // Reached by entries without a colon and by those with an unknown kind. The whole entry
    // becomes the keyword, so "foo:bar" is looked for as written, not as "bar".
    if (!key) {
      key = "domain_keyword";  // a plain entry matches anywhere in the name
      if (rest.empty()) continue;
      given = matchable = true;
      rule[key].push_back(entry);
      continue;
    }
    // The named kinds refuse an empty value such as "full:", while an empty plain entry is merely
    // skipped above.
    if (rest.empty()) return kit::Fail(Refuse(where + ": empty domain entry " + Quote(entry)));
    given = matchable = true;
    rule[key].push_back(rest);
  }
  // A missing or empty list sets no condition and gives true. False tells the caller to drop the
  // rule, which would otherwise lose this condition and match more than the document asked.
  return !given || matchable;
}

// Sorts the entries into two conditions, because the platform keeps them apart: "443" is added
// under `single` as the number 443, and "1000-2000" under `range` as the text "1000:2000".
kit::Status Ports(const Json* value, const char* single, const char* range, Json& rule,
                  const std::string& where) {
  if (!value) return kit::Ok();
  for (const std::string& entry : Texts(value)) {
    const size_t dash = entry.find('-');
    if (dash == std::string::npos) {
      auto n = ParseInt(entry);
      if (!n || *n < 0 || *n > 65535) return kit::Fail(Refuse(where + ": bad port " + Quote(entry)));
      rule[single].push_back(*n);
      continue;
    }
    auto from = ParseInt(entry.substr(0, dash));
    auto to = ParseInt(entry.substr(dash + 1));
    // With the start not below 0, the end not above 65535 and the start not after the end, both
    // ends are in range. "80-80" passes as a range of one port.
    if (!from || !to || *from < 0 || *to > 65535 || *from > *to) {
      return kit::Fail(Refuse(where + ": bad port range " + Quote(entry)));
    }
    rule[range].push_back(std::to_string(*from) + ":" + std::to_string(*to));
  }
  return kit::Ok();
}

// One document rule as a platform rule; null for a rule that can never match (its address or
// site lists are empty).
kit::Result<Json> TranslateRule(const Json& r, size_t index, const Names& names, Assets& assets) {
  const std::string where = "routing rule " + std::to_string(index + 1);
  if (!r.is_object()) return kit::Fail(Refuse(where + " is not an object"));
  // `cond` gathers the conditions that sit side by side in one platform rule. Addresses wait in
  // `dst` and `src`, because their negated part needs a rule of its own.
  Json cond = Json::object();
  IPList dst, src;
  bool matchable = true;
  for (auto it = r.begin(); it != r.end(); ++it) {
    const std::string key = ToLowerAscii(it.key());
    // A JSON null counts as a field that was left out.
    const Json* v = it->is_null() ? nullptr : &it.value();
    // The two target tags are read after the loop; the other fields here do not affect the result.
    if (key == "type" || key == "ruletag" || key == "domainmatcher" || key == "outboundtag" ||
        key == "balancertag") {
      continue;
    } else if (key == "domain" || key == "domains") {
      KIT_ASSIGN_OR_RETURN(bool can, Domains(v, cond, where, assets));
      matchable = matchable && can;
    } else if (key == "ip") {
      KIT_ASSIGN_OR_RETURN(dst, IPEntries(v, where, assets));
      // Entries that yield no address at all make the rule unmatchable, whereas an empty list sets
      // no condition. As all fields must hold together, one unmatchable field is enough to rule
      // out the whole rule.
      matchable = matchable && (Texts(v).empty() || !dst.in.empty() || !dst.out.empty());
    } else if (key == "source" || key == "sourceip") {
      KIT_ASSIGN_OR_RETURN(src, IPEntries(v, where, assets));
      matchable = matchable && (Texts(v).empty() || !src.in.empty() || !src.out.empty());
    } else if (key == "port") {
      KIT_TRY(Ports(v, "port", "port_range", cond, where));
    } else if (key == "sourceport") {
      KIT_TRY(Ports(v, "source_port", "source_port_range", cond, where));
    } else if (key == "network") {
      if (auto n = Texts(v); !n.empty()) cond["network"] = n;
    } else if (key == "protocol") {
      if (auto n = Texts(v); !n.empty()) cond["protocol"] = n;
    } else if (key == "inboundtag") {
      if (auto n = Texts(v); !n.empty()) cond["inbound"] = n;
    } else if (key == "user") {
      if (auto n = Texts(v); !n.empty()) cond["auth_user"] = n;
    } else {
      // An unknown field is refused, since dropping a condition would silently widen what the rule
      // matches.
      return kit::Fail(Refuse(where + ": field " + Quote(it.key()) + " is not supported"));
    }
  }
  if (!dst.in.empty()) cond["ip_cidr"] = dst.in;
  if (!src.in.empty()) cond["source_ip_cidr"] = src.in;

  const std::string outbound = Str(&r, "outboundTag");
  const std::string balancer = Str(&r, "balancerTag");
  // With both tags set, outboundTag wins and the balancer's name is not checked.
  std::string target = !outbound.empty() ? outbound : balancer;
  if (target.empty()) return kit::Fail(Refuse(where + " has neither outboundTag nor balancerTag"));
  if (!outbound.empty() && !names.tags.count(outbound)) {
    return kit::Fail(Refuse(where + ": no outbound " + Quote(outbound)));
  }
  if (outbound.empty() && !names.balancers.count(balancer)) {
    return kit::Fail(Refuse(where + ": no balancer " + Quote(balancer)));
  }

  // This comes after the target checks, so a rule that can never match is still refused when it
  // names an unknown outbound.
  if (!matchable) return Json();

  // "!" entries: the address is in none of them, beside whatever else the rule asks.
  std::vector<Json> negated;
  if (!dst.out.empty()) negated.push_back({{"ip_cidr", dst.out}, {"invert", true}});
  if (!src.out.empty()) negated.push_back({{"source_ip_cidr", src.out}, {"invert", true}});
  Json rule;
  if (negated.empty()) {
    // A rule with a target but no conditions is meant to match everything; naming both networks
    // gives it a condition that does.
    if (cond.empty()) cond["network"] = {"tcp", "udp"};
    rule = std::move(cond);
  } else if (cond.empty() && negated.size() == 1) {
    rule = std::move(negated[0]);
  } else {
    Json parts = Json::array();
    if (!cond.empty()) parts.push_back(std::move(cond));
    for (auto& n : negated) parts.push_back(std::move(n));
    rule = {{"type", "logical"}, {"mode", "and"}, {"rules", std::move(parts)}};
  }
  // The action belongs on the outermost rule only; the parts of a logical rule carry just
  // conditions.
  rule["action"] = "route";
  rule["outbound"] = target;
  return rule;
}

// Only the destination calls for resolving a name; a source is already an address.
bool HasIPCondition(const Json& rule) { return Get(&rule, "ip") != nullptr; }

// A duration of the document ("10s", "1m", a bare number of seconds) in platform form.
std::string DurationText(const Json* v, const std::string& fallback) {
  if (!v) return fallback;
  if (v->is_string()) {
    std::string s = std::string(kit::text::TrimSpace(v->get_ref<const std::string&>()));
    if (s.empty()) return fallback;
    // The text "10" becomes "10s", while "1m" has a unit and passes as it stands.
    if (ParseInt(s)) return s + "s";
    return s;
  }
  // Fractions are cut off, so 90.5 gives "90s". Zero, negative numbers and other JSON types give
  // the fallback.
  if (auto n = kit::json::NumberValue(*v); n && *n > 0) {
    return std::to_string(static_cast<int64_t>(*n)) + "s";
  }
  return fallback;
}

// The observatory's probe settings, for the balancers that measure their members.
struct Probe {
  // The initial values here are what a balancer gets for each setting the document leaves out.
  std::string url = "https://www.gstatic.com/generate_204";
  std::string interval = "1m";
  std::string timeout = "5s";
  // Set when either observatory section is present, even an empty one. It makes the strategies
  // that do not measure carry the probe settings too.
  bool configured = false;
};

// "observatory" takes precedence, and "burstObservatory" is read only without it. Just the latter
// can change the timeout.
Probe ProbeSettings(const Json& doc) {
  Probe p;
  if (const Json* o = Get(&doc, "observatory")) {
    p.configured = true;
    if (auto url = Str(o, "probeUrl"); !url.empty()) p.url = url;
    p.interval = DurationText(Get(o, "probeInterval"), p.interval);
  } else if (const Json* b = Get(&doc, "burstObservatory")) {
    p.configured = true;
    const Json* ping = Get(b, "pingConfig");
    if (auto url = Str(ping, "destination"); !url.empty()) p.url = url;
    p.interval = DurationText(Get(ping, "interval"), p.interval);
    p.timeout = DurationText(Get(ping, "timeout"), p.timeout);
  }
  return p;
}

kit::Result<Json> TranslateBalancer(const Json& b, const Names& names, const Probe& probe) {
  const std::string tag = Str(&b, "tag");
  const std::string where = "balancer " + Quote(tag);
  std::string strategy = Str(Get(&b, "strategy"), "type");
  if (strategy.empty()) strategy = "random";
  // The strategy is accepted in any letter case, and `kind` then holds the platform's spelling;
  // the error quotes the document's own.
  const std::string lowered = ToLowerAscii(strategy);
  std::string kind;
  if (lowered == "random") kind = "random";
  else if (lowered == "roundrobin") kind = "roundRobin";
  else if (lowered == "leastping") kind = "leastPing";
  else if (lowered == "leastload")
    kind = "leastLoad";
  else return kit::Fail(Refuse(where + ": strategy " + Quote(strategy) + " is not supported"));

  Json members = Json::array();
  const auto selector = Texts(Get(&b, "selector"));
  // Members follow the order of the outbounds, not that of the selector. The break keeps an
  // outbound from entering twice: "hk-1" matches both "hk" and "hk-1" but is added once.
  for (const auto& ob : names.outbounds) {
    for (const auto& prefix : selector) {
      if (ob.tag.rfind(prefix, 0) == 0) {
        members.push_back(ob.tag);
        break;
      }
    }
  }
  if (members.empty()) return kit::Fail(Refuse(where + ": the selector matches no outbound"));
  // The fallback names an outbound, or else the first whose tag begins with it (the way the
  // selector's entries name their outbounds).
  std::string fallback = Str(&b, "fallbackTag");
  // An exact tag wins over a prefix. Without one, "hk" picks "hk-2" from the outbounds "us",
  // "hk-2", "hk-1", as the first in document order.
  if (!fallback.empty() && !names.tags.count(fallback)) {
    std::string found;
    for (const auto& ob : names.outbounds) {
      if (ob.tag.rfind(fallback, 0) == 0) {
        found = ob.tag;
        break;
      }
    }
    if (found.empty()) return kit::Fail(Refuse(where + ": no fallback outbound " + Quote(fallback)));
    fallback = found;
  }
  Json out = {{"type", kBalancerType}, {"tag", tag}, {"outbounds", members}, {"strategy", kind}};
  if (!fallback.empty()) out["fallback"] = fallback;
  if (kind == "leastLoad") {
    const Json* settings = Get(Get(&b, "strategy"), "settings");
    if (auto n = ParseInt(Str(settings, "expected")); n && *n > 0) out["expected"] = *n;
    // The empty fallback marks a value that gave no duration; the next line then removes the key,
    // so no empty text reaches the platform.
    if (const Json* rtt = Get(settings, "maxRTT")) out["max_rtt"] = DurationText(rtt, "");
    if (out.contains("max_rtt") && out["max_rtt"] == "") out.erase("max_rtt");
  }
  // The two measuring strategies always need probe settings and get the defaults when the document
  // has no observatory.
  if (kind == "leastPing" || kind == "leastLoad" || probe.configured) {
    out["probe_url"] = probe.url;
    out["probe_interval"] = probe.interval;
    out["probe_timeout"] = probe.timeout;
  }
  return out;
}

// ---- Servers ----

// The member name of `key` in `obj` regardless of letter case, or null.
Json* Member(Json& obj, std::string_view key) {
  // The result points into `obj`, so that the caller can change the member in place.
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (kit::text::EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// The document outbound once per server when its "vnext" or "servers" list names several;
// empty otherwise.
std::vector<Json> PerServer(const Outbound& ob) {
  static const std::set<std::string> kServerLists = {"vless",       "vmess", "trojan",
                                                     "shadowsocks", "socks", "http"};
  if (!kServerLists.count(ob.protocol)) return {};
  // The document is read-only, so the list is cut down in a copy of the outbound. `settings` and
  // `servers` below point into this copy.
  Json raw = *ob.raw;
  Json* settings = Member(raw, "settings");
  if (!settings) return {};
  for (const char* list : {"vnext", "servers"}) {
    Json* servers = Member(*settings, list);
    // A list with one server or none needs no group. If neither name offers more, the empty result
    // makes Translate handle the outbound as a single one.
    if (!servers || !servers->is_array() || servers->size() < 2) continue;
    // The loop overwrites *servers in place, so the full list has to be kept aside. Three servers
    // give three complete outbounds that differ only in the one server they hold.
    const Json all = *servers;
    std::vector<Json> copies;
    for (const auto& server : all) {
      *servers = Json::array({server});
      copies.push_back(raw);
    }
    return copies;
  }
  return {};
}

// ---- DNS ----

// The address pools of the document's "fakedns" (one object or a list; 198.18.0.0/15 when
// it names none) on the fake server `server`.
kit::Status FakePools(const Json& doc, Json& server) {
  const Json* fake = Get(&doc, "fakedns");
  std::vector<const Json*> pools;
  if (fake && fake->is_array()) {
    for (const auto& p : *fake) pools.push_back(&p);
  } else if (fake && fake->is_object()) {
    pools.push_back(fake);
  }
  // The first pool of each address family is used. Later ones are still parsed, so a malformed
  // pool is refused wherever it stands.
  for (const Json* p : pools) {
    const std::string pool = Str(p, "ipPool");
    auto prefix = kit::net::Prefix::Parse(pool);
    if (!prefix) return kit::Fail(Refuse("fakedns: bad address pool " + Quote(pool)));
    const char* key = prefix->Addr().Is4() ? "inet4_range" : "inet6_range";
    if (!server.contains(key)) server[key] = prefix->Masked().ToString();
  }
  // The default applies only when no family has a pool; a document with just an IPv6 pool gets no
  // IPv4 range.
  if (!server.contains("inet4_range") && !server.contains("inet6_range")) {
    server["inet4_range"] = "198.18.0.0/15";
  }
  return kit::Ok();
}

// The document's DNS servers as platform servers; a server's "domains" become a DNS rule that
// sends those names to it, added to `rules`.
kit::Result<Json> DNSServers(const Json& doc, std::string& strategy, Json& rules, Assets& assets) {
  Json servers = Json::array();
  const Json* dns = Get(&doc, "dns");
  strategy = Strategy(Str(dns, "queryStrategy"));
  const Json* list = Get(dns, "servers");
  // Counts only servers that have an address, so skipped entries leave no gap in the tags.
  int index = 0;
  if (list && list->is_array()) {
    for (const auto& s : *list) {
      std::string address;
      uint16_t port = 0;
      if (s.is_object()) {
        if (Get(&s, "expectIPs") || Get(&s, "expectedIPs")) {
          return kit::Fail(Refuse("dns: expected addresses are not supported"));
        }
        address = Str(&s, "address");
        if (Get(&s, "port")) {
          KIT_ASSIGN_OR_RETURN(port, Port(Get(&s, "port"), "dns server", false));
        }
      } else if (s.is_string()) {
        address = s.get<std::string>();
      }
      address = std::string(kit::text::TrimSpace(address));
      if (address.empty()) continue;
      const std::string tag = "dns-" + std::to_string(index++);
      const std::string lowered = ToLowerAscii(address);
      Json server = {{"tag", tag}};
      if (lowered == "localhost" || lowered == "local") {
        server["type"] = "local";
      } else if (lowered == "fakedns") {
        server["type"] = "fakeip";
        KIT_TRY(FakePools(doc, server));
      } else if (lowered.find("://") != std::string::npos) {
        // The scheme comes from the lowered text, the host and path from the original, so that the
        // path keeps its letter case.
        const std::string scheme = lowered.substr(0, lowered.find("://"));
        std::string rest = address.substr(address.find("://") + 3);
        std::string path;
        // A rest of "host:853/q" is split into "host:853" and the path "/q". Only the https type
        // uses the path.
        if (auto slash = rest.find('/'); slash != std::string::npos) {
          path = rest.substr(slash);
          rest.resize(slash);
        }
        if (scheme == "https") {
          server["type"] = "https";
          if (!path.empty()) server["path"] = path;
        } else if (scheme == "tcp" || scheme == "tls" || scheme == "udp") {
          server["type"] = scheme;
        } else {
          return kit::Fail(Refuse("dns: server " + Quote(address) + " is not supported"));
        }
        // Text that does not parse as host and port is taken whole as the host. Port 0 then stands
        // for "none given", and no port is written.
        kit::net::Socksaddr addr =
            kit::net::Socksaddr::Parse(rest).value_or(kit::net::Socksaddr::FromHost(rest, 0));
        server["server"] = addr.Host();
        if (addr.Port()) server["server_port"] = addr.Port();
      } else {
        server["type"] = "udp";
        server["server"] = address;
      }
      // A port inside the address wins over the separate field. The local and fake types have no
      // "server" and so get no port.
      if (port && !server.contains("server_port") && server.contains("server")) {
        server["server_port"] = port;
      }
      if (const Json* domains = s.is_object() ? Get(&s, "domains") : nullptr) {
        Json rule = Json::object();
        KIT_ASSIGN_OR_RETURN(bool matchable,
                             Domains(domains, rule, "dns server " + Quote(address), assets));
        // No rule is added when the list holds no usable names or none of them can match; the
        // server itself stays in the list.
        if (matchable && !rule.empty()) {
          rule["action"] = "route";
          rule["server"] = tag;
          rules.push_back(std::move(rule));
        }
      }
      servers.push_back(std::move(server));
    }
  }
  // The system's resolver finds the servers the outbounds dial, as it does for any program.
  servers.push_back({{"type", "local"}, {"tag", kSystemResolver}});
  // The system resolver makes sure that the list is never empty, so Translate may look at its
  // first element without a test.
  return servers;
}

}  // namespace

// Every refusal returns at once with an error, so the caller gets either the complete
// configuration or none.
kit::Result<Json> Translate(const Json& doc, const TranslateOptions& options) {
  if (!doc.is_object()) return kit::Fail(Refuse("the document is not a JSON object"));
  Json out = Json::object();
  // Read only when a rule names a list.
  Assets assets(options.asset_dir.empty() ? AssetDir() : options.asset_dir);

  // Log.
  {
    const Json* log = Get(&doc, "log");
    const std::string level = ToLowerAscii(Str(log, "loglevel"));
    if (level == "none") {
      out["log"] = {{"disabled", true}};
    } else {
      // Unknown and missing levels become "warn", which also covers the document's spelling
      // "warning".
      std::string l = level == "debug" || level == "info" || level == "error" ? level : "warn";
      out["log"] = {{"level", l}, {"timestamp", true}};
    }
  }

  // Outbound names first: rules, balancers and detours refer to them.
  Names names;
  const Json* outbounds = Get(&doc, "outbounds");
  if (!outbounds || !outbounds->is_array() || outbounds->empty()) {
    return kit::Fail(Refuse("the document has no outbounds"));
  }
  for (size_t i = 0; i < outbounds->size(); ++i) {
    const Json& o = (*outbounds)[i];
    if (!o.is_object()) return kit::Fail(Refuse("outbound " + std::to_string(i + 1) + " is not an object"));
    // The Outbound keeps a pointer into `doc`, which must stay unchanged for as long as `names` is
    // in use.
    Outbound ob{Str(&o, "tag"), ToLowerAscii(Str(&o, "protocol")), &o};
    // An untagged second outbound becomes "outbound-2". The made-up name passes the same duplicate
    // check as the others, so it is refused if an earlier outbound already has that tag.
    if (ob.tag.empty()) ob.tag = "outbound-" + std::to_string(i + 1);
    if (!names.tags.insert(ob.tag).second) {
      return kit::Fail(Refuse("two outbounds are tagged " + Quote(ob.tag)));
    }
    // Recorded for every freedom outbound before the first one is translated, so the translation
    // can consult it whatever the order in the document.
    if (ob.protocol == "freedom") {
      names.freedom_fragment[ob.tag] = Get(Get(&o, "settings"), "fragment") != nullptr;
    }
    names.outbounds.push_back(ob);
  }
  const Json* routing = Get(&doc, "routing");
  const Json* balancers = Get(routing, "balancers");
  if (balancers && balancers->is_array()) {
    for (const auto& b : *balancers) {
      const std::string tag = Str(&b, "tag");
      if (tag.empty()) return kit::Fail(Refuse("a balancer has no tag"));
      // Balancers become platform outbounds as well, so their tags must differ from those of the
      // outbounds and from each other.
      if (names.tags.count(tag) || !names.balancers.insert(tag).second) {
        return kit::Fail(Refuse("balancer tag " + Quote(tag) + " is already taken"));
      }
    }
  }

  std::string dns_strategy;
  Json dns_rules = Json::array();
  KIT_ASSIGN_OR_RETURN(Json dns_servers, DNSServers(doc, dns_strategy, dns_rules, assets));
  // Names the engine resolves itself go to the first server that gives real addresses.
  std::string dns_server;
  // The loop finds a server in any case, because the system resolver at the end of the list is not
  // a fake one.
  for (const auto& server : dns_servers) {
    if (server.value("type", "") == "fakeip") continue;
    dns_server = server["tag"].get<std::string>();
    break;
  }
  Json dns = {{"servers", dns_servers}};
  // A fake server first in the list answers every address question the other rules leave;
  // the rest go to the first real one.
  if (dns_servers[0].value("type", "") == "fakeip") {
    dns["final"] = dns_server;
    dns_rules.push_back(
        {{"query_type", {"A", "AAAA"}}, {"action", "route"}, {"server", dns_servers[0]["tag"]}});
  }
  if (!dns_rules.empty()) dns["rules"] = std::move(dns_rules);
  if (!dns_strategy.empty()) dns["strategy"] = dns_strategy;
  out["dns"] = std::move(dns);

  // The order of this list matters. Sniffing rules enter first, so that the protocol and name they
  // find are known when the document's rules are tried.
  Json route_rules = Json::array();

  // Inbounds, with the sniffing they ask for.
  Json inbounds = Json::array();
  if (const Json* list = Get(&doc, "inbounds"); list && list->is_array()) {
    for (size_t i = 0; i < list->size(); ++i) {
      const Json& in = (*list)[i];
      std::string tag = Str(&in, "tag");
      if (tag.empty()) tag = "inbound-" + std::to_string(i + 1);
      const std::string where = "inbound " + Quote(tag);
      const std::string protocol = ToLowerAscii(Str(&in, "protocol"));
      if (protocol != "socks" && protocol != "http" && protocol != "mixed") {
        return kit::Fail(Refuse(where + ": protocol " + Quote(protocol) + " is not supported"));
      }
      if (const Json* stream = Get(&in, "streamSettings")) {
        const std::string security = ToLowerAscii(Str(stream, "security"));
        const std::string network = ToLowerAscii(Str(stream, "network"));
        // Only a plain TCP listener can be carried over: no security, and the network absent,
        // "tcp" or "raw".
        if ((!security.empty() && security != "none") ||
            (!network.empty() && network != "tcp" && network != "raw")) {
          return kit::Fail(Refuse(where + ": stream settings are not supported"));
        }
      }
      std::string listen = Str(&in, "listen");
      if (listen.empty()) listen = "127.0.0.1";
      KIT_ASSIGN_OR_RETURN(uint16_t port, Port(Get(&in, "port"), where, true));
      Json inbound = {{"type", protocol}, {"tag", tag}, {"listen", listen}, {"listen_port", port}};
      const Json* settings = Get(&in, "settings");
      Json users = Json::array();
      if (const Json* accounts = Get(settings, "accounts"); accounts && accounts->is_array()) {
        for (const auto& a : *accounts) {
          users.push_back({{"username", Str(&a, "user")}, {"password", Str(&a, "pass")}});
        }
      }
      // This check comes before the local credentials are filled in, so they cannot stand in for
      // accounts the document asks for but does not list.
      if (users.empty() && ToLowerAscii(Str(settings, "auth")) == "password") {
        return kit::Fail(Refuse(where + ": password authentication without accounts"));
      }
      // Accounts of the document take precedence. The local credentials are used only on a
      // loopback listener, which includes one whose "listen" was left out.
      if (users.empty() && !options.local_credentials.Empty() && IsLoopback(listen)) {
        users.push_back({{"username", options.local_credentials.username},
                         {"password", options.local_credentials.password}});
      }
      if (!users.empty()) inbound["users"] = users;
      inbounds.push_back(std::move(inbound));

      const Json* sniffing = Get(&in, "sniffing");
      if (Bool(sniffing, "enabled")) {
        Json sniffers = Json::array();
        for (const auto& s : Texts(Get(sniffing, "destOverride"))) {
          const std::string l = ToLowerAscii(s);
          // Other names in the list are dropped. If none remains, the rule names no sniffers and
          // the choice is left to the platform.
          if (l == "http" || l == "tls" || l == "quic") sniffers.push_back(l);
        }
        Json rule = {{"inbound", {tag}}, {"action", "sniff"}};
        if (!sniffers.empty()) rule["sniffer"] = sniffers;
        // Without "routeOnly" the sniffed name also replaces the destination of the connection;
        // with it, the name serves the rules alone.
        if (!Bool(sniffing, "routeOnly")) rule["override_destination"] = true;
        route_rules.push_back(std::move(rule));
      }
    }
  }
  out["inbounds"] = std::move(inbounds);

  // Outbounds and balancers.
  Json platform_outbounds = Json::array();
  // An outbound with several servers is a group of one outbound per server under its tag: each
  // connection takes the next server, and one that fails to dial is passed over.
  Json server_groups = Json::array();
  // Collects the extra outbounds that arise while the document's own are translated, both from
  // TranslateOutbound and from the mux step below.
  std::vector<Json> helpers;
  // With "mux" enabled the proxy outbound opens the streams of a Mux.Cool outbound that takes
  // its tag (its UDP already travels as XUDP). A flow keeps TCP off the mux.
  auto add = [&](Json o, const Json& raw) -> kit::Status {
    const Json* mux = Get(&raw, "mux");
    const std::string type = o.value("type", "");
    // A missing concurrency counts as 0, which keeps the mux but writes no limit. A negative one
    // turns the mux off for this outbound.
    const auto concurrency = ParseInt(Str(mux, "concurrency")).value_or(0);
    if (!Bool(mux, "enabled") || (type != "vless" && type != "vmess" && type != "trojan") ||
        concurrency < 0 || !o.value("flow", "").empty()) {
      platform_outbounds.push_back(std::move(o));
      return kit::Ok();
    }
    const std::string tag = o["tag"].get<std::string>();
    // For the tag "p" the proxy becomes "p[mux]" and the mux outbound takes "p". Rules, balancers
    // and groups that name "p" thus reach the mux without a change.
    o["tag"] = tag + "[mux]";
    platform_outbounds.push_back(std::move(o));
    Json m = {{"type", kMuxCoolType}, {"tag", tag}, {"outbound", tag + "[mux]"}};
    if (concurrency > 0) m["concurrency"] = concurrency;
    helpers.push_back(std::move(m));
    return kit::Ok();
  };
  for (const auto& ob : names.outbounds) {
    const std::vector<Json> copies = PerServer(ob);
    if (copies.empty()) {
      KIT_ASSIGN_OR_RETURN(Json o, TranslateOutbound(ob, names, dns_server, helpers));
      KIT_TRY(add(std::move(o), *ob.raw));
      continue;
    }
    Json members = Json::array();
    for (size_t i = 0; i < copies.size(); ++i) {
      // Two servers under "p" become "p[1]" and "p[2]", and the group keeps "p" itself. With mux
      // on, each member gets its own pair, such as "p[1][mux]" behind "p[1]".
      const Outbound member{ob.tag + "[" + std::to_string(i + 1) + "]", ob.protocol, &copies[i]};
      // The document may already use such a tag for an outbound of its own, and platform tags have
      // to be unique.
      if (names.tags.count(member.tag)) {
        return kit::Fail(Refuse("outbound tag " + Quote(member.tag) + " is already taken"));
      }
      KIT_ASSIGN_OR_RETURN(Json o, TranslateOutbound(member, names, dns_server, helpers));
      KIT_TRY(add(std::move(o), copies[i]));
      members.push_back(member.tag);
    }
    server_groups.push_back({{"type", kBalancerType},
                             {"tag", ob.tag},
                             {"outbounds", std::move(members)},
                             {"strategy", "roundRobin"}});
  }
  for (auto& h : helpers) platform_outbounds.push_back(std::move(h));
  for (auto& g : server_groups) platform_outbounds.push_back(std::move(g));
  const Probe probe = ProbeSettings(doc);
  if (balancers && balancers->is_array()) {
    // Selectors are matched against the document's tags, so an outbound with several servers joins
    // a balancer as one member, its group.
    for (const auto& b : *balancers) {
      KIT_ASSIGN_OR_RETURN(Json o, TranslateBalancer(b, names, probe));
      platform_outbounds.push_back(std::move(o));
    }
  }
  out["outbounds"] = std::move(platform_outbounds);

  // Rules; names are resolved before the first rule that looks at addresses when the routing
  // asks for it.
  const std::string domain_strategy = ToLowerAscii(Str(routing, "domainStrategy"));
  const bool resolve = domain_strategy == "ipifnonmatch" || domain_strategy == "ipondemand";
  bool resolved = false;
  if (const Json* rules = Get(routing, "rules"); rules && rules->is_array()) {
    for (size_t i = 0; i < rules->size(); ++i) {
      const Json& r = (*rules)[i];
      // The step is inserted once, right before the first rule with an "ip" field. Rules for a
      // domain, an address and another address become domain, resolve, address, address, so the
      // domain rule is tried before any lookup.
      if (resolve && !resolved && HasIPCondition(r)) {
        route_rules.push_back({{"action", "resolve"}, {"server", dns_server}});
        resolved = true;
      }
      KIT_ASSIGN_OR_RETURN(Json rule, TranslateRule(r, i, names, assets));
      // A null rule can never match and is left out, while its number still counts in the messages
      // about later rules.
      if (!rule.is_null()) route_rules.push_back(std::move(rule));
    }
  }
  if (options.memory_limit > 0) {
    out["experimental"] = {
        {"debug", {{"memory_limit", options.memory_limit}, {"oom_killer", true}}}};
  }

  // Unmatched traffic goes to the document's first outbound. It is named by tag because the
  // platform list is ordered differently, and the tag may by now belong to a group or a mux.
  Json route = {{"final", names.outbounds[0].tag}, {"default_domain_resolver", kSystemResolver}};
  if (!route_rules.empty()) route["rules"] = std::move(route_rules);
  out["route"] = std::move(route);
  return out;
}

}  // namespace sidecar
