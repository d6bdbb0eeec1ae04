/*
 * Holds the lookup tables behind the shared names, ports and timeouts, and the one piece of state
 * that can change, the list of resource directories. Enum names are found by using the enum value
 * as an array index, and parsing walks the same array the other way. The directory list is built
 * from the environment on first use; after that, reads and appends go through its mutex.
 */
#include "pelorix/constant/constant.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace pelorix::constant {

// Allocated and never freed, so the reference stays valid even for code that runs while static
// objects are being destroyed at exit.
const kit::Error& ErrTLSRequired = *new kit::Error("TLS required");

namespace {

// The position is the enum value: kEthernet = 2 must stay at index 2. A new enumerator needs its
// name at the matching place here, and the same holds for the strategies below.
constexpr std::array<std::string_view, 4> kInterfaceTypeNames = {"wifi", "cellular", "ethernet",
                                                                 "other"};
constexpr std::array<std::string_view, 3> kNetworkStrategyNames = {"default", "fallback", "hybrid"};

constexpr std::pair<std::string_view, std::string_view> kDisplayNames[] = {
    {"tun", "TUN"},
    {"tor", "Tor"},
    {"dns", "DNS"},
    {"ssh", "SSH"},
    {"http", "HTTP"},
    {"tuic", "TUIC"},
    {"socks", "SOCKS"},
    {"vless", "VLESS"},
    {"vmess", "VMess"},
    {"block", "Block"},
    {"mixed", "Mixed"},
    {"naive", "Naive"},
    {"tproxy", "TProxy"},
    {"trojan", "Trojan"},
    {"anytls", "AnyTLS"},
    {"direct", "Direct"},
    {"urltest", "URLTest"},
    {"hysteria", "Hysteria"},
    {"selector", "Selector"},
    {"redirect", "Redirect"},
    {"hysteria2", "Hysteria2"},
    {"shadowtls", "ShadowTLS"},
    {"wireguard", "WireGuard"},
    {"shadowsocks", "Shadowsocks"},
    {"shadowsocksr", "ShadowsocksR"},
};

// getenv returns null for an unset variable, which must not reach std::string; unset and empty
// look the same to the callers.
std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

struct Paths {
  std::mutex mu;
  std::vector<std::string> list;
};

Paths& ResourcePathState() {
  // A function-local static is set up once even with several threads calling. The object is never
  // deleted, so late callers at exit still find it.
  static Paths* paths = [] {
    auto* p = new Paths;
    std::string home = EnvOrEmpty("HOME");
    p->list.push_back(".");
    if (!home.empty()) p->list.push_back(home);
    // The user's configuration and cache directories as the system reports them.
    std::string config = EnvOrEmpty("XDG_CONFIG_HOME");
    // A set variable wins over the fallback under HOME. With only HOME=/home/u the list is ".",
    // /home/u, /home/u/.config, /home/u/.cache, the four system directories and
    // /home/u/.local/share; with none of the three set, only "." and the four remain.
    if (config.empty() && !home.empty()) config = home + "/.config";
    if (!config.empty()) p->list.push_back(config);
    std::string cache = EnvOrEmpty("XDG_CACHE_HOME");
    if (cache.empty() && !home.empty()) cache = home + "/.cache";
    if (!cache.empty()) p->list.push_back(cache);
    for (const char* d : {"/etc", "/usr/share", "/usr/local/etc", "/usr/local/share"}) {
      p->list.emplace_back(d);
    }
    if (!home.empty()) p->list.push_back(home + "/.local/share");
    return p;
  }();
  return *paths;
}

}  // namespace

std::string String(InterfaceType t) {
  auto v = static_cast<size_t>(t);
  // The bound check keeps a value cast from outside the enum from indexing past the array; 7 comes
  // back as "7".
  if (v < kInterfaceTypeNames.size()) return std::string(kInterfaceTypeNames[v]);
  return std::to_string(v);
}

std::string String(NetworkStrategy s) {
  auto v = static_cast<size_t>(s);
  if (v < kNetworkStrategyNames.size()) return std::string(kNetworkStrategyNames[v]);
  return std::to_string(v);
}

// Exact, case-sensitive match. A number that String printed for an unknown value does not parse
// back.
std::optional<InterfaceType> ParseInterfaceType(std::string_view name) {
  for (size_t i = 0; i < kInterfaceTypeNames.size(); ++i) {
    if (kInterfaceTypeNames[i] == name) return static_cast<InterfaceType>(i);
  }
  return std::nullopt;
}

std::optional<NetworkStrategy> ParseNetworkStrategy(std::string_view name) {
  for (size_t i = 0; i < kNetworkStrategyNames.size(); ++i) {
    if (kNetworkStrategyNames[i] == name) return static_cast<NetworkStrategy>(i);
  }
  return std::nullopt;
}

const std::map<uint16_t, std::string_view>& PortProtocols() {
  static const std::map<uint16_t, std::string_view> m = {
      {53, "dns"}, {123, "ntp"}, {443, "quic"}, {3478, "stun"}};
  return m;
}

const std::map<std::string_view, std::chrono::seconds, std::less<>>& ProtocolTimeouts() {
  using std::chrono::seconds;
  // std::less<> lets find compare other string types without building a key; the keys are views of
  // literals, which live as long as the program.
  static const std::map<std::string_view, seconds, std::less<>> m = {{"dns", seconds(10)},
                                                                     {"ntp", seconds(10)},
                                                                     {"stun", seconds(10)},
                                                                     {"quic", seconds(30)},
                                                                     {"dtls", seconds(30)}};
  return m;
}

std::optional<std::string_view> ProtocolForPort(uint16_t port) {
  auto it = PortProtocols().find(port);
  if (it == PortProtocols().end()) return std::nullopt;
  return it->second;
}

std::optional<std::chrono::seconds> ProtocolTimeout(std::string_view protocol) {
  auto it = ProtocolTimeouts().find(protocol);
  if (it == ProtocolTimeouts().end()) return std::nullopt;
  return it->second;
}

std::string_view ProxyDisplayName(std::string_view type) {
  for (const auto& [t, name] : kDisplayNames) {
    if (t == type) return name;
  }
  return "Unknown";
}

std::vector<std::string> ResourcePaths() {
  auto& s = ResourcePathState();
  std::lock_guard lock(s.mu);
  // Returns a copy made under the lock, so a caller can walk it while another thread appends.
  return s.list;
}

void AddResourcePath(std::string path) {
  auto& s = ResourcePathState();
  std::lock_guard lock(s.mu);
  // Appended without a check for duplicates, behind the built-in directories.
  s.list.push_back(std::move(path));
}

}  // namespace pelorix::constant
