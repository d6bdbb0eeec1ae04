// Reading a sidecar document: the comment rules of its format, the expansion of the private
// address list, and the memory-limit entry of "env".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/error.h"
#include "kit/json/json.h"

namespace sidecar {

using Json = kit::json::Json;

// The networks "geoip:private" stands for, in this order.
extern const std::array<const char*, 9> kPrivateNetworks;

// The member of "env" that asks for a process memory limit.
inline constexpr const char* kMemoryLimitMember = "GOMEMLIMIT";

// The text without a leading UTF-8 byte-order mark and without comments ("#" and "//" to the
// end of the line, "/*" to "*/", outside quoted strings; line breaks kept).
std::string StripComments(std::string_view text);

// The document as a JSON object: byte-order mark and comments removed, the first complete value
// read (whatever follows it is ignored). Fails when that value is no object.
kit::Result<Json> Parse(std::string_view text);

// Replaces every "geoip:private" entry under the IP rule members ("ip", "source", "sourceIP" and
// the rest, any letter case, at any depth) by the nine private networks ("!"-prefixed for an odd
// count of leading "!"). The result is compact with sorted member names and numbers kept as
// written. A blank text comes back unchanged; one that is no JSON object fails (the caller
// keeps its input).
kit::Result<std::string> ExpandGeoPrivate(std::string_view text);

// The byte count "env"."GOMEMLIMIT" asks for (a JSON number truncated, or a decimal text), or 0
// when the document (standard JSON) has none, or it is not a positive count.
int64_t MemoryLimit(std::string_view text);

// Where a document sends the traffic of its local inbounds when nothing more specific matches:
// the tag of the routing's first balancer, else that of the first outbound that leads to a
// server (any protocol but "freedom", "blackhole", "dns" and "loopback"). Empty when there is
// neither, or that outbound has no tag.
std::string ProxyTarget(const Json& document);

// The position in "outbounds" of the first outbound that leads to a server, as ProxyTarget
// counts them; none when there is none.
std::optional<size_t> FirstProxyOutbound(const Json& document);

}  // namespace sidecar
