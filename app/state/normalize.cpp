#include "app/state/normalize.h"

#include <set>
#include <string_view>

#include "kit/text/text.h"
#include "kit/url/url.h"

namespace app {

namespace {

// A DNS server written as a URL whose scheme the platform has no transport for ("quic", "h3")
// would give a configuration that cannot start; such a server takes the default instead.
bool unsupportedDnsTransport(std::string_view addr) {
  auto u = kit::url::Parse(kit::text::TrimSpace(addr));
  if (!u || u->scheme.empty() || u->host.empty()) return false;
  return u->scheme == "quic" || u->scheme == "h3";
}

}  // namespace

Settings normalizeSettings(Settings s) {
  s.systemProxy = false;
  if (s.mixedPort < 1 || s.mixedPort > 65535) s.mixedPort = 2080;
  if (s.mtu < 1280 || s.mtu > 9000) s.mtu = 1500;
  if (s.stack != "gvisor" && s.stack != "system") s.stack = "gvisor";
  if (s.mode != "mixed") s.mode = "tun";
  if (s.logLevel != "info" && s.logLevel != "warn" && s.logLevel != "debug" &&
      s.logLevel != "error" && s.logLevel != "trace") {
    s.logLevel = "warn";
  }
  // A blank remote server counts as empty. A blank direct server stays: it means the system
  // resolver ("local") when the configuration is built.
  if (kit::text::TrimSpace(s.remoteDns).empty() || unsupportedDnsTransport(s.remoteDns)) {
    s.remoteDns = "8.8.8.8";
  }
  if (s.directDns.empty() || unsupportedDnsTransport(s.directDns)) s.directDns = "77.88.8.8";
  if (s.subUpdateHours < 0) s.subUpdateHours = 0;
  if (s.subUpdateHours > 168) s.subUpdateHours = 168;
  if (s.uiScale != 0 && (s.uiScale < 60 || s.uiScale > 200)) s.uiScale = 0;
  s.bypassApps = cleanList(s.bypassApps);
  s.bypassDomains = cleanList(s.bypassDomains);
  return s;
}

std::vector<std::string> cleanList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : list) {
    std::string_view e = kit::text::TrimSpace(raw);
    if (e.empty()) continue;
    if (!seen.insert(kit::text::ToLower(e)).second) continue;
    out.emplace_back(e);
  }
  return out;
}

}  // namespace app
