#include "app/import/import.h"

#include <algorithm>

#include "app/import/clash_import.h"
#include "app/import/import_text.h"
#include "app/import/outbound_import.h"
#include "app/import/sharelink.h"
#include "app/import/xray_outbounds.h"
#include "app/synth/synth_sidecar.h"
#include "kit/text/text.h"

namespace app {

namespace {

using kit::text::TrimSpace;
constexpr int kMaxDepth = 4;
// Server documents are shallow; deeper nesting is refused before anything walks it.
constexpr int kMaxJSONNesting = 64;

// The deepest nesting of brackets and braces outside strings.
int jsonNesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

kit::Result<Json> readDocument(std::string_view text) {
  if (jsonNesting(text) > kMaxJSONNesting) return kit::Fail("json: nested too deeply");
  return kit::json::Read(text, {.strict = true});
}

void append(std::vector<Profile>& to, std::vector<Profile> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

bool hasXrayBalancers(const Json& root) {
  const Json* b = asSlice(member(asMap(member(&root, "routing")), "balancers"));
  return b && !b->empty();
}

void setName(Profile& p, std::string_view name) {
  if (!name.empty()) p.name = std::string(name);
}

constexpr std::string_view kUncarriedPrefix = "Протокол «";
constexpr std::string_view kUncarriedSuffix = "» не поддерживается этой версией программы";

std::string uncarriedText(std::string_view type) {
  return std::string(kUncarriedPrefix) + std::string(type) + std::string(kUncarriedSuffix);
}

kit::Result<std::vector<Profile>> dispatch(std::string_view text, int depth);

}  // namespace

bool carriedType(std::string_view type) {
  // The outbound types the platform builds; a sidecar document carries the rest it runs.
  static constexpr std::string_view kCarried[] = {"vless",     "vmess",  "trojan",    "shadowsocks",
                                                  "shadowtls", "anytls", "wireguard", "ssh",
                                                  "tor",       "socks",  "http",      "qrvn"};
  const std::string t = kit::text::ToLowerAscii(type);
  for (auto c : kCarried) {
    if (t == c) return true;
  }
  return false;
}

std::optional<kit::Error> uncarriedTypeError(const Profile& p) {
  if (p.qrvn || carriedType(p.type)) return std::nullopt;
  return kit::Error(uncarriedText(p.type));
}

void markUncarried(std::vector<Profile>& profiles) {
  for (auto& p : profiles) {
    if (p.description.empty() && uncarriedTypeError(p)) p.description = uncarriedText(p.type);
  }
}

namespace {

// The "wireguard" endpoint's shape: the tunnel's own addresses under "address" (the outbound's
// are "local_address") or a listen port, or peers given by "address" and "port" (the
// outbound's are "server" and "server_port").
bool wireGuardEndpointShape(const Profile& p) {
  if (p.type != "wireguard" || !p.outbound || !p.outbound->is_object()) return false;
  const Json& ob = *p.outbound;
  if (ob.contains("address") || ob.contains("listen_port")) return true;
  const Json* peers = asSlice(member(&ob, "peers"));
  if (!peers) return false;
  for (const auto& peer : *peers) {
    if (peer.is_object() && (peer.contains("address") || peer.contains("port") ||
                             peer.contains("persistent_keepalive_interval")))
      return true;
  }
  return false;
}

}  // namespace

kit::Result<std::vector<Profile>> parseRawDepth(std::string_view text, int depth) {
  auto r = dispatch(text, depth);
  if (!r || depth != 0) return r;
  const size_t before = r->size();
  std::erase_if(*r, wireGuardEndpointShape);
  if (r->empty() && before != 0) return kit::Fail(std::string(kErrWireGuardEndpoint));
  // A profile the state file could not read back is never stored: it would make the whole
  // file unreadable at the next start.
  kit::Status deepest = kit::Ok();
  std::erase_if(*r, [&](const Profile& p) {
    auto st = CheckProfileDepth(p);
    if (!st) deepest = st;
    return !st;
  });
  if (r->empty() && !deepest) return kit::Fail(deepest.error());
  markUncarried(*r);
  return r;
}

namespace {

kit::Result<std::vector<Profile>> dispatch(std::string_view text, int depth) {
  if (depth > kMaxDepth) return kit::Fail(std::string(kErrUnparsable));
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return kit::Fail(std::string(kErrEmptyBody));
  if (looksLikeHTML(t)) {
    auto links = parseURIList(t);
    if (!links) return kit::Fail(std::string(kErrHTMLPage));
    return links;
  }
  if (t.starts_with('{') || t.starts_with('[')) {
    if (auto r = parseJSONDocument(t); r && !r->empty()) return r;
  }
  if (auto r = parseNDJSON(t); r && !r->empty()) return r;
  if (auto r = parseURIList(t); r && !r->empty()) return r;
  if (auto r = parseClashYAML(t); r && !r->empty()) return r;
  if (looksLikeBase64(t)) {
    auto decoded = decodeMaybeBase64(t);
    if (decoded && *decoded != t) {
      if (auto r = dispatch(*decoded, depth + 1); r && !r->empty()) return r;
    }
  }
  return kit::Fail(std::string(kErrUnparsable));
}

}  // namespace

kit::Result<std::vector<Profile>> parseNDJSON(std::string_view text) {
  std::vector<Profile> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string_view line =
        TrimSpace(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
    if (line.starts_with('{')) {
      if (auto r = parseJSONDocument(line)) append(out, std::move(*r));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (out.empty()) return kit::Fail("ndjson");
  return out;
}

kit::Result<std::vector<Profile>> parseJSONDocument(std::string_view text) {
  KIT_ASSIGN_OR_RETURN(Json doc, readDocument(text));
  auto out = profilesFromJSON(doc, "");
  if (out.empty()) return kit::Fail("в JSON нет узлов");
  return out;
}

std::vector<Profile> profilesFromJSON(const Json& value, std::string_view inheritedName) {
  std::vector<Profile> out;
  if (value.is_array()) {
    for (const auto& e : value) append(out, profilesFromJSON(e, inheritedName));
  } else if (value.is_string()) {
    if (auto p = parseOneURI(TrimSpace(value.get_ref<const std::string&>()))) {
      setName(*p, inheritedName);
      out.push_back(std::move(*p));
    }
  } else if (value.is_object()) {
    out = profilesFromJSONObject(value, inheritedName);
  }
  return out;
}

std::vector<Profile> profilesFromJSONObject(const Json& obj, std::string_view inheritedName) {
  auto out = profilesFromJSONObjectRaw(obj, inheritedName);
  const std::string desc = serverDescription(obj);
  if (!desc.empty()) {
    for (auto& p : out) {
      if (p.description.empty()) p.description = desc;
    }
  }
  return out;
}

std::string serverDescription(const Json& obj) {
  return decodeLabel(first({mapStr(asMap(member(&obj, "meta")), {"serverDescription"}),
                            mapStr(obj, {"serverDescription"})}));
}

std::vector<Profile> profilesFromJSONObjectRaw(const Json& obj, std::string_view inheritedName) {
  const std::string label = decodeLabel(mapStr(obj, {"remarks", "remark", "name", "title"}));
  const std::string name = first({label, inheritedName});
  if (obj.contains("subscription")) return profilesFromJSON(obj["subscription"], name);

  for (std::string_view key : {"uri", "link", "shareUrl", "share_url", "config"}) {
    const std::string v(TrimSpace(mapStr(obj, {key})));
    if (v.empty()) continue;
    if (v.find("://") != std::string::npos && !v.starts_with("https://") &&
        !v.starts_with("http://")) {
      if (auto p = parseOneURI(v)) {
        setName(*p, name);
        return {std::move(*p)};
      }
    }
    if (v.starts_with('{') || v.starts_with('[')) {
      auto out = profilesFromJSON(mustJSON(v), name);
      if (!out.empty()) return out;
    }
  }

  if (obj.contains("outbounds")) {
    if (looksLikeXrayRoot(obj)) {
      auto out = profilesFromXrayRoot(obj, name);
      if (!out.empty()) return out;
    }
    if (auto out = profilesFromOutbounds(obj["outbounds"], name)) {
      attachSynthesizedXray(*out);
      return std::move(*out);
    }
  }

  if (obj.contains("outbound")) {
    const Json& ob = obj["outbound"];
    Json root = {{"outbounds", ob.is_array() ? ob : Json::array({ob})}};
    if (looksLikeXrayRoot(root) || (ob.is_object() && !mapStr(ob, {"protocol"}).empty())) {
      auto out = profilesFromXrayRoot(root, name);
      if (!out.empty()) return out;
    }
    if (auto out = profilesFromOutbounds(root["outbounds"], name)) {
      attachSynthesizedXray(*out);
      return std::move(*out);
    }
  }

  auto p = outboundToProfileEx(obj, name);
  if (!p) return {};
  if (TrimSpace(p->xrayJson).empty()) p->xrayJson = buildXraySidecarFromPelorix(&*p->outbound);
  return {std::move(*p)};
}

bool looksLikeXrayRoot(const Json& obj) {
  const Json* obs = asSlice(member(&obj, "outbounds"));
  if (!obs) return false;
  for (const auto& ob : *obs) {
    if (ob.is_object() && !mapStr(ob, {"protocol"}).empty()) return true;
  }
  return false;
}

std::vector<Profile> profilesFromXrayRoot(const Json& rootIn, std::string_view name) {
  Json root = sanitizeImportedSidecar(rootIn);
  if (root.is_object()) root.erase("qrvn");
  const auto proxies = xrayProxyOutbounds(root);
  if (proxies.empty()) return {};
  if (hasXrayBalancers(root)) {
    auto p = outboundToProfileEx(*proxies.front(), name);
    if (!p) return {};
    setName(*p, name);
    p->xrayJson = buildXraySidecarFromRoot(root);
    return {std::move(*p)};
  }
  std::vector<Profile> out;
  for (const Json* ob : proxies) {
    auto p = outboundToProfileEx(*ob, name);
    if (!p) continue;
    if (!name.empty() && isGenericXrayTag(mapStr(*ob, {"tag"}))) p->name = std::string(name);
    p->xrayJson = buildXraySidecarForRootOutbound(root, *ob);
    p->description = serverDescription(*ob);
    out.push_back(std::move(*p));
  }
  return out;
}

kit::Result<std::vector<Profile>> profilesFromOutbounds(const Json& value, std::string_view name) {
  std::vector<const Json*> elems;
  if (value.is_array()) {
    for (const auto& e : value) elems.push_back(&e);
  } else if (value.is_object()) {
    elems.push_back(&value);
  } else {
    return kit::Fail("outbounds");
  }
  std::vector<Profile> out;
  for (const Json* e : elems) {
    if (!e->is_object()) continue;
    if (auto p = outboundToProfileEx(*e, name)) out.push_back(std::move(*p));
  }
  if (out.empty()) return kit::Fail("no proxy outbounds");
  return out;
}

void attachSynthesizedXray(std::vector<Profile>& profiles) {
  for (auto& p : profiles) {
    if (TrimSpace(p.xrayJson).empty()) {
      p.xrayJson = buildXraySidecarFromPelorix(p.outbound ? &*p.outbound : nullptr);
    }
  }
}

Json mustJSON(std::string_view text) {
  auto v = readDocument(text);
  return v ? std::move(*v) : Json();
}

}  // namespace app
