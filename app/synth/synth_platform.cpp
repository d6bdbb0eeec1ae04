/*
 * Turns a profile and the user's settings into the platform document and, where the profile needs
 * one, the sidecar document. With a sidecar the platform's "proxy" outbound is a local SOCKS hop
 * to it, on a port both documents share; without one it is the profile's own outbound. The server
 * names found on the way go to dnsBlock, so that they are resolved outside the tunnel. The
 * inbound, DNS and route parts refer to each other by tag, so a tag must change in all of them
 * together.
 */
#include "app/synth/synth_platform.h"

#include <unistd.h>

#include <set>

#include "app/account/panel_rules.h"
#include "app/import/outbound_import.h"
#include "app/state/normalize.h"
#include "app/synth/synth_sidecar.h"
#include "kit/json/json.h"
#include "kit/text/number.h"
#include "kit/text/text.h"
#include "kit/url/ip.h"
#include "kit/url/url.h"

namespace app {

namespace {

using kit::text::TrimSpace;

constexpr std::string_view kNoOutbound = "у профиля нет outbound";

bool isIPLiteral(std::string_view s) { return kit::url::ParseAddr(s).has_value(); }

// Any other scheme leaves dnsServer at its default type, "udp".
bool knownDnsType(std::string_view scheme) {
  return scheme == "udp" || scheme == "tcp" || scheme == "tls" || scheme == "quic" ||
         scheme == "https" || scheme == "h3";
}

std::string_view stripBrackets(std::string_view s) {
  if (s.starts_with('[')) s.remove_prefix(1);
  if (s.ends_with(']')) s.remove_suffix(1);
  return s;
}

// The inbound and the process rule in routeBlock must carry the same tag, or the rule would match
// nothing.
constexpr const char* kTunInboundTag = "tun-in";

Json tunInbound(const Settings& s) {
  Json address = Json::array({"172.31.250.1/30"});
  if (s.enableIPv6) address.push_back("fdfe:dcba:9876::1/126");
  return {{"type", "tun"},   {"tag", kTunInboundTag}, {"address", address},
          {"mtu", s.mtu},    {"auto_route", true},    {"strict_route", s.strictRoute},
          {"stack", s.stack}};
}

Json mixedInbound(const Settings& s) {
  return {{"type", "mixed"},
          {"tag", "mixed-in"},
          {"listen", s.allowLan ? "0.0.0.0" : "127.0.0.1"},
          {"listen_port", s.mixedPort}};
}

Json socksProxyOutbound(int port) {
  return {{"type", "socks"},
          {"tag", "proxy"},
          {"server", "127.0.0.1"},
          {"server_port", port},
          {"inet4_bind_address", "127.0.0.1"},
          {"domain_resolver", "dns-direct"}};
}

}  // namespace

// Keeps the sidecar beside the mixed port without meeting it: 7890 gives 7891, and 65535 gives
// 65534 because no higher port exists.
int sidecarPort(int mixedPort) { return mixedPort == 65535 ? mixedPort - 1 : mixedPort + 1; }

Json dnsServer(std::string_view tag, std::string_view address, std::string_view detour,
               std::string_view resolver) {
  std::string_view addr = TrimSpace(address);
  Json o = {{"tag", std::string(tag)}};
  // A local server returns early, without address, detour or resolver.
  if (addr.empty() || kit::text::EqualFold(addr, "local")) {
    o["type"] = "local";
    return o;
  }
  std::string type = "udp";
  std::string hostPart(addr);
  if (auto u = kit::url::Parse(addr); u && !u->scheme.empty() && !u->host.empty()) {
    if (knownDnsType(u->scheme)) type = u->scheme;
    hostPart = u->host;
    if ((type == "https" || type == "h3") && !u->path.empty() && u->path != "/dns-query") {
      o["path"] = u->path;
    }
  }
  std::string host = hostPart;
  // Text that does not split has no port and stays the host as it is; "server_port" is then left
  // out.
  if (auto hp = kit::url::SplitHostPort(hostPart)) {
    host = hp->host;
    if (auto port = kit::text::ParseInt(hp->port); port && *port > 0) o["server_port"] = *port;
  }
  std::string server(stripBrackets(host));
  o["type"] = type;
  o["server"] = server;
  if (!detour.empty()) o["detour"] = std::string(detour);
  // Only a name needs another server to look it up; an IP address is dialled directly.
  if (!isIPLiteral(server) && !resolver.empty()) o["domain_resolver"] = std::string(resolver);
  return o;
}

Json dnsBlock(const std::vector<std::string>& hosts, const Settings& s) {
  // The servers form a chain that ends: dns-remote looks up its own name through dns-direct, and
  // dns-direct through dns-local, which needs no lookup.
  Json dns = {{"servers", Json::array({dnsServer("dns-remote", s.remoteDns, "proxy", "dns-direct"),
                                       dnsServer("dns-direct", s.directDns, "", "dns-local"),
                                       {{"type", "local"}, {"tag", "dns-local"}}})},
              {"final", "dns-remote"},
              {"strategy", s.enableIPv6 ? "prefer_ipv4" : "ipv4_only"},
              {"independent_cache", true}};
  // The proxy's server names must skip dns-remote, which is reached through the proxy: finding the
  // server would otherwise need the connection that is waiting for it.
  if (!hosts.empty()) {
    dns["rules"] = Json::array({{{"domain", hosts}, {"server", "dns-direct"}}});
  }
  return dns;
}

Json routeBlock(bool sidecar, const Settings& s, std::string_view processPath) {
  Json rules = Json::array();
  const bool mixed = s.mode == "mixed";
  if (s.ignoreFakeDns) {
    // Addresses a router's fake-IP DNS hands out: continue to the sniffed domain instead.
    rules.push_back({{"ip_cidr", Json::array({"198.18.0.0/15", "fc00::/18"})},
                     {"action", "sniff"},
                     {"sniffer", Json::array({"tls", "http", "quic"})},
                     {"override_destination", true}});
  }
  if (s.sniff) rules.push_back({{"action", "sniff"}});
  if (sidecar && !mixed && !processPath.empty()) {
    // The sidecar runs in this process; its own connections must not loop through the TUN. Only
    // those the TUN caught: the connection test also comes from this process, to the mixed port,
    // and must go through the server like the user's traffic.
    rules.push_back({{"inbound", Json::array({kTunInboundTag})},
                     {"process_path", Json::array({std::string(processPath)})},
                     {"outbound", "direct"}});
  }
  rules.push_back({{"protocol", "dns"}, {"action", "hijack-dns"}});
  // Matches on the port alone, so it does not depend on the protocol being recognised.
  rules.push_back({{"port", 53}, {"action", "hijack-dns"}});
  if (s.bypassLan) rules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
  if (auto apps = cleanList(s.bypassApps); !apps.empty() && !mixed) {
    rules.push_back({{"process_name", apps}, {"outbound", "direct"}});
  }
  if (auto domains = cleanList(s.bypassDomains); !domains.empty()) {
    // The platform compares configured domains as written; names arrive in lower case.
    for (auto& d : domains) d = kit::text::ToLower(d);
    rules.push_back({{"domain_suffix", domains}, {"outbound", "direct"}});
  }
  // What no rule takes goes to the tag "proxy", so the proxy outbound must carry it in both kinds
  // of document.
  return {{"rules", std::move(rules)},
          {"auto_detect_interface", true},
          {"default_domain_resolver", "dns-direct"},
          {"final", "proxy"}};
}

std::vector<std::string> xrayServerHosts(std::string_view text) {
  auto doc = parseXrayObject(text);
  if (!doc) return {};
  std::vector<std::string> hosts;
  std::set<std::string, std::less<>> seen;
  auto offer = [&](const Json* v) {
    // Skips blanks, IP addresses and repeats, and keeps the order in which names first appear.
    std::string s(TrimSpace(asString(v)));
    if (s.empty() || isIPLiteral(s) || !seen.insert(s).second) return;
    hosts.push_back(std::move(s));
  };
  if (const Json* outbounds = asSlice(member(&*doc, "outbounds"))) {
    for (const auto& ob : *outbounds) {
      const Json* settings = asMap(member(&ob, "settings"));
      if (!settings) continue;
      // An address may stand directly in "settings" or in the entries of a list, where "endpoint"
      // is read too.
      offer(member(settings, "address"));
      for (const char* key : {"vnext", "servers", "peers"}) {
        const Json* list = asSlice(member(settings, key));
        if (!list) continue;
        for (const auto& e : *list) {
          offer(member(&e, "address"));
          offer(member(&e, "endpoint"));
        }
      }
    }
  }
  // An endpoint such as "wg.example:51820" is cut to "wg.example", since the DNS rule matches
  // names without ports.
  for (auto& h : hosts) {
    if (auto hp = kit::url::SplitHostPort(h)) h = hp->host;
  }
  return hosts;
}

kit::Result<ClientConfig> buildClientConfig(const Profile& profile, const Settings& settings,
                                            std::string_view processPath) {
  const Settings s = normalizeSettings(settings);

  // The profile comes from "state.json", a file its user may edit: what the user wrote is used
  // as written. The program never runs as root on another user's folder (started so, it becomes
  // that user first), so no key of it acts with more than its user's rights.
  std::optional<Json> outbound = profile.outbound;
  // The profile's own sidecar text wins; the outbound is converted only when that text is blank.
  // If the result is still empty, the platform carries the outbound itself.
  std::string sidecar(TrimSpace(profile.xrayJson));
  if (sidecar.empty() && outbound) sidecar = buildXraySidecarFromPelorix(&*outbound);

  Json proxy;
  std::vector<std::string> hosts;
  if (!sidecar.empty()) {
    const int port = sidecarPort(s.mixedPort);
    // The port is the one socksProxyOutbound dials below, so both must come from the same call of
    // sidecarPort.
    sidecar = withXrayDirectDNS(normalizeXraySocksPort(sidecar, port), s.directDns, s.enableIPv6);
    proxy = socksProxyOutbound(port);
    hosts = xrayServerHosts(sidecar);
    // An own-protocol runtime dials its server from this process, outside the sidecar.
    if (profile.type == "qrvn" && !profile.server.empty() && !isIPLiteral(profile.server)) {
      hosts.push_back(profile.server);
    }
  } else {
    auto copy = cloneMap(outbound ? &*outbound : nullptr);
    if (!copy) return kit::Fail(std::string(kNoOutbound));
    proxy = std::move(*copy);
    // The profile's own tag is replaced because routes and the DNS detour name "proxy"; a resolver
    // it already names is kept.
    proxy["tag"] = "proxy";
    if (!proxy.contains("domain_resolver")) proxy["domain_resolver"] = "dns-direct";
  }

  Json inbounds = Json::array();
  if (s.mode != "mixed") inbounds.push_back(tunInbound(s));
  inbounds.push_back(mixedInbound(s));

  // Must be read before the sidecar is stripped below, or the panel's rules would already be gone
  // from the text.
  directRules direct = panelDirectRules(sidecar);
  // The switch counts only when the cleaned domain list has an entry; otherwise the panel's rules
  // stay in force.
  if (s.ignoreSubRouting && !cleanList(s.bypassDomains).empty()) {
    // Only the user's own list bypasses the tunnel: the panel's rules leave both documents.
    direct = {};
    sidecar = stripPanelDirectRules(sidecar);
  }

  Json dns = dnsBlock(hosts, s);
  Json route = routeBlock(!sidecar.empty(), s, processPath);
  if (direct.any()) {
    // The panel's rules are added after the ones routeBlock made. Its DNS rule may be the first in
    // its list, as dnsBlock writes no "rules" when there are no hosts.
    for (auto& r : direct.routeRules()) route["rules"].push_back(std::move(r));
    if (auto rule = direct.dnsRule()) dns["rules"].push_back(std::move(*rule));
  }

  Json doc = {
      {"log", {{"level", s.logLevel}, {"timestamp", true}}},
      {"dns", std::move(dns)},
      {"inbounds", std::move(inbounds)},
      {"outbounds",
       Json::array({std::move(proxy),
                    {{"type", "direct"}, {"tag", "direct"}, {"domain_resolver", "dns-direct"}},
                    {{"type", "block"}, {"tag", "block"}}})},
      {"route", std::move(route)}};
  return ClientConfig{kit::json::Write(doc), std::move(sidecar)};
}

}  // namespace app
