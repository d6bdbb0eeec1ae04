/*
 * Turns imported text of unknown format into profiles. parseRawDepth is the outer step: it calls
 * dispatch, which tries JSON, JSON objects on separate lines, share links and the Clash form in
 * that order, then unwraps Base64 and starts again on the result. JSON values are walked
 * recursively, since an object may hold links, further documents or outbounds in Xray's or another
 * form. The readers pass up an Imported with the profiles and a count of server entries they could
 * not use; at depth 0 the profiles are then filtered and marked.
 */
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
// Limits the layers of Base64 that dispatch unwraps: text encoded four times is still read, at
// depth 4, and a fifth layer is refused.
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
        // Passes over the escaped character, so that \" does not end the string and brackets after
        // it stay uncounted.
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
  // Measured on the raw text, before the parser runs: 64 levels pass, 65 do not. This also bounds
  // the recursion of profilesFromJSON over the parsed document.
  if (jsonNesting(text) > kMaxJSONNesting) return kit::Fail("json: nested too deeply");
  return kit::json::Read(text, {.strict = true});
}

// The object's "type" or "protocol" names a proxy (not a direct, block, DNS or group outbound):
// an entry that should have made a profile.
bool namesProxy(const Json& obj) {
  for (const char* key : {"type", "protocol"}) {
    if (!skipOutboundKind(kit::text::ToLowerAscii(mapStr(obj, {key})))) return true;
  }
  return false;
}

bool hasXrayBalancers(const Json& root) {
  // An empty list counts as no balancers.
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

// Declared ahead because parseRawDepth calls it before its definition. The unnamed namespaces of
// one source file are the same namespace, so both places mean one function.
kit::Result<Imported> dispatch(std::string_view text, int depth);

}  // namespace

// Keeps the order in which profiles were read and adds up the skipped counts, so both sides must
// come from different entries.
void Imported::append(Imported&& more) {
  profiles.insert(profiles.end(), std::make_move_iterator(more.profiles.begin()),
                  std::make_move_iterator(more.profiles.end()));
  skipped += more.skipped;
}

bool carriedType(std::string_view type) {
  // The outbound types the platform builds; a sidecar document carries the rest it runs.
  static constexpr std::string_view kCarried[] = {"vless",     "vmess",  "trojan",    "shadowsocks",
                                                  "shadowtls", "anytls", "wireguard", "ssh",
                                                  "tor",       "socks",  "http",      "qrvn"};
  // The table is in lower case, so "VLESS" matches; "tuic" is not listed and does not.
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
    // A description that is already there, such as one sent by the server, takes precedence over
    // the notice, and a second call changes nothing.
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
    // One peer of this shape is enough, and a keepalive interval counts as a sign as well.
    if (peer.is_object() && (peer.contains("address") || peer.contains("port") ||
                             peer.contains("persistent_keepalive_interval")))
      return true;
  }
  return false;
}

}  // namespace

kit::Result<Imported> parseRawDepth(std::string_view text, int depth) {
  auto r = dispatch(text, depth);
  // Results for other depths go back as they are. For decoded Base64 dispatch calls itself and not
  // this function, so the steps below run once, on the complete list.
  if (!r || depth != 0) return r;
  std::vector<Profile>& profiles = r->profiles;
  const size_t endpoints = std::erase_if(profiles, wireGuardEndpointShape);
  // The special message is for the case where removing endpoints leaves nothing; otherwise they
  // are added to the skipped count below.
  if (profiles.empty() && endpoints != 0) return kit::Fail(std::string(kErrWireGuardEndpoint));
  // A profile the state file could not read back is never stored: it would make the whole
  // file unreadable at the next start.
  kit::Status deepest = kit::Ok();
  const size_t tooDeep = std::erase_if(profiles, [&](const Profile& p) {
    auto st = CheckProfileDepth(p);
    if (!st) deepest = st;
    return !st;
  });
  // When the depth check has removed the last profile, the error of the last one refused is
  // returned instead of a bare count.
  if (profiles.empty() && !deepest) return kit::Fail(deepest.error());
  // Adds to what the readers skipped: 1 from them, 1 endpoint and 1 profile nested too deeply give
  // 3.
  r->skipped += static_cast<int>(endpoints + tooDeep);
  // Reached when the readers found nothing but entries they had to skip, as the two cases above
  // have already returned.
  if (profiles.empty()) {
    return kit::Fail(std::string(kErrAllSkipped) + std::to_string(r->skipped));
  }
  markUncarried(profiles);
  return r;
}

namespace {

// The first reading that gives a profile wins. When none does, the first that found server
// entries it had to skip is the result, so that their number reaches the user.
kit::Result<Imported> dispatch(std::string_view text, int depth) {
  if (depth > kMaxDepth) return kit::Fail(std::string(kErrUnparsable));
  // The byte order mark has to go first, or the tests for a leading brace or bracket below would
  // miss.
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return kit::Fail(std::string(kErrEmptyBody));
  // A web page is searched for share links and nothing else; without any, the error says that it
  // was a page.
  if (looksLikeHTML(t)) {
    auto links = parseURIList(t);
    if (!links) return kit::Fail(std::string(kErrHTMLPage));
    return links;
  }
  std::optional<Imported> skippedOnly;
  // When r holds only skipped entries its content may be moved away, so r must not be used after a
  // false result.
  auto wins = [&](kit::Result<Imported>& r) {
    if (!r) return false;
    if (!r->profiles.empty()) return true;
    if (r->skipped > 0 && !skippedOnly) skippedOnly = std::move(*r);
    return false;
  };
  // A failure here is not final: several objects on separate lines also begin with a brace, and
  // parseNDJSON reads those.
  if (t.starts_with('{') || t.starts_with('[')) {
    if (auto r = parseJSONDocument(t); wins(r)) return r;
  }
  if (auto r = parseNDJSON(t); wins(r)) return r;
  if (auto r = parseURIList(t); wins(r)) return r;
  if (auto r = parseClashYAML(t); wins(r)) return r;
  if (looksLikeBase64(t)) {
    auto decoded = decodeMaybeBase64(t);
    // Decoding that returns the same text would only repeat the readings above.
    if (decoded && *decoded != t) {
      // An error from the decoded text is dropped, and the caller gets the general message at the
      // end.
      if (auto r = dispatch(*decoded, depth + 1); wins(r)) return r;
    }
  }
  if (skippedOnly) return std::move(*skippedOnly);
  return kit::Fail(std::string(kErrUnparsable));
}

}  // namespace

kit::Result<Imported> parseNDJSON(std::string_view text) {
  Imported out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string_view line =
        TrimSpace(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
    if (line.starts_with('{')) {
      // A line that does not parse or gives nothing is passed over without being counted.
      if (auto r = parseJSONDocument(line)) out.append(std::move(*r));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (out.empty()) return kit::Fail("ndjson");
  return out;
}

kit::Result<Imported> parseJSONDocument(std::string_view text) {
  KIT_ASSIGN_OR_RETURN(Json doc, readDocument(text));
  auto out = profilesFromJSON(doc, "");
  if (out.empty()) return kit::Fail("в JSON нет узлов");
  return out;
}

Imported profilesFromJSON(const Json& value, std::string_view inheritedName) {
  Imported out;
  if (value.is_array()) {
    for (const auto& e : value) out.append(profilesFromJSON(e, inheritedName));
  } else if (value.is_string()) {
    const std::string_view link = TrimSpace(value.get_ref<const std::string&>());
    if (auto p = parseOneURI(link)) {
      // A name from the surrounding object replaces the one the link carries; an empty one leaves
      // it alone.
      setName(*p, inheritedName);
      out.profiles.push_back(std::move(*p));
    } else if (looksLikeServerLink(link)) {
      ++out.skipped;
    }
  } else if (value.is_object()) {
    out = profilesFromJSONObject(value, inheritedName);
  }
  return out;
}

Imported profilesFromJSONObject(const Json& obj, std::string_view inheritedName) {
  auto out = profilesFromJSONObjectRaw(obj, inheritedName);
  const std::string desc = serverDescription(obj);
  if (!desc.empty()) {
    for (auto& p : out.profiles) {
      // A description set closer to the server wins, such as the one profilesFromXrayRoot takes
      // from a single outbound.
      if (p.description.empty()) p.description = desc;
    }
  }
  return out;
}

std::string serverDescription(const Json& obj) {
  return decodeLabel(first({mapStr(asMap(member(&obj, "meta")), {"serverDescription"}),
                            mapStr(obj, {"serverDescription"})}));
}

// The readings of one object are tried in turn; the first that gives a profile wins. When none
// does, the server entries the readings skipped are counted once: several readings of the same
// entries give their largest count, not their sum.
Imported profilesFromJSONObjectRaw(const Json& obj, std::string_view inheritedName) {
  // The object's own label goes before the name handed down from outside, and the result is handed
  // on to the readings below.
  const std::string label = decodeLabel(mapStr(obj, {"remarks", "remark", "name", "title"}));
  const std::string name = first({label, inheritedName});
  // With this key present, nothing else in the object is read for servers.
  if (obj.contains("subscription")) return profilesFromJSON(obj["subscription"], name);

  int skipped = 0;
  // If both readings of "outbounds" fail on the same two entries, the count stays 2 instead of
  // reaching 4.
  auto note = [&skipped](const Imported& tried) { skipped = std::max(skipped, tried.skipped); };
  for (std::string_view key : {"uri", "link", "shareUrl", "share_url", "config"}) {
    const std::string v(TrimSpace(mapStr(obj, {key})));
    if (v.empty()) continue;
    if (v.find("://") != std::string::npos && !v.starts_with("https://") &&
        !v.starts_with("http://")) {
      if (auto p = parseOneURI(v)) {
        setName(*p, name);
        return {.profiles = {std::move(*p)}};
      }
      if (looksLikeServerLink(v)) skipped = std::max(skipped, 1);
    }
    if (v.starts_with('{') || v.starts_with('[')) {
      // Text that is not valid JSON becomes null, which gives neither profiles nor a count, and
      // the next key is tried.
      auto out = profilesFromJSON(mustJSON(v), name);
      if (!out.profiles.empty()) return out;
      note(out);
    }
  }

  if (obj.contains("outbounds")) {
    if (looksLikeXrayRoot(obj)) {
      auto out = profilesFromXrayRoot(obj, name);
      if (!out.profiles.empty()) return out;
      note(out);
    }
    if (auto out = profilesFromOutbounds(obj["outbounds"], name)) {
      if (!out->profiles.empty()) {
        attachSynthesizedXray(out->profiles);
        return std::move(*out);
      }
      note(*out);
    }
  }

  if (obj.contains("outbound")) {
    const Json& ob = obj["outbound"];
    // A single outbound is wrapped in an array so that the readers of "outbounds" can be used on
    // it. Other keys of obj, such as "routing", are not carried over, so profilesFromXrayRoot
    // finds no balancers in this root.
    Json root = {{"outbounds", ob.is_array() ? ob : Json::array({ob})}};
    if (looksLikeXrayRoot(root) || (ob.is_object() && !mapStr(ob, {"protocol"}).empty())) {
      auto out = profilesFromXrayRoot(root, name);
      if (!out.profiles.empty()) return out;
      note(out);
    }
    if (auto out = profilesFromOutbounds(root["outbounds"], name)) {
      if (!out->profiles.empty()) {
        attachSynthesizedXray(out->profiles);
        return std::move(*out);
      }
      note(*out);
    }
  }

  // As the last reading, the object itself is tried as an outbound.
  auto p = outboundToProfileEx(obj, name);
  if (!p) {
    if (namesProxy(obj)) skipped = std::max(skipped, 1);
    return {.skipped = skipped};
  }
  if (TrimSpace(p->xrayJson).empty()) p->xrayJson = buildXraySidecarFromPelorix(&*p->outbound);
  return {.profiles = {std::move(*p)}};
}

bool looksLikeXrayRoot(const Json& obj) {
  const Json* obs = asSlice(member(&obj, "outbounds"));
  if (!obs) return false;
  for (const auto& ob : *obs) {
    // One outbound with a "protocol" decides for the whole list.
    if (ob.is_object() && !mapStr(ob, {"protocol"}).empty()) return true;
  }
  return false;
}

Imported profilesFromXrayRoot(const Json& rootIn, std::string_view name) {
  Json root = sanitizeImportedSidecar(rootIn);
  // root must not change after this line, because proxies holds pointers and not copies.
  if (root.is_object()) root.erase("qrvn");
  const auto proxies = xrayProxyOutbounds(root);
  if (proxies.empty()) return {};
  if (hasXrayBalancers(root)) {
    // The whole document is one server.
    auto p = outboundToProfileEx(*proxies.front(), name);
    if (!p) return {.skipped = 1};
    setName(*p, name);
    // A balancer chooses among several outbounds, so the sidecar is built from the whole root,
    // while the profile's own outbound comes from the first proxy.
    p->xrayJson = buildXraySidecarFromRoot(root);
    return {.profiles = {std::move(*p)}};
  }
  Imported out;
  for (const Json* ob : proxies) {
    auto p = outboundToProfileEx(*ob, name);
    if (!p) {
      ++out.skipped;
      continue;
    }
    // Several servers may share this name, so it replaces generic tags only and leaves a
    // distinctive one to tell them apart.
    if (!name.empty() && isGenericXrayTag(mapStr(*ob, {"tag"}))) p->name = std::string(name);
    p->xrayJson = buildXraySidecarForRootOutbound(root, *ob);
    p->description = serverDescription(*ob);
    out.profiles.push_back(std::move(*p));
  }
  return out;
}

kit::Result<Imported> profilesFromOutbounds(const Json& value, std::string_view name) {
  std::vector<const Json*> elems;
  if (value.is_array()) {
    for (const auto& e : value) elems.push_back(&e);
  } else if (value.is_object()) {
    elems.push_back(&value);
  } else {
    return kit::Fail("outbounds");
  }
  Imported out;
  for (const Json* e : elems) {
    // Entries that are not objects are passed over without being counted.
    if (!e->is_object()) continue;
    if (auto p = outboundToProfileEx(*e, name)) {
      out.profiles.push_back(std::move(*p));
    } else if (namesProxy(*e)) {
      ++out.skipped;
    }
  }
  if (out.empty()) return kit::Fail("no proxy outbounds");
  return out;
}

void attachSynthesizedXray(std::vector<Profile>& profiles) {
  for (auto& p : profiles) {
    // A sidecar that is already there is kept, since it was built from the original Xray document.
    if (TrimSpace(p.xrayJson).empty()) {
      p.xrayJson = buildXraySidecarFromPelorix(p.outbound ? &*p.outbound : nullptr);
    }
  }
}

Json mustJSON(std::string_view text) {
  auto v = readDocument(text);
  // Failure gives null, which callers cannot tell from a document that is itself null.
  return v ? std::move(*v) : Json();
}

}  // namespace app
