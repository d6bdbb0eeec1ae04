/*
 * Turns the raw parts of a control request into decisions and values, without touching a socket or
 * any shared state. MatchRoute splits the target into path and query and picks a route, and the
 * query values it parses are what Authorized later takes for the token check. CheckOrigin and
 * Authorized judge the headers independently of the route. The body and number decoders report bad
 * input as an empty optional, so callers must test the result before using it.
 */
#include "pelorix/experimental/clashapi/request.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "kit/json/json.h"

namespace pelorix::experimental::clashapi {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Empty segments are dropped, so "/configs/" and "//configs" both give just "configs". The views
// point into `path` and are valid only as long as its text is.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be equal
// before it is called.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool MatchOrigin(const std::string& pattern, const std::string& origin) {
  const std::string p = Lower(pattern);
  const std::string o = Lower(origin);
  if (p == "*") return true;
  // Only the first star is a wildcard; a later one would be compared literally.
  const size_t star = p.find('*');
  if (star == std::string::npos) return p == o;
  const std::string head = p.substr(0, star), tail = p.substr(star + 1);
  return o.size() >= head.size() + tail.size() && o.compare(0, head.size(), head) == 0 &&
         o.compare(o.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string Request::Header(const std::string& lower_name) const {
  auto it = header.find(lower_name);
  return it == header.end() ? "" : it->second;
}

bool Request::IsWebSocket() const { return Header("upgrade") == "websocket"; }

Matched MatchRoute(std::string_view method, std::string_view target, bool has_ui) {
  Matched m;
  std::string_view path = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    m.query = kit::url::ParseQuery(target.substr(q + 1));
  }
  auto segs = Segments(path);
  auto is = [&](std::string_view want) { return method == want; };
  // Applied to a single segment after the path is split, so an encoded slash stays inside the name
  // and doesn't start a new segment.
  auto decode = [](std::string_view raw) {
    auto d = kit::url::PathUnescape(raw);
    return d ? *d : std::string(raw);
  };
  // Returns a copy of `m`, so a name must be stored before this is called. A verb outside the list
  // gives kMethodNotAllowed, and an empty list gives it for any method.
  auto route = [&](std::initializer_list<std::pair<const char*, Route>> by_method) {
    for (const auto& [verb, r] : by_method) {
      if (is(verb)) {
        m.route = r;
        return m;
      }
    }
    m.route = Route::kMethodNotAllowed;
    return m;
  };

  if (has_ui && !segs.empty() && segs[0] == "ui") {
    // Only the exact path "/ui" redirects; "/ui/" goes on to the file route with an empty `rest`.
    if (path == "/ui") {
      if (!is("GET") && !is("HEAD")) return route({});
      m.route = Route::kUIRedirect;
      m.open = true;
      return m;
    }
    m.route = Route::kUIFile;
    m.open = true;
    // Skips the four characters of "/ui/", so "/ui/index.html" leaves "index.html". The min keeps
    // substr from throwing on a path shorter than that, such as "/ui" without its leading slash.
    m.rest = std::string(path.substr(std::min<size_t>(path.size(), 4)));
    return m;
  }
  const size_t n = segs.size();
  if (n == 0) return route({{"GET", Route::kHello}});
  const std::string_view s0 = segs[0];
  if (n == 1) {
    if (s0 == "logs") return route({{"GET", Route::kLogs}});
    if (s0 == "traffic") return route({{"GET", Route::kTraffic}});
    if (s0 == "version") return route({{"GET", Route::kVersion}});
    if (s0 == "configs") {
      return route({{"GET", Route::kGetConfigs},
                    {"PUT", Route::kPutConfigs},
                    {"PATCH", Route::kPatchConfigs}});
    }
    if (s0 == "proxies") return route({{"GET", Route::kGetProxies}});
    if (s0 == "rules") return route({{"GET", Route::kGetRules}});
    if (s0 == "connections") {
      return route({{"GET", Route::kGetConnections}, {"DELETE", Route::kCloseAllConnections}});
    }
    if (s0 == "script") return route({{"POST", Route::kTestScript}, {"PATCH", Route::kPatchScript}});
    if (s0 == "memory") return route({{"GET", Route::kMemory}});
    if (s0 == "group") return route({{"GET", Route::kGetGroups}});
  }
  // "delay" is special only as the third segment: "/proxies/delay" is the proxy named "delay".
  if (s0 == "proxies" && (n == 2 || (n == 3 && segs[2] == "delay"))) {
    m.name = decode(segs[1]);
    if (n == 3) return route({{"GET", Route::kGetProxyDelay}});
    return route({{"GET", Route::kGetProxy}, {"PUT", Route::kUpdateProxy}});
  }
  if (s0 == "group" && (n == 2 || (n == 3 && segs[2] == "delay"))) {
    m.name = decode(segs[1]);
    if (n == 3) return route({{"GET", Route::kGetGroupDelay}});
    return route({{"GET", Route::kGetGroup}});
  }
  if (s0 == "connections" && n == 2) {
    // Unlike proxy and group names, the id is taken as received, without percent-decoding.
    m.name = std::string(segs[1]);
    return route({{"DELETE", Route::kCloseConnection}});
  }
  if (s0 == "providers" && n >= 2 && (segs[1] == "proxies" || segs[1] == "rules")) {
    const bool proxies = segs[1] == "proxies";
    if (n == 2) {
      return route({{"GET", proxies ? Route::kGetProviders : Route::kGetRuleProviders}});
    }
    // Anything below a provider's name, whatever the method.
    m.route = proxies ? Route::kProviderByName : Route::kRuleProviderByName;
    return m;
  }
  if (n == 2 && s0 == "profile" && segs[1] == "tracing") return route({{"GET", Route::kTracing}});
  if (n == 3 && s0 == "cache" && segs[1] == "fakeip" && segs[2] == "flush") {
    return route({{"POST", Route::kFlushFakeIP}});
  }
  if (n == 2 && s0 == "dns" && segs[1] == "query") return route({{"GET", Route::kQueryDNS}});
  if (n == 2 && s0 == "upgrade" && segs[1] == "ui") return route({{"POST", Route::kUpgradeUI}});
  m.route = Route::kNotFound;
  return m;
}

OriginCheck CheckOrigin(const Request& req, const AccessPolicy& policy) {
  const std::string origin = req.Header("origin");
  if (origin.empty()) return OriginCheck::kSameOrNone;
  const std::string host = req.Header("host");
  if (!host.empty() && (Lower(origin) == "http://" + Lower(host))) return OriginCheck::kSameOrNone;
  for (const auto& allowed : policy.allowed_origins) {
    if (MatchOrigin(allowed, origin)) return OriginCheck::kAllowed;
  }
  return OriginCheck::kRefused;
}

bool Authorized(const Request& req, const kit::url::Values& query, const std::string& secret) {
  if (secret.empty()) return true;
  if (req.IsWebSocket()) {
    const std::string token = query.Get("token");
    // A non-empty token decides alone, even if a correct Authorization header is also present. An
    // empty or absent one falls through to the header.
    if (!token.empty()) return ConstantTimeEquals(token, secret);
  }
  const std::string auth = req.Header("authorization");
  const size_t space = auth.find(' ');
  if (space == std::string::npos) return false;
  // The scheme is compared case-sensitively, and everything after the first space, further spaces
  // included, must equal the secret.
  if (std::string_view(auth).substr(0, space) != "Bearer") return false;
  return ConstantTimeEquals(std::string_view(auth).substr(space + 1), secret);
}

std::optional<int64_t> ParseInteger(std::string_view text, int64_t min, int64_t max) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  // Refuses a sign alone and more than 19 digits, leading zeros included.
  if (i == text.size() || text.size() - i > 19) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Checked before multiplying, because signed overflow is undefined. At the limit,
    // 922337203685477579, the largest next value is 9223372036854775799, which still fits in
    // int64_t.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  if (negative) v = -v;
  if (v < min || v > max) return std::nullopt;
  return v;
}

std::optional<std::string> DecodeUpdateProxy(std::string_view body) {
  auto j = kit::json::Read(body);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("name");
  // A missing or null name is a valid body with an empty name, not a decoding failure; only a name
  // of another type gives none.
  if (it == j->end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<ConfigPatch> DecodeConfigPatch(std::string_view body) {
  auto j = kit::json::Read(body);
  if (!j || !j->is_object()) return std::nullopt;
  // Every key of the configuration view is checked for its type, though only "mode" is used.
  static const std::pair<const char*, char> kKeys[] = {
      {"port", 'i'},      {"socks-port", 'i'}, {"redir-port", 'i'}, {"tproxy-port", 'i'},
      {"mixed-port", 'i'}, {"allow-lan", 'b'}, {"bind-address", 's'}, {"mode", 's'},
      {"mode-list", 'l'}, {"log-level", 's'}, {"ipv6", 'b'},       {"tun", 'o'}};
  ConfigPatch patch;
  for (const auto& [key, kind] : kKeys) {
    auto it = j->find(key);
    // Absent and null keys are passed over, but one key of the wrong type rejects the whole body,
    // even if "mode" itself is good.
    if (it == j->end() || it->is_null()) continue;
    const bool ok = (kind == 'i' && it->is_number_integer()) || (kind == 'b' && it->is_boolean()) ||
                    (kind == 's' && it->is_string()) || (kind == 'l' && it->is_array()) ||
                    (kind == 'o' && it->is_object());
    if (!ok) return std::nullopt;
  }
  // After the loop "mode" can only be a string, null or absent. In the last two cases patch.mode
  // stays unset, which tells the caller to leave the mode alone.
  if (auto it = j->find("mode"); it != j->end() && it->is_string()) {
    patch.mode = it->get<std::string>();
  }
  return patch;
}

}  // namespace pelorix::experimental::clashapi
