/*
 * Turns a subscription link and a panel address into ready-made "qrvn" profiles. withQrvn is the
 * entry point: it calls fetchQrvnHosts, which derives the subscription identifier, validates the
 * address, sends the request and passes the body to decodeQrvnHosts, where each host gets a
 * sidecar document from qrvnXrayJSON. The result, or the earlier hosts if the fetch failed, goes
 * to placeQrvn. Address checks come before any request, the first one as well as each redirect,
 * because the requests carry device data and the reply carries credentials.
 */
#include "app/account/qrvn_panel.h"

#include <array>

#include "app/account/qrvn_placement.h"
#include "app/core/app.h"
#include "app/core/device.h"
#include "app/core/loose.h"
#include "app/synth/synth_sidecar.h"
#include "kit/text/text.h"
#include "qrvn/v3/available.h"

namespace app {

namespace {

using kit::text::TrimSpace;

// The last path segments that name a subscription format rather than the subscription.
bool isFormatSuffix(std::string_view segment) {
  // Entries must be lower case, since the segment is lowered before the comparison; the array size
  // has to grow with the list.
  static constexpr std::array<std::string_view, 13> kSuffixes = {
      "json",    "v2ray-json",     "xray-json", "v2ray", "clash", "mihomo", "stash",
      "pelorix", "pelorix-legacy", "outline",   "happ",  "plain", "base64"};
  const std::string lower = kit::text::ToLowerAscii(segment);
  for (auto s : kSuffixes) {
    if (lower == s) return true;
  }
  return false;
}

// A member of a panel object: the exact key, else one equal to it without regard to case.
const Json* panelField(const Json* obj, std::string_view key) {
  // Null or a non-object gives null, so callers can pass on the result of an earlier lookup
  // unchecked. The returned pointer refers into `obj` and lasts only as long as it does.
  if (!obj || !obj->is_object()) return nullptr;
  // The exact key wins whatever the order: for {"Port":1,"port":2} a lookup of "port" gives 2.
  if (auto it = obj->find(key); it != obj->end()) return &*it;
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    if (kit::text::EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// A value of another type reads as "", the same as a missing one, so callers need one check for
// both.
std::string panelText(const Json* obj, std::string_view key) {
  const Json* v = panelField(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t panelNumber(const Json* obj, std::string_view key) {
  return asInt(panelField(obj, key), 0);
}

bool isLoopbackName(std::string_view host) {
  const std::string lower = kit::text::ToLowerAscii(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

}  // namespace

bool isQrvnTransport(std::string_view name) {
  return name == "QRVN-V1" || name == "QRVN-V2" || name == "QRVN-V2-QUIC" || name == "QRVN-V3";
}

// For a path "/sub/AbC123/clash" the segments are "sub", "AbC123" and "clash"; the last names a
// format, so "AbC123" is returned with its case kept.
std::string qrvnShortUUID(std::string_view subscriptionURL) {
  auto u = kit::url::Parse(subscriptionURL);
  if (!u) return {};
  // The segments are views into u->path, so they must not outlive `u`; the returns copy them.
  std::vector<std::string_view> segments;
  std::string_view path = u->path;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    // Skips the empty pieces that leading, doubled and trailing slashes produce, so "/a/" yields
    // just "a".
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (segments.empty()) return {};
  // A format name needs a segment before it; a path of only "/clash" takes "clash" itself as the
  // identifier.
  if (segments.size() >= 2 && isFormatSuffix(segments.back())) {
    return std::string(segments[segments.size() - 2]);
  }
  return std::string(segments.back());
}

kit::Status validateQrvnPanelURL(const kit::url::URL* u) {
  // A null `u` stands for an address that did not parse, which lets callers pass a failed parse
  // straight in.
  if (!u || u->Hostname().empty() || u->user || !u->opaque.empty() || !u->fragment.empty()) {
    return kit::Fail(std::string(kErrQrvnInvalidPanel));
  }
  if (u->scheme == "https") return kit::Ok();
  if (u->scheme == "http" && isLoopbackName(u->Hostname())) return kit::Ok();
  return kit::Fail(std::string(kErrQrvnNeedsHTTPS));
}

kit::Status qrvnCheckRedirect(const std::string& next, const std::vector<std::string>& via) {
  // `via` holds the requests already made, so the tenth is the last one sent and an eleventh is
  // refused.
  if (via.size() >= 10) return kit::Fail(std::string(kErrQrvnTooManyRedirects));
  auto u = kit::url::Parse(next);
  // A failed parse becomes null and is rejected here, which is what makes reading u->scheme below
  // valid.
  if (auto st = validateQrvnPanelURL(u ? &*u : nullptr); !st) return st;
  if (u->scheme == "https") return kit::Ok();
  // Looks at the whole chain and not just the previous hop, so one https request anywhere in it
  // rules out plain http from then on.
  for (const auto& earlier : via) {
    auto e = kit::url::Parse(earlier);
    if (e && e->scheme == "https") return kit::Fail(std::string(kErrQrvnDowngrade));
  }
  return kit::Ok();
}

bool qrvnV3Available() { return qrvn::v3::Available(); }

std::string qrvnCapabilities() {
  std::string caps = "QRVN-V1,QRVN-V2,QRVN-V2-QUIC";
  if (qrvnV3Available()) caps += ",QRVN-V3";
  return caps;
}

kit::Result<std::vector<Profile>> decodeQrvnHosts(std::string_view body) {
  // The cut is at 1,048,576 bytes. A longer reply is not refused by size; it loses its end and so
  // normally fails as broken JSON in the next step.
  if (body.size() > kMaxPanelReply) body = body.substr(0, kMaxPanelReply);
  KIT_ASSIGN_OR_RETURN(Json reply, kit::json::Read(body));
  // A null reply passes as an object without fields, since panelField finds nothing in it.
  if (!reply.is_object() && !reply.is_null()) {
    return kit::Fail("json: cannot decode the panel reply: not an object");
  }
  if (panelNumber(&reply, "version") != 1) return kit::Fail(std::string(kErrQrvnUnknownFormat));
  const Json* device = asMap(panelField(&reply, "device"));
  const std::string vless = panelText(&reply, "vless");
  std::vector<Profile> out;
  // An empty list is a success, not an error: withQrvn then adds no hosts and does not fall back
  // to the previous ones.
  if (!device || vless.empty()) return out;
  const Json* hosts = asSlice(panelField(&reply, "hosts"));
  if (!hosts) return out;
  const std::string label = first({panelText(&reply, "label")});
  for (const auto& host : *hosts) {
    if (!host.is_object()) continue;
    const std::string address = panelText(&host, "address");
    const std::string serverKey = panelText(&host, "serverKey");
    if (address.empty() || serverKey.empty()) continue;
    const Json* t = panelField(&host, "transport");
    // A missing or null transport means "QRVN-V1". One that is not a string reads as "" and the
    // host is skipped by the next check.
    const std::string transport = !t || t->is_null() ? "QRVN-V1" : panelText(&host, "transport");
    if (!isQrvnTransport(transport)) continue;
    // Used when the host has no description of its own; without a label it becomes, for example,
    // "QRVN-V1 | secure".
    const std::string fallback = label.empty() ? transport + " | secure" : label;
    QrvnParams params;
    params.transport = transport;
    params.hostId = panelText(&host, "id");
    params.handshakeHost = panelText(&host, "handshakeHost");
    params.serverKey = serverKey;
    params.protocol = panelNumber(&host, "protocol");
    params.username = panelText(device, "username");
    params.deviceId = panelText(device, "id");
    params.deviceSecret = panelText(device, "secret");
    params.vless = vless;
    params.after = panelText(&host, "after");
    params.afterIndex = panelNumber(&host, "afterIndex");
    Profile p;
    p.id = newID();
    p.name = panelText(&host, "name");
    p.type = "qrvn";
    p.server = address;
    p.port = panelNumber(&host, "port");
    p.description = first({panelText(&host, "description"), fallback});
    // qrvnXrayJSON reads the server and port from `p` and the rest from `params`, so both must be
    // filled before this call and `params` may be moved only after it.
    p.xrayJson = qrvnXrayJSON(p, params);
    p.qrvn = std::move(params);
    out.push_back(std::move(p));
  }
  return out;
}

// Builds the document in two parts: an ordinary VLESS outbound to this machine, and a "qrvn" entry
// with the real server, key and device credentials.
std::string qrvnXrayJSON(const Profile& profile, const QrvnParams& params) {
  const std::string transport = params.transport.empty() ? "QRVN-V1" : params.transport;
  if (!isQrvnTransport(transport)) return {};
  Json user = {{"id", params.vless}, {"encryption", "none"}};
  Json vnext = {{"address", "127.0.0.1"},
                {"port", "__QRVN_PORT_qrvn__"},
                {"users", Json::array({std::move(user)})}};
  Json outbound = {{"tag", "proxy"},
                   {"protocol", "vless"},
                   {"settings", {{"vnext", Json::array({std::move(vnext)})}}},
                   {"streamSettings", {{"network", "raw"}, {"security", "none"}}},
                   {"mux", {{"enabled", false}}}};
  // The builder returns text, so it is parsed again to add the top-level "qrvn" list before the
  // final write.
  auto doc = parseXrayObject(buildXraySidecarFromXrayOutbound(&outbound));
  if (!doc) return {};
  Json spec = {{"transport", transport},       {"tag", "qrvn"},
               {"server", profile.server},     {"port", profile.port},
               {"host", params.handshakeHost}, {"protocol", params.protocol},
               {"username", params.username},  {"serverKey", params.serverKey},
               {"deviceId", params.deviceId},  {"deviceSecret", params.deviceSecret}};
  (*doc)["qrvn"] = Json::array({std::move(spec)});
  return kit::json::Write(*doc);
}

kit::Result<std::vector<Profile>> fetchQrvnHosts(std::string_view panel,
                                                 const std::string& subscriptionURL,
                                                 const std::string& hwid,
                                                 HTTPTransportPtr transport) {
  const std::string id = qrvnShortUUID(subscriptionURL);
  if (id.empty()) return kit::Fail(std::string(kErrQrvnNoSubID));
  std::string base(panel);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Escaping keeps the identifier a single path segment whatever characters it holds.
  const std::string target = base + "/api/client/sub/" + kit::url::PathEscape(id);
  KIT_ASSIGN_OR_RETURN(kit::url::URL u, kit::url::Parse(target));
  // Must stay ahead of the request: the headers below carry the hardware identifier and device
  // details.
  if (auto st = validateQrvnPanelURL(&u); !st) return kit::Fail(st.error());
  const Device& d = currentDevice();
  kit::http::Request req;
  req.method = "GET";
  req.url = target;
  req.header.Set("User-Agent", "Quorvanta/" + std::string(kVersion));
  req.header.Set("Accept", "application/json");
  req.header.Set("x-qrvn-transports", qrvnCapabilities());
  req.header.Set("x-hwid", hwid);
  req.header.Set("x-device-os", d.OS);
  req.header.Set("x-device-model", d.Name);
  HTTPClient client{transport ? std::move(transport) : defaultTransport(),
                    std::chrono::seconds(30)};
  // Runs for each redirect before it is followed, so a refused target never receives a request.
  client.checkRedirect = [](const kit::http::Request& next, const std::vector<std::string>& via) {
    return qrvnCheckRedirect(next.url, via);
  };
  KIT_ASSIGN_OR_RETURN(auto res, client.Do(kit::async::Context::Background(), std::move(req)));
  // Any status but 200 is an error, other success codes included, and withQrvn then keeps the
  // previous hosts.
  if (res.status != 200) return kit::Fail(kit::Errorf("QRVN: панель ответила HTTP {}", res.status));
  return decodeQrvnHosts(res.body);
}

// Never reports an error to the caller: a panel failure costs only the refresh, and the ordinary
// profiles are returned either way.
std::vector<Profile> withQrvn(std::vector<Profile> profiles, std::string_view panelIn,
                              const std::string& subscriptionURL, const std::string& hwid,
                              const std::vector<Profile>& previous, HTTPTransportPtr transport,
                              const std::function<void(std::string_view)>& log) {
  const std::string_view panel = TrimSpace(panelIn);
  // The scheme is compared in lower case only; anything else, an empty address included, skips the
  // panel without a log line.
  if (!panel.starts_with("https://") && !panel.starts_with("http://")) return profiles;
  std::vector<Profile> hosts;
  auto fetched = fetchQrvnHosts(panel, subscriptionURL, hwid, std::move(transport));
  if (fetched) {
    hosts = std::move(*fetched);
  } else {
    if (log) {
      // The target URL contains the subscription identifier, so the text is passed through
      // redactURLsIn before it reaches the log.
      log(redactURLsIn("QRVN panel unavailable, keeping previous hosts: " +
                       fetched.error().Message()));
    }
    // The old hosts are copied with their parameters, because placeQrvn needs "after" and
    // "afterIndex" to find their places in the new list.
    for (const auto& p : previous) {
      if (p.type == "qrvn" && p.qrvn) hosts.push_back(p);
    }
  }
  return placeQrvn(std::move(profiles), std::move(hosts));
}

}  // namespace app
