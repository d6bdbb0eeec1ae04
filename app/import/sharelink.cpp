/*
 * Turns share links into profiles. parseURIList offers each line, and if that gives no profile
 * each link found inside the text, to a collector that removes duplicates and counts server links
 * it could not read. Every candidate goes through parseOneURI, where parseLink picks a reader by
 * scheme. The readers share one pattern: split host and port, choose a label, start from
 * baseOutbound, add the scheme's own keys and let makeProfile wrap the result. The collector keeps
 * views into the input, so the text must stay alive during the call.
 */
#include "app/import/sharelink.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "app/import/import_text.h"
#include "app/import/outbound_import.h"
#include "kit/text/number.h"
#include "kit/text/text.h"

namespace app {

namespace {

using kit::text::TrimSpace;

// Schemes the pattern scan finds; parseOneURI drops those it does not know.
constexpr std::array<std::string_view, 12> kScanSchemes = {
    "vless",    "vmess",     "trojan", "ss",   "socks",  "socks5",
    "hysteria", "hysteria2", "hy2",    "tuic", "anytls", "olcrtc"};

// Whitespace, quotes, angle brackets and backslashes end a link, so one inside HTML or a JSON
// string stops at its delimiter.
bool linkBodyChar(char c) {
  return !(kit::text::IsSpace(static_cast<unsigned char>(c)) || c == '<' || c == '>' || c == '"' ||
           c == '\'' || c == '\\');
}

// Links anywhere in the text, left to right, as a case-insensitive pattern scan would find them.
std::vector<std::string_view> scanLinks(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t pos = text.find("://", from);
    if (pos == std::string_view::npos) break;
    size_t start = std::string_view::npos;
    for (auto s : kScanSchemes) {
      // A scheme must begin at or after `from`, the end of the previous link, so two links never
      // overlap.
      if (pos < s.size() || pos - s.size() < from) continue;
      if (!kit::text::EqualFoldAscii(text.substr(pos - s.size(), s.size()), s)) continue;
      if (start == std::string_view::npos || pos - s.size() < start) start = pos - s.size();
    }
    if (start == std::string_view::npos) {
      // The separator is skipped when no known scheme stands before it; without this step the same
      // one would be found for ever.
      from = pos + 3;
      continue;
    }
    size_t end = pos + 3;
    while (end < text.size() && linkBodyChar(text[end])) ++end;
    // A scheme with nothing after "://" is not a link.
    if (end > pos + 3) out.push_back(text.substr(start, end - start));
    from = std::max(end, pos + 3);
  }
  return out;
}

std::string_view trimLinkEnd(std::string_view s) {
  s = TrimSpace(s);
  while (!s.empty() && std::string_view(".,;)]}'\"").find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  return s;
}

// Links offered are views into the text being parsed, which outlives the collector.
struct LinkCollector {
  Imported found;
  std::unordered_set<std::string_view> seen;

  void offer(std::string_view text) {
    std::string_view t = trimLinkEnd(text);
    // Duplicates are judged by the trimmed text, so the same link with a different label counts as
    // another one.
    if (t.empty() || seen.contains(t)) return;
    auto p = parseOneURI(t);
    if (p) {
      found.profiles.push_back(std::move(*p));
    } else if (looksLikeServerLink(t)) {
      ++found.skipped;
    } else {
      // Text that is no server link is neither counted nor remembered.
      return;
    }
    // Read and skipped links are both remembered. parseURIList may go over the same text twice,
    // and a link already counted as skipped must not be counted again.
    seen.insert(t);
  }
};

int64_t portOfText(std::string_view text, int64_t def) {
  auto n = kit::text::ParseInt(text);
  // A port that is no number or lies outside 1..65535 falls back to the default: "70000" with 443
  // gives 443.
  return n ? portOr(*n, def) : def;
}

// Expects an outbound started by baseOutbound, which sets the three keys read here. They are read
// before `ob` is moved into the profile.
Profile makeProfile(std::string name, Json ob) {
  Profile p;
  p.id = newID();
  p.name = std::move(name);
  p.type = ob["type"].get<std::string>();
  p.server = ob["server"].get<std::string>();
  p.port = ob["server_port"].get<int64_t>();
  p.outbound = std::move(ob);
  return p;
}

Json baseOutbound(std::string_view type, const std::string& tag, const std::string& host,
                  int64_t port) {
  return {{"type", type}, {"tag", tag}, {"server", host}, {"server_port", port}};
}

std::string userName(const kit::url::URL& u) { return u.user ? u.user->username : std::string(); }
std::string userPassword(const kit::url::URL& u) {
  return u.user && u.user->password_set ? u.user->password : std::string();
}
std::string passwordElseUser(const kit::url::URL& u) {
  std::string pw = userPassword(u);
  return pw.empty() ? userName(u) : pw;
}

std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    // Empty parts are kept: "a,,b" gives three entries, and an empty text gives one empty entry.
    // The callers therefore check for an empty parameter first.
    out.emplace_back(s.substr(start, c == std::string_view::npos ? s.npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

// The server name a "host" parameter gives: an h2 host list names several, the handshake takes
// the first.
std::string hostForSNI(std::string_view host) {
  // Without a comma the whole text is taken. "a.example, b.example" gives "a.example".
  return std::string(TrimSpace(host.substr(0, host.find(','))));
}

}  // namespace

std::pair<std::string, int64_t> splitHostPort(std::string_view hostport, int64_t def) {
  auto hp = kit::url::SplitHostPort(hostport);
  // Text that does not split into host and port is taken as a bare host with the default port. The
  // brackets of an IPv6 address are removed, so "[::1]" gives "::1".
  if (!hp) {
    std::string_view h = hostport;
    if (h.starts_with('[')) h.remove_prefix(1);
    if (h.ends_with(']')) h.remove_suffix(1);
    return {std::string(h), def};
  }
  return {hp->host, portOfText(hp->port, def)};
}

bool looksLikeServerLink(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string_view scheme = text.substr(0, sep);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(scheme.front())) return false;
  for (char c : scheme) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  // Web addresses are common in pasted text, so http and https count as server links only when
  // they carry credentials.
  if (!kit::text::EqualFoldAscii(scheme, "http") && !kit::text::EqualFoldAscii(scheme, "https")) {
    return true;
  }
  const std::string_view rest = text.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

kit::Result<Imported> parseURIList(std::string_view text) {
  LinkCollector c;
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  // Reserving by line count avoids repeated growth, and the cap of 65536 keeps a text made mostly
  // of line breaks from claiming memory for profiles that will not come.
  c.found.profiles.reserve(std::min<size_t>(lines, 1 << 16));
  c.seen.reserve(std::min<size_t>(lines, 1 << 16));
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        TrimSpace(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
    // Blank lines and lines that begin with "#" are not offered.
    if (!line.empty() && !line.starts_with('#')) c.offer(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // The scan for embedded links runs only when the line pass gave no profile. Links that pass
  // counted as skipped stay counted, and the collector's memory keeps them from being counted
  // twice.
  if (c.found.profiles.empty()) {
    for (auto link : scanLinks(text)) c.offer(link);
  }
  if (c.found.empty()) return kit::Fail("no uris");
  return std::move(c.found);
}

namespace {

kit::Result<Profile> parseLink(std::string_view t);

}  // namespace

kit::Result<Profile> parseOneURI(std::string_view text) {
  // A link that names no host would only fail at connect.
  auto p = parseLink(TrimSpace(text));
  // The check stands here once for all schemes. A vmess document without "add" leaves its reader
  // with an empty server, as does an ss link that the URL parser refused and whose body does not
  // decode.
  if (p && TrimSpace(p->server).empty()) return kit::Fail("no server");
  return p;
}

namespace {

kit::Result<Profile> parseLink(std::string_view t) {
  auto u = kit::url::Parse(t);
  if (!u) {
    // A whole-link base64 blob may hold characters the URL parser refuses in a host.
    if (kit::text::ToLowerAscii(t.substr(0, 5)) == "ss://") return parseShadowsocks(nullptr, t);
    return kit::Fail(u.error());
  }
  const std::string scheme = kit::text::ToLowerAscii(u->scheme);
  if (scheme == "vless") return parseVLESS(*u);
  // The vmess reader gets the raw text, because the part after the scheme is an encoded document
  // and not a host with a query.
  if (scheme == "vmess") return parseVMess(t);
  if (scheme == "trojan") return parseTrojan(*u);
  if (scheme == "ss") return parseShadowsocks(&*u, t);
  if (scheme == "socks" || scheme == "socks5") return parseSocks(*u);
  if (scheme == "http" || scheme == "https") {
    // An ordinary web address is not a proxy. Only a link with a host and a user part is read as
    // one.
    if (t.find("://") == std::string_view::npos || u->host.empty() || !u->user) {
      return kit::Fail("not a node");
    }
    return parseHTTP(*u);
  }
  if (scheme == "hy2" || scheme == "hysteria2") return parseHysteria2(*u);
  if (scheme == "hysteria") return parseHysteria(*u);
  if (scheme == "tuic") return parseTUIC(*u);
  return kit::Fail("unknown scheme " + u->scheme);
}

}  // namespace

Json vlessTransport(const kit::url::Values& q, std::string_view network) {
  // Used for vless, trojan and vmess alike. A network with no branch below keeps its name as the
  // type and gets no further keys.
  Json t = {{"type", network}};
  const std::string host = q.Get("host");
  const std::string path = q.Get("path");
  if (network == "ws") {
    if (!host.empty()) t["headers"] = {{"Host", host}};
    if (!path.empty()) t["path"] = path;
  } else if (network == "grpc") {
    if (auto sn = first({q.Get("serviceName"), q.Get("servicename")}); !sn.empty()) {
      t["service_name"] = sn;
    }
  } else if (network == "h2" || network == "http") {
    // "h2" is stored as "http". The host becomes a list here, while "ws" carries it as a header.
    t["type"] = "http";
    if (!host.empty()) t["host"] = splitCommas(host);
    if (!path.empty()) t["path"] = path;
  }
  return t;
}

kit::Result<Profile> parseVLESS(const kit::url::URL& u) {
  const kit::url::Values q = u.Query();
  auto [host, port] = splitHostPort(u.host, 443);
  std::string tag = std::string(TrimSpace(u.fragment));
  if (tag.empty()) tag = host;
  Json ob = baseOutbound("vless", tag, host, port);
  ob["uuid"] = userName(u);
  if (auto flow = q.Get("flow"); !flow.empty()) ob["flow"] = flow;
  // "tcp" means no extra transport layer, so the key is left out just as when no network is given.
  if (auto net = first({q.Get("type"), q.Get("network")}); !net.empty() && net != "tcp") {
    ob["transport"] = vlessTransport(q, net);
  }
  const std::string security = q.Get("security");
  // An explicit "security" decides alone: "security=none&sni=a" stays without TLS. When the
  // parameter is missing, an "sni" or "pbk" is taken as a sign that TLS is meant, so "sni=a" alone
  // turns it on.
  const bool tls = q.Has("security") ? (security == "tls" || security == "reality")
                                     : (!q.Get("sni").empty() || !q.Get("pbk").empty());
  if (tls) {
    Json t = {{"enabled", true}};
    if (auto sn = first({q.Get("sni"), hostForSNI(q.Get("host"))}); !sn.empty()) {
      t["server_name"] = sn;
    }
    if (auto alpn = q.Get("alpn"); !alpn.empty()) t["alpn"] = splitCommas(alpn);
    if (auto fp = q.Get("fp"); !fp.empty()) t["utls"] = {{"enabled", true}, {"fingerprint", fp}};
    // A public key is enough to turn reality on, even when "security" says "tls" or is missing.
    if (security == "reality" || !q.Get("pbk").empty()) {
      t["reality"] = {{"enabled", true}, {"public_key", q.Get("pbk")}, {"short_id", q.Get("sid")}};
    }
    if (q.Get("insecure") == "1") t["insecure"] = true;
    ob["tls"] = std::move(t);
  }
  return makeProfile(tag, std::move(ob));
}

kit::Result<Profile> parseVMess(std::string_view raw) {
  std::string_view body = TrimSpace(raw);
  if (body.starts_with("vmess://")) body.remove_prefix(8);
  // A failed decoding or a text that is not strict JSON ends the function here with that error.
  KIT_ASSIGN_OR_RETURN(std::string decoded, decodeMaybeBase64(body));
  KIT_ASSIGN_OR_RETURN(Json doc, kit::json::Read(decoded, {.strict = true}));
  if (!doc.is_object()) return kit::Fail("vmess: not a JSON object");
  auto get = [&](std::string_view key) { return asString(member(&doc, key)); };
  const std::string server = get("add");
  const std::string tag = first({get("ps"), server});
  Json ob = baseOutbound("vmess", tag, server, portOr(asInt(member(&doc, "port"), 443), 443));
  ob["uuid"] = get("id");
  ob["security"] = first({get("scy"), "auto"});
  // Written even when it is 0, while the sidecar reader leaves a zero out.
  ob["alter_id"] = asInt(member(&doc, "aid"), 0);
  if (auto net = get("net"); !net.empty() && net != "tcp") {
    kit::url::Values q;
    q.Set("host", get("host"));
    q.Set("path", get("path"));
    // The document has one "path" field for every network, and for grpc it holds the service name.
    // It is stored under both names, and vlessTransport takes the one that fits the network.
    q.Set("serviceName", get("path"));
    ob["transport"] = vlessTransport(q, net);
  }
  if (get("tls") == "tls") {
    Json t = {{"enabled", true}};
    // The server address is not used as a fallback here; without "sni" and "host" the key is left
    // out.
    if (auto sn = first({get("sni"), hostForSNI(get("host"))}); !sn.empty()) t["server_name"] = sn;
    ob["tls"] = std::move(t);
  }
  return makeProfile(tag, std::move(ob));
}

kit::Result<Profile> parseTrojan(const kit::url::URL& u) {
  const kit::url::Values q = u.Query();
  auto [host, port] = splitHostPort(u.host, 443);
  const std::string tag = first({u.fragment, host});
  Json ob = baseOutbound("trojan", tag, host, port);
  ob["password"] = passwordElseUser(u);
  if (auto net = first({q.Get("type"), q.Get("network")}); !net.empty() && net != "tcp") {
    ob["transport"] = vlessTransport(q, net);
  }
  // TLS is on for every trojan link, whatever its "security" parameter says. The server name falls
  // back step by step to the host itself.
  ob["tls"] = {
      {"enabled", true},
      {"server_name", first({q.Get("sni"), q.Get("peer"), hostForSNI(q.Get("host")), host})}};
  return makeProfile(tag, std::move(ob));
}

// Reads three forms: plain "method:password@host", the same with the user part in base64, and a
// body encoded whole. `u` is null when the URL parser refused the link, and then only the last
// form is tried.
kit::Result<Profile> parseShadowsocks(const kit::url::URL* u, std::string_view raw) {
  std::string host, method, password;
  int64_t port = 8388;
  std::string fragment, hostPart;
  if (u) {
    fragment = u->fragment;
    hostPart = u->host;
    std::tie(host, port) = splitHostPort(u->host, 8388);
  } else if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    // The URL parser did not run, so the label is unescaped here. A broken escape gives an empty
    // label, and host and port take its place.
    fragment = kit::url::QueryUnescape(raw.substr(hash + 1)).value_or(std::string());
  }
  if (u && u->user) {
    method = u->user->username;
    password = userPassword(*u);
    if (password.empty()) {
      auto dec = decodeMaybeBase64(method);
      if (dec && dec->find(':') != std::string::npos) {
        // The first colon separates, because a password may contain more of them while the method
        // does not.
        size_t c = dec->find(':');
        password = dec->substr(c + 1);
        method = dec->substr(0, c);
      }
    }
  } else {
    std::string_view body = TrimSpace(raw);
    if (body.starts_with("ss://")) body.remove_prefix(5);
    // The label after "#" is not part of the encoded body and would spoil the decoding.
    body = body.substr(0, body.find('#'));
    auto dec = decodeMaybeBase64(body);
    if (dec && dec->find('@') != std::string::npos) {
      // The last "@" separates, because a password may contain one: "aes-128-gcm:p@ss@h:8388"
      // gives the password "p@ss" and the host "h".
      size_t at = dec->rfind('@');
      std::string cred = dec->substr(0, at);
      size_t c = cred.find(':');
      method = cred.substr(0, c);
      if (c != std::string::npos) password = cred.substr(c + 1);
      std::tie(host, port) = splitHostPort(std::string_view(*dec).substr(at + 1), 8388);
      if (!u) hostPart = kit::url::JoinHostPort(host, std::to_string(port));
    }
  }
  const std::string tag = first({fragment, hostPart});
  Json ob = baseOutbound("shadowsocks", tag, host, port);
  ob["method"] = method;
  ob["password"] = password;
  return makeProfile(first({tag, host}), std::move(ob));
}

kit::Result<Profile> parseSocks(const kit::url::URL& u) {
  auto [host, port] = splitHostPort(u.host, 1080);
  const std::string tag = first({u.fragment, host});
  Json ob = baseOutbound("socks", tag, host, port);
  if (u.user) {
    ob["username"] = u.user->username;
    // The flag tells "user:@h" from "user@h": the first writes an empty password, the second
    // writes none.
    if (u.user->password_set) ob["password"] = u.user->password;
  }
  return makeProfile(tag, std::move(ob));
}

kit::Result<Profile> parseHTTP(const kit::url::URL& u) {
  const bool https = kit::text::ToLowerAscii(u.scheme) == "https";
  auto [host, port] = splitHostPort(u.host, https ? 443 : 80);
  const std::string tag = first({u.fragment, host});
  Json ob = baseOutbound("http", tag, host, port);
  if (u.user) {
    ob["username"] = u.user->username;
    if (u.user->password_set) ob["password"] = u.user->password;
  }
  // Credentials for a server declared as https never travel in clear.
  if (https) ob["tls"] = {{"enabled", true}, {"server_name", host}};
  return makeProfile(tag, std::move(ob));
}

kit::Result<Profile> parseHysteria2(const kit::url::URL& u) {
  const kit::url::Values q = u.Query();
  auto [host, port] = splitHostPort(u.host, 443);
  const std::string tag = first({u.fragment, host});
  Json ob = baseOutbound("hysteria2", tag, host, port);
  ob["password"] = passwordElseUser(u);
  // TLS is always on, and "insecure" is written as true or false, while the vless reader adds the
  // key only when it is set.
  ob["tls"] = {{"enabled", true},
               {"server_name", first({q.Get("sni"), host})},
               {"insecure", q.Get("insecure") == "1"}};
  return makeProfile(tag, std::move(ob));
}

// Hysteria and TUIC are kept as written, though no outbound of this build carries them: the list
// says so (markUncarried), and connecting or testing one is refused with that text.
kit::Result<Profile> parseHysteria(const kit::url::URL& u) {
  const kit::url::Values q = u.Query();
  auto [host, port] = splitHostPort(u.host, 443);
  const std::string tag = first({u.fragment, host});
  Json ob = baseOutbound("hysteria", tag, host, port);
  // The "auth" parameter comes first, and the user part of the link stands in when it is missing.
  ob["auth_str"] = first({q.Get("auth"), passwordElseUser(u)});
  ob["tls"] = {{"enabled", true},
               {"server_name", first({q.Get("peer"), q.Get("sni"), host})},
               {"insecure", q.Get("insecure") == "1"}};
  return makeProfile(tag, std::move(ob));
}

kit::Result<Profile> parseTUIC(const kit::url::URL& u) {
  const kit::url::Values q = u.Query();
  auto [host, port] = splitHostPort(u.host, 443);
  const std::string tag = first({u.fragment, host});
  Json ob = baseOutbound("tuic", tag, host, port);
  // The user part holds both values here, the id before the colon and the password after it.
  // Neither stands in for the other, unlike the trojan and hysteria readers.
  ob["uuid"] = userName(u);
  ob["password"] = userPassword(u);
  // Two spellings of the switch are accepted, and only the value "1" turns certificate checks off.
  ob["tls"] = {{"enabled", true},
               {"server_name", first({q.Get("sni"), host})},
               {"insecure", q.Get("allow_insecure") == "1" || q.Get("insecure") == "1"}};
  return makeProfile(tag, std::move(ob));
}

}  // namespace app
