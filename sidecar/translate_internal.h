// Pieces the translation of a sidecar document shares between its files: loose readers of the
// document's members and the outbound translation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"
#include "kit/json/json.h"

namespace sidecar::internal {

using Json = kit::json::Json;

// "sidecar: " and `what`.
kit::Error Refuse(const std::string& what);
std::string Quote(std::string_view s);

// The member `key` (exact, else ignoring letter case), or null; null for a non-object.
const Json* Get(const Json* obj, std::string_view key);
// A text member (numbers and booleans in their text form); empty when absent.
std::string Str(const Json* obj, std::string_view key);
bool Bool(const Json* obj, std::string_view key);
// A list of texts: a JSON list, one string split at commas, or one number.
std::vector<std::string> Texts(const Json* v);
std::optional<int64_t> ParseInt(std::string_view s);
// A port given as a number or a decimal text.
kit::Result<uint16_t> Port(const Json* v, const std::string& where, bool allow_zero);
bool IsLoopback(const std::string& listen);
// The platform's domain strategy for the document's ("UseIPv4" gives "ipv4_only"); "" as is.
std::string Strategy(std::string_view xray);

struct Outbound {
  std::string tag;
  std::string protocol;  // lower case
  const Json* raw = nullptr;
};

// What the document's outbounds are known by, so that rules and balancers can check names.
struct Names {
  std::vector<Outbound> outbounds;
  std::set<std::string> tags;
  std::set<std::string> balancers;
  std::map<std::string, bool> freedom_fragment;  // freedom tags, and whether they fragment
};

// One outbound of the document as a platform outbound; `dns_server` resolves for freedom
// outbounds with a domain strategy. Outbounds it dials through (a transport's disguise) are
// added to `helpers`.
kit::Result<Json> TranslateOutbound(const Outbound& ob, const Names& names,
                                    const std::string& dns_server, std::vector<Json>& helpers);

}  // namespace sidecar::internal
