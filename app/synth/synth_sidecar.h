// The sidecar engine's document: the standard skeleton around one outbound, the documents made
// from a panel's whole configuration, and the finishing steps applied at connect time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/loose.h"

namespace app {

// A sidecar document text read as a JSON object (numbers kept as written); nullopt when the
// text is not exactly one JSON object.
std::optional<Json> parseXrayObject(std::string_view text);

// The local SOCKS inbound with its port placeholder.
Json xraySocksInbound();
// The two standard rules: private addresses direct, everything else to `proxyTag`.
Json simpleXrayRouting(std::string_view proxyTag);

// The skeleton document around a copy of `outbound`; "" when it is absent or not an object.
std::string buildXraySidecarFromXrayOutbound(const Json* outbound);
// The skeleton around the sidecar form of a platform outbound; "" for outbounds the sidecar
// does not carry.
std::string buildXraySidecarFromPelorix(const Json* outbound);
// The document for one proxy outbound of a panel document: the panel's freedom and blackhole
// outbounds and those of its rules that lead to them are kept; "" when the copy fails.
std::string buildXraySidecarForRootOutbound(const Json& panel, const Json& outbound);
// The document for a panel document with balancers: all of its outbounds and its cleaned
// routing; "" when it has no outbounds.
std::string buildXraySidecarFromRoot(const Json& panel);

// Tags that say nothing about the server: "", "proxy", "agentout", "fragment", "dns-out", and
// those starting with "proxy-" or "outbound" (trimmed, any letter case).
bool isGenericXrayTag(std::string_view tag);

// Every "__SOCKS_PORT__", quoted or not, replaced by the decimal port; "" stays "".
std::string normalizeXraySocksPort(std::string_view text, int port);
// Adds a "dns" block when the document has none and a domain strategy to every freedom outbound
// that lacks one. Text that is not a JSON object comes back unchanged.
std::string withXrayDirectDNS(std::string_view text, std::string_view directDns, bool enableIPv6);

// Rule cleaning shared with the panel builders: the rule without site-list and country-list
// entries (except "geoip:private"); nullopt when nothing restricting is left.
std::optional<Json> cleanGeoEntries(const Json& rule);
// True when the rule has no condition and so matches all traffic.
bool isCatchAllRule(const Json& rule);

}  // namespace app
