/*
 * Builds the short texts shown for a server. profileLabel takes the protocol, network and security
 * from the Xray JSON when the profile has some, otherwise from its outbound object, and both ways
 * end in joinLabel. The loose readers turn absent or mistyped values into empty text, which first
 * then replaces with a default, so incomplete profiles still get a label.
 */
#include "app/core/labels.h"

#include "app/core/loose.h"
#include "app/import/xray_outbounds.h"
#include "kit/text/text.h"
#include "kit/text/utf8.h"

namespace app {

namespace {

std::string lower(std::string_view s) { return kit::text::ToLower(s); }

std::string sidecarLabel(const Profile& p, std::string_view text) {
  auto doc = kit::json::ReadStrict(text);
  if (!doc || !doc->is_object()) return joinLabel({p.type, "json"});
  auto proxies = xrayProxyOutbounds(*doc);
  if (proxies.empty()) return joinLabel({p.type, "json"});
  // Only the first proxy outbound is described. The pointer refers into doc, which has to outlive
  // it.
  const Json* ob = proxies.front();
  const Json* stream = asMap(member(ob, "streamSettings"));
  std::string network = lower(first({asString(member(stream, "network")), "tcp"}));
  if (network == "raw") network = "tcp";
  std::string security = lower(first({asString(member(stream, "security")), "none"}));
  std::string protocol = first({asString(member(ob, "protocol")), p.type});
  return joinLabel({protocol, network, security, "json"});
}

std::string platformLabel(const Profile& p) {
  static const Json kEmpty = Json::object();
  const Json* ob = p.outbound && p.outbound->is_object() ? &*p.outbound : &kEmpty;
  std::string type = lower(first({asString(member(ob, "type")), p.type}));
  std::string network = "tcp";
  if (const Json* transport = asMap(member(ob, "transport"))) {
    network = first({asString(member(transport, "type")), "tcp"});
  }
  std::string security = "none";
  if (const Json* tls = asMap(member(ob, "tls"))) {
    security = isTrue(member(tls, "enabled")) ? "tls" : "none";
    // Checked apart from tls.enabled, so an enabled reality block wins even when that flag is
    // absent.
    if (isTrue(member(asMap(member(tls, "reality")), "enabled"))) security = "reality";
  }
  // These overrides come after the transport and tls blocks are read, so they win: a bare
  // hysteria2 outbound gives "hysteria2 | quic | tls". For shadowsocks the cipher method takes the
  // security place.
  if (type == "tuic" || type == "hysteria" || type == "hysteria2") {
    network = "quic";
    security = "tls";
  } else if (type == "wireguard") {
    network = "udp";
    security = "noise";
  } else if (type == "shadowsocks") {
    security = first({asString(member(ob, "method")), "none"});
  }
  return joinLabel({type, network, security});
}

}  // namespace

// Trimming first makes a sidecar of white space count as none.
std::string profileLabel(const Profile& p) {
  std::string_view sidecar = kit::text::TrimSpace(p.xrayJson);
  if (!sidecar.empty()) return sidecarLabel(p, sidecar);
  return platformLabel(p);
}

std::string joinLabel(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    std::string t = lower(kit::text::TrimSpace(part));
    if (t.empty()) continue;
    if (!out.empty()) out += " | ";
    out += t;
  }
  return out;
}

bool isRegional(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Both indicators must be present, four UTF-8 bytes each, so a flag takes the first 8 bytes. A
// lone indicator stays in the name.
std::pair<std::string, std::string> splitFlag(std::string_view name) {
  std::string_view t = kit::text::TrimSpace(name);
  auto r1 = kit::text::DecodeRune(t);
  if (r1.valid && isRegional(r1.rune)) {
    auto r2 = kit::text::DecodeRune(t.substr(r1.size));
    if (r2.valid && isRegional(r2.rune)) {
      const size_t n = r1.size + r2.size;
      return {std::string(t.substr(0, n)), std::string(kit::text::TrimSpace(t.substr(n)))};
    }
  }
  return {std::string(), std::string(t)};
}

// The ellipsis is added beyond n, so a clipped text has n + 1 code points.
std::string clipStr(std::string_view text, size_t n) {
  if (kit::text::CountRunes(text) <= n) return std::string(text);
  return kit::text::ClipRunes(text, n) + "…";
}

}  // namespace app
