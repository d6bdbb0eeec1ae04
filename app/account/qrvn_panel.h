// The own-protocol panel client: asks the panel a subscription names (its "qrvn-panel" header)
// for this device's own-protocol hosts, turns them into "qrvn" profiles with complete sidecar
// documents, and places them among the subscription's ordinary profiles. The panel's address
// comes from the subscription; only https (or plain http on loopback) is spoken to it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/http_transport.h"
#include "app/state/state.h"
#include "kit/base/error.h"
#include "kit/url/url.h"

namespace app {

inline constexpr std::string_view kErrQrvnNoSubID = "QRVN: не удалось определить ID подписки";
inline constexpr std::string_view kErrQrvnInvalidPanel = "QRVN: invalid panel URL";
inline constexpr std::string_view kErrQrvnNeedsHTTPS =
    "QRVN: credential issuance requires HTTPS (HTTP is allowed only on loopback)";
inline constexpr std::string_view kErrQrvnTooManyRedirects = "QRVN: too many redirects";
inline constexpr std::string_view kErrQrvnDowngrade = "QRVN: HTTPS redirect downgrade rejected";
inline constexpr std::string_view kErrQrvnUnknownFormat = "QRVN: неизвестный формат ответа панели";

// The longest panel reply read; the rest is cut away.
inline constexpr size_t kMaxPanelReply = 1 << 20;

// "QRVN-V1", "QRVN-V2", "QRVN-V2-QUIC", "QRVN-V3", exactly.
bool isQrvnTransport(std::string_view name);

// The subscription's identifier: the last path segment, or the one before it when the last
// names a format ("clash", "json", ...); "" when the path has none.
std::string qrvnShortUUID(std::string_view subscriptionURL);

// https, or plain http to "localhost", "127.0.0.1" or "::1"; never user information, an opaque
// part or a fragment.
kit::Status validateQrvnPanelURL(const kit::url::URL* u);
// The redirect policy: at most 10 requests, every one a valid panel URL, never from https
// back to http.
kit::Status qrvnCheckRedirect(const std::string& next, const std::vector<std::string>& via);

// Whether this computer can open the ICMP socket the V3 transport runs over: a raw ICMP socket,
// so as root or with CAP_NET_RAW. Asked anew every time.
bool qrvnV3Available();
// The transports offered to the panel.
std::string qrvnCapabilities();

// The hosts of a panel reply as profiles (with fresh identifiers): the JSON decoder's error,
// kErrQrvnUnknownFormat for a version other than 1; no profiles without a device or a VLESS
// identifier; hosts without address or key, or with an unknown transport, left out.
kit::Result<std::vector<Profile>> decodeQrvnHosts(std::string_view body);

// The sidecar document that starts a QRVN runtime for `profile` and reaches it over a local
// VLESS hop, with its top-level "qrvn" list of one entry; "" for an unknown transport.
std::string qrvnXrayJSON(const Profile& profile, const QrvnParams& params);

// GET <panel>/api/client/sub/<id> with the device headers, within 30 s, through `transport`
// (null: the default one).
kit::Result<std::vector<Profile>> fetchQrvnHosts(std::string_view panel,
                                                 const std::string& subscriptionURL,
                                                 const std::string& hwid,
                                                 HTTPTransportPtr transport);

// `profiles` with the panel's hosts placed among them. When the panel fails, one line goes to
// `log` and the own-protocol profiles of `previous` stand in for the new ones. A panel address
// that is not an http(s) URL: `profiles` unchanged.
std::vector<Profile> withQrvn(std::vector<Profile> profiles, std::string_view panel,
                              const std::string& subscriptionURL, const std::string& hwid,
                              const std::vector<Profile>& previous, HTTPTransportPtr transport,
                              const std::function<void(std::string_view)>& log);

}  // namespace app
