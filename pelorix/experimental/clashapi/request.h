// Decoding of control API requests, apart from any socket: which route a method and path reach,
// the cross-origin and secret checks, and the query and body values the handlers read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"
#include "kit/url/url.h"

namespace pelorix::experimental::clashapi {

enum class Route {
  kNotFound,          // 404 with the router's plain text
  kMethodNotAllowed,  // 405
  kHello,
  kLogs,
  kTraffic,
  kVersion,
  kGetConfigs,
  kPutConfigs,
  kPatchConfigs,
  kGetProxies,
  kGetProxy,
  kGetProxyDelay,
  kUpdateProxy,
  kGetRules,
  kGetConnections,
  kCloseAllConnections,
  kCloseConnection,
  kGetProviders,
  kProviderByName,  // always 404 "Resource not found"
  kGetRuleProviders,
  kRuleProviderByName,
  kTestScript,
  kPatchScript,
  kTracing,
  kFlushFakeIP,
  kQueryDNS,
  kMemory,
  kGetGroups,
  kGetGroup,
  kGetGroupDelay,
  kUpgradeUI,
  kUIRedirect,  // GET /ui
  kUIFile,      // /ui/...
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  // Header names in lower case; the last value wins.
  std::map<std::string, std::string> header;
  std::string body;

  std::string Header(const std::string& lower_name) const;
  // "Upgrade" is exactly "websocket".
  bool IsWebSocket() const;
};

struct Matched {
  Route route = Route::kNotFound;
  std::string name;  // {name}, percent-decoded (left as received when malformed); {id}
  std::string rest;  // the part below /ui/
  kit::url::Values query;
  // No secret is asked (the dashboard files).
  bool open = false;
};

// `has_ui`: the dashboard routes exist.
Matched MatchRoute(std::string_view method, std::string_view target, bool has_ui);

struct AccessPolicy {
  std::string secret;
  std::vector<std::string> allowed_origins;  // exact, "*", or one "*" inside; case ignored
  bool allow_private_network = false;
};

enum class OriginCheck { kSameOrNone, kAllowed, kRefused };
// A request without Origin, or from the server's own origin (the dashboard it serves), is the
// same-origin case; others must be listed.
OriginCheck CheckOrigin(const Request& req, const AccessPolicy& policy);

// The secret rule: a WebSocket upgrade may carry it as the "token" query value; otherwise
// "Authorization: Bearer <secret>". Compared in constant time.
bool Authorized(const Request& req, const kit::url::Values& query, const std::string& secret);

// Decimal integers within a range; none when malformed or out of range.
std::optional<int64_t> ParseInteger(std::string_view text, int64_t min, int64_t max);

// Bodies: one JSON value, unknown keys ignored; none when it does not decode.
std::optional<std::string> DecodeUpdateProxy(std::string_view body);
struct ConfigPatch {
  std::optional<std::string> mode;
};
std::optional<ConfigPatch> DecodeConfigPatch(std::string_view body);

}  // namespace pelorix::experimental::clashapi
