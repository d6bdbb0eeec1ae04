/*
 * Turns one outbound of a sidecar document into the JSON of a platform outbound, refusing what
 * cannot be carried over. TranslateOutbound branches on the protocol, writes server and
 * credentials, and for vless, vmess, trojan and http lets Stream add transport, TLS and detour.
 * Stream must run Transport and TLS before its own steps, because those test whether the outbound
 * got a "tls" member. mKCP, QUIC and the HTTP disguise become helper outbounds named after the
 * proxy's tag, and the proxy dials through them. Errors are returned upwards at once, so a failed
 * call may already have appended helpers.
 */
#include "kit/net/addr.h"
#include "kit/text/base64.h"
#include "kit/text/text.h"
#include "sidecar/translate.h"
#include "sidecar/translate_internal.h"

namespace sidecar::internal {

namespace {

using kit::text::ToLowerAscii;

// The server of "vnext" or "servers" (an outbound with several has one platform outbound per
// server, see translate.cpp), or the settings themselves in the flat form.
kit::Result<const Json*> FirstServer(const Json* settings, const char* list,
                                     const std::string& where) {
  // The list wins whenever it is present: an empty or malformed one is an error and does not fall
  // back to the flat form. The result points into the document, which must outlive its use.
  const Json* servers = Get(settings, list);
  if (servers) {
    if (!servers->is_array() || servers->empty() || !(*servers)[0].is_object()) {
      return kit::Fail(Refuse(where + ": \"" + list + "\" has no server"));
    }
    return &(*servers)[0];
  }
  // Missing settings end here as well, since Get gives null for them. Only the presence of
  // "address" is tested; Address checks that it has a text.
  if (!Get(settings, "address")) return kit::Fail(Refuse(where + ": no server address"));
  return settings;
}

// The first user of a server: its "users" list, or the server object itself (flat form).
const Json* FirstUser(const Json* server) {
  // A missing, empty or malformed list falls back to the server. The very same pointer is returned
  // then, and the socks and http branch compares it with the server to learn whether a user was
  // listed, so this must not become a copy.
  const Json* users = Get(server, "users");
  if (users && users->is_array() && !users->empty() && (*users)[0].is_object()) {
    return &(*users)[0];
  }
  return server;
}

// Writes "server" and "server_port". It must run before Stream is called, because the callers read
// the address back from `out` to pass it on. The empty check is still needed after FirstServer,
// which does not look inside a list entry; port 0 is refused.
kit::Status Address(const Json* server, Json& out, const std::string& where) {
  const std::string address = Str(server, "address");
  if (address.empty()) return kit::Fail(Refuse(where + ": no server address"));
  KIT_ASSIGN_OR_RETURN(uint16_t port, Port(Get(server, "port"), where, false));
  out["server"] = address;
  out["server_port"] = port;
  return kit::Ok();
}

// Takes "ed=N" out of a WebSocket path: the early-data length carried in the handshake.
void WebSocketPath(std::string path, Json& transport) {
  // "/ws?ed=2048&x=1" sets max_early_data to 2048 and leaves the path "/ws?x=1"; a path without
  // "?" goes through unchanged.
  const size_t q = path.find('?');
  if (q != std::string::npos) {
    std::string query = path.substr(q + 1);
    std::vector<std::string> keep;
    size_t start = 0;
    // One round for each part between "&" signs. The break stands after the handling of the part,
    // so that the last one, which has no "&" behind it, is still seen.
    for (;;) {
      size_t amp = query.find('&', start);
      std::string part = query.substr(start, amp == std::string::npos ? amp : amp - start);
      // The rfind from position 0 is a prefix test. "ed=0" or an "ed=" without a readable number
      // is not early data and stays in the query like other parameters.
      if (part.rfind("ed=", 0) == 0 && ParseInt(part.substr(3)).value_or(0) > 0) {
        transport["max_early_data"] = *ParseInt(part.substr(3));
        transport["early_data_header_name"] = "Sec-WebSocket-Protocol";
      } else if (!part.empty()) {
        keep.push_back(part);
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    // Cuts the path before the "?" and puts back what was kept, the first part after "?" and the
    // rest after "&". With nothing kept, the "?" goes too.
    path.resize(q);
    for (size_t i = 0; i < keep.size(); ++i) path += (i ? "&" : "?") + keep[i];
  }
  // A path such as "?ed=2048" is empty by now: the early data stays set and "path" is left out.
  if (!path.empty()) transport["path"] = path;
}

// `lists` picks the shape the transport takes: {"A": ["x", "y"]} stays a list of both texts when
// it is true and becomes the single text "x" when it is false. A header without values is dropped,
// and anything but an object gives an empty one.
Json Headers(const Json* headers, bool lists) {
  Json out = Json::object();
  if (!headers || !headers->is_object()) return out;
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    auto values = Texts(&it.value());
    if (values.empty()) continue;
    out[it.key()] = lists ? Json(values) : Json(values[0]);
  }
  return out;
}

// A range setting of XHTTP (a number, "min-max" or {"from", "to"}) as the platform's text.
kit::Result<std::string> XHTTPRange(const Json* v, const char* name, const std::string& where) {
  // Document numbers are read as doubles: whole ones only.
  auto whole = [](const Json* n) -> std::optional<int64_t> {
    if (!n || !n->is_number()) return std::nullopt;
    const double d = n->get<double>();
    // The range is tested before the cast, because casting a double that does not fit int64_t is
    // undefined; written as a negation, the test also catches NaN. Up to 1e15 a double holds whole
    // numbers exactly, so 1.5 fails the comparison (1 is not 1.5) and 1500 passes.
    if (!(d >= 0 && d <= 1e15) || d != static_cast<double>(static_cast<int64_t>(d))) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  };
  // 100 gives "100", "100-1000" stays as it is, and {"from": 5} without "to" gives "5". Both
  // bounds stay unset for any other JSON type, which the check below turns into an error.
  std::optional<int64_t> lo, hi;
  if (v->is_number()) {
    lo = hi = whole(v);
  } else if (v->is_string()) {
    const std::string text = v->get<std::string>();
    // The search starts at the second character, so that a leading minus is not taken for the
    // separator: "-5" is read as one number and refused as negative.
    const size_t dash = text.find('-', 1);
    lo = ParseInt(text.substr(0, dash));
    hi = dash == std::string::npos ? lo : ParseInt(text.substr(dash + 1));
  } else if (v->is_object()) {
    lo = whole(Get(v, "from"));
    hi = Get(v, "to") ? whole(Get(v, "to")) : lo;
  }
  // One check for all the forms: a bound that could not be read, a negative one, and a reversed
  // range such as "10-5".
  if (!lo || !hi || *lo < 0 || *hi < *lo) {
    return kit::Fail(Refuse(where + ": xhttp " + Quote(name) + " is no range"));
  }
  return *lo == *hi ? std::to_string(*lo) : std::to_string(*lo) + "-" + std::to_string(*hi);
}

// XHTTP's settings ("xhttpSettings", or "splithttpSettings"), each also taken from their
// "extra" object. "auto" is settled here, where the security is known: "stream-one" under
// REALITY, else "packet-up". The server's own settings ("noSSEHeader", "scMaxBufferedPosts",
// "scStreamUpServerSecs") mean nothing to a client, and "xmux" is left to the platform, which
// carries every request of an outbound over one shared HTTP/2 connection. HTTP/3 (an "alpn" of
// "h3" alone) and a download through another server ("downloadSettings") are refused.
kit::Status XHTTP(const Json* stream, Json& t, const std::string& where) {
  const Json* x = Get(stream, "xhttpSettings");
  if (!x) x = Get(stream, "splithttpSettings");
  const Json* extra = Get(x, "extra");
  // The settings' own member comes before the one in "extra". Either object may be missing, as Get
  // gives null then.
  auto field = [&](const char* name) {
    const Json* v = Get(x, name);
    return v ? v : Get(extra, name);
  };
  t["type"] = "xhttp";
  // Host, path and mode are read from the settings themselves; the members looked up through
  // field() may also stand in "extra".
  if (auto host = Str(x, "host"); !host.empty()) t["host"] = host;
  if (auto path = Str(x, "path"); !path.empty()) t["path"] = path;
  std::string mode = ToLowerAscii(Str(x, "mode"));
  if (mode.empty() || mode == "auto") {
    mode = ToLowerAscii(Str(stream, "security")) == "reality" ? "stream-one" : "packet-up";
  } else if (mode != "packet-up" && mode != "stream-up" && mode != "stream-one") {
    return kit::Fail(Refuse(where + ": xhttp mode " + Quote(mode) + " is not supported"));
  }
  t["mode"] = mode;
  // The whole list is compared, so ["h3", "h2"] goes through and just a lone "h3" is refused.
  if (Texts(Get(Get(stream, "tlsSettings"), "alpn")) == std::vector<std::string>{"h3"}) {
    return kit::Fail(Refuse(where + ": xhttp over HTTP/3 is not supported"));
  }
  // Presence alone is enough to refuse, whatever the value holds.
  if (field("downloadSettings")) {
    return kit::Fail(Refuse(where + ": xhttp \"downloadSettings\" is not supported"));
  }
  if (Json headers = Headers(field("headers"), false); !headers.empty()) t["headers"] = headers;
  const std::pair<const char*, const char*> ranges[] = {
      {"xPaddingBytes", "x_padding_bytes"},
      {"scMaxEachPostBytes", "sc_max_each_post_bytes"},
      {"scMinPostsIntervalMs", "sc_min_posts_interval_ms"}};
  for (const auto& [name, key] : ranges) {
    if (const Json* v = field(name)) {
      KIT_ASSIGN_OR_RETURN(t[key], XHTTPRange(v, name, where));
    }
  }
  // Takes a JSON true and nothing else: the text "true" or a number leaves the member out.
  if (const Json* v = field("noGRPCHeader"); v && v->is_boolean() && v->get<bool>()) {
    t["no_grpc_header"] = true;
  }
  return kit::Ok();
}

// "transport" of the outbound from the stream settings' network.
kit::Status Transport(const Json* stream, Json& out, const std::string& where) {
  // Sets "transport" for the networks that the platform runs inside the proxy outbound itself. The
  // networks that return early leave `out` untouched, and Stream does the rest for them.
  const std::string network = ToLowerAscii(Str(stream, "network"));
  // mKCP runs under the proxy outbound, in a helper it dials through (see KCPOutbound).
  if (network == "kcp" || network == "mkcp") return kit::Ok();
  // So does QUIC, which carries the TLS itself (see QUICOutbound).
  if (network == "quic") return kit::Ok();
  // Plain TCP needs no "transport" member. The header type is merely checked here; for "http",
  // Stream later finds the header again through HTTPHeader and builds the disguise.
  if (network.empty() || network == "tcp" || network == "raw") {
    const Json* tcp = Get(stream, network == "raw" ? "rawSettings" : "tcpSettings");
    const std::string header = ToLowerAscii(Str(Get(tcp, "header"), "type"));
    if (!header.empty() && header != "none" && header != "http") {
      return kit::Fail(Refuse(where + ": tcp header " + Quote(header) + " is not supported"));
    }
    return kit::Ok();
  }
  Json t = Json::object();
  if (network == "ws" || network == "websocket") {
    const Json* ws = Get(stream, "wsSettings");
    t["type"] = "ws";
    WebSocketPath(Str(ws, "path"), t);
    Json headers = Headers(Get(ws, "headers"), false);
    // Written after the headers were copied, so "host" replaces a "Host" given among them.
    if (auto host = Str(ws, "host"); !host.empty()) headers["Host"] = host;
    if (!headers.empty()) t["headers"] = headers;
  } else if (network == "grpc" || network == "gun") {
    const Json* grpc = Get(stream, "grpcSettings");
    t["type"] = "grpc";
    if (auto name = Str(grpc, "serviceName"); !name.empty()) t["service_name"] = name;
    // The platform takes a duration text, so 60 becomes "60s". Zero, a negative or an unreadable
    // number leaves the member out, and the same goes for the ping timeout.
    if (auto idle = ParseInt(Str(grpc, "idle_timeout")); idle && *idle > 0) {
      t["idle_timeout"] = std::to_string(*idle) + "s";
    }
    if (auto ping = ParseInt(Str(grpc, "health_check_timeout")); ping && *ping > 0) {
      t["ping_timeout"] = std::to_string(*ping) + "s";
    }
    if (Bool(grpc, "permit_without_stream")) t["permit_without_stream"] = true;
  } else if (network == "http" || network == "h2") {
    const Json* http = Get(stream, "httpSettings");
    t["type"] = "http";
    // This transport takes several hosts, hence a list where the other ones take a single text.
    if (auto hosts = Texts(Get(http, "host")); !hosts.empty()) t["host"] = hosts;
    if (auto path = Str(http, "path"); !path.empty()) t["path"] = path;
    if (auto method = Str(http, "method"); !method.empty()) t["method"] = method;
    if (Json headers = Headers(Get(http, "headers"), true); !headers.empty()) {
      t["headers"] = headers;
    }
  } else if (network == "httpupgrade") {
    const Json* hu = Get(stream, "httpupgradeSettings");
    t["type"] = "httpupgrade";
    if (auto host = Str(hu, "host"); !host.empty()) t["host"] = host;
    if (auto path = Str(hu, "path"); !path.empty()) t["path"] = path;
    if (Json headers = Headers(Get(hu, "headers"), true); !headers.empty()) t["headers"] = headers;
  } else if (network == "xhttp" || network == "splithttp") {
    KIT_TRY(XHTTP(stream, t, where));
  } else {
    return kit::Fail(Refuse(where + ": transport " + Quote(network) + " is not supported"));
  }
  out["transport"] = std::move(t);
  return kit::Ok();
}

// The ECH configuration list given in base64 ("echConfigList"), checked, as the PEM block the
// platform's ECH client reads. Lists to be fetched from DNS are refused.
kit::Result<std::string> ECHConfigsPem(const std::string& list, const std::string& where) {
  // "name+https://server/dns-query", "udp://server": fetched from DNS.
  const size_t plus = list.find('+');
  if (list.find("://") != std::string::npos ||
      (plus != std::string::npos && list.find('.') < plus)) {
    return kit::Fail(Refuse(where + ": tls \"echConfigList\" from DNS is not supported"));
  }
  const std::string text(kit::text::TrimSpace(list));
  // A text that Std cannot decode gets a second try with RawStd. The bytes must then begin with a
  // big-endian length of all that follows: 0x00 0x45 is 69, so 71 bytes in total are required. The
  // size is tested first, which keeps the reads of bytes 0 and 1 in bounds.
  auto raw = kit::text::base64::Std.Decode(text);
  if (!raw) raw = kit::text::base64::RawStd.Decode(text);
  // Its own length first, then at least one configuration.
  if (!raw || raw->size() < 6 ||
      (static_cast<size_t>(static_cast<uint8_t>((*raw)[0])) << 8 |
       static_cast<uint8_t>((*raw)[1])) != raw->size() - 2) {
    return kit::Fail(Refuse(where + ": tls \"echConfigList\" is no ECH configuration list"));
  }
  // Encoding the decoded bytes anew gives the PEM body one form, however the document wrote the
  // text.
  const std::string b64 = kit::text::base64::Std.Encode(*raw);
  std::string pem = "-----BEGIN ECH CONFIGS-----\n";
  // PEM lines hold 64 characters; substr clips the last one to what is left, so 100 characters
  // give lines of 64 and 36.
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END ECH CONFIGS-----\n";
}

// Builds "tls" from the stream settings' security. It is stored in `out` at the very end, so
// neither a failure nor a security of "none" leaves a "tls" member behind. Stream relies on that:
// it refuses QUIC without the member and the HTTP disguise with it.
kit::Status TLS(const Json* stream, const std::string& server, Json& out,
                const std::string& where) {
  const std::string security = ToLowerAscii(Str(stream, "security"));
  if (security.empty() || security == "none") return kit::Ok();
  Json tls = {{"enabled", true}};
  if (security == "tls") {
    const Json* s = Get(stream, "tlsSettings");
    // Pins the chain must match besides the usual checks.
    if (auto pins = Texts(Get(s, "pinnedPeerCertificateChainSha256")); !pins.empty()) {
      tls["pinned_chain_sha256"] = pins;
    }
    if (auto pins = Texts(Get(s, "pinnedPeerCertSha256")); !pins.empty()) {
      tls["pinned_certificate_sha256"] = pins;
    }
    if (const std::string list = Str(s, "echConfigList"); !list.empty()) {
      KIT_ASSIGN_OR_RETURN(std::string pem, ECHConfigsPem(list, where));
      tls["ech"] = {{"enabled", true}, {"config", {pem}}};
    }
    std::string name = Str(s, "serverName");
    // Without a serverName the server's address serves as the name, provided it is a domain name;
    // otherwise "server_name" is left out.
    if (name.empty() && kit::net::IsDomainName(server)) name = server;
    if (!name.empty()) tls["server_name"] = name;
    if (Bool(s, "allowInsecure")) tls["insecure"] = true;
    if (auto alpn = Texts(Get(s, "alpn")); !alpn.empty()) tls["alpn"] = alpn;
    if (auto v = Str(s, "minVersion"); !v.empty()) tls["min_version"] = v;
    if (auto v = Str(s, "maxVersion"); !v.empty()) tls["max_version"] = v;
    if (auto fp = ToLowerAscii(Str(s, "fingerprint")); !fp.empty()) {
      tls["utls"] = {{"enabled", true}, {"fingerprint", fp}};
    }
    // This pass must come after "ech" and "utls" are set above, because it looks for those
    // members. Entries with the usage "verify" are not concerned: they hold what the server is
    // checked against, not what the client shows.
    if (const Json* certs = Get(s, "certificates"); certs && certs->is_array()) {
      for (const auto& c : *certs) {
        const std::string usage = ToLowerAscii(Str(&c, "usage"));
        if ((usage.empty() || usage == "encipherment") &&
            (tls.contains("utls") || tls.contains("ech"))) {
          return kit::Fail(Refuse(
              where + ": tls client certificates with a fingerprint or ECH are not supported"));
        }
      }
    }
    if (const Json* certs = Get(s, "certificates"); certs && certs->is_array()) {
      for (const auto& c : *certs) {
        const std::string usage = ToLowerAscii(Str(&c, "usage"));
        // The document gives PEM text as a list of lines; each gets its line break back, the last
        // one included.
        auto pem = [&](const char* lines) {
          std::string text;
          for (const auto& line : Texts(Get(&c, lines))) text += line + "\n";
          return text;
        };
        // A file named in the entry wins over text written into it. The client certificate and its
        // key below follow the same rule, each on its own, so a certificate from a file may go
        // with an inline key.
        if (usage == "verify") {
          if (auto file = Str(&c, "certificateFile"); !file.empty()) {
            tls["certificate_path"] = file;
          } else if (Get(&c, "certificate")) {
            tls["certificate"] = pem("certificate");
          }
        } else if (usage.empty() || usage == "encipherment") {
          // The certificate this client shows a server that asks for one.
          if (tls.contains("client_certificate") || tls.contains("client_certificate_path")) {
            return kit::Fail(Refuse(where + ": tls has more than one client certificate"));
          }
          if (auto file = Str(&c, "certificateFile"); !file.empty()) {
            tls["client_certificate_path"] = file;
          } else if (Get(&c, "certificate")) {
            tls["client_certificate"] = pem("certificate");
          }
          if (auto file = Str(&c, "keyFile"); !file.empty()) {
            tls["client_key_path"] = file;
          } else if (Get(&c, "key")) {
            tls["client_key"] = pem("key");
          }
          // Certificate and key are needed together. This catches one without the other and also
          // an entry that has neither.
          if ((!tls.contains("client_certificate") && !tls.contains("client_certificate_path")) ||
              (!tls.contains("client_key") && !tls.contains("client_key_path"))) {
            return kit::Fail(Refuse(where + ": tls client certificate without its key"));
          }
        } else {
          return kit::Fail(Refuse(where + ": tls certificate usage " + Quote(usage) +
                                  " is not supported in a client"));
        }
      }
    }
  } else if (security == "reality") {
    const Json* s = Get(stream, "realitySettings");
    const std::string key = Str(s, "publicKey");
    // Unlike the short id, which may be empty, the public key is required, and its absence is
    // reported here with the outbound's name.
    if (key.empty()) return kit::Fail(Refuse(where + ": reality has no publicKey"));
    std::string name = Str(s, "serverName");
    if (name.empty() && kit::net::IsDomainName(server)) name = server;
    if (!name.empty()) tls["server_name"] = name;
    std::string fp = ToLowerAscii(Str(s, "fingerprint"));
    // Under REALITY "utls" is set even when the document names no fingerprint, with "chrome" as
    // the default; under plain TLS it appears only on request.
    tls["utls"] = {{"enabled", true}, {"fingerprint", fp.empty() ? "chrome" : fp}};
    tls["reality"] = {{"enabled", true}, {"public_key", key}, {"short_id", Str(s, "shortId")}};
  } else {
    return kit::Fail(Refuse(where + ": security " + Quote(security) + " is not supported"));
  }
  out["tls"] = std::move(tls);
  return kit::Ok();
}

// The "header" of the TCP transport when it asks for the HTTP disguise, else null.
const Json* HTTPHeader(const Json* stream) {
  // Null stands for "no disguise": another network, no header, or a header type other than "http".
  // An empty network counts as TCP and is read from "tcpSettings".
  const std::string network = ToLowerAscii(Str(stream, "network"));
  if (!network.empty() && network != "tcp" && network != "raw") return nullptr;
  const Json* header = Get(Get(stream, network == "raw" ? "rawSettings" : "tcpSettings"), "header");
  return ToLowerAscii(Str(header, "type")) == "http" ? header : nullptr;
}

// The disguise outbound `tag` for the HTTP header of the TCP transport, dialing through
// `detour`.
Json HTTPHeaderOutbound(const Json& header, const std::string& tag, const std::string& detour) {
  // The header may have no "request" at all: the lookups then find nothing, version, method and
  // path are left out, and the default headers are used.
  Json h = {{"type", kTCPHeaderType}, {"tag", tag}, {"detour", detour}};
  const Json* request = Get(&header, "request");
  if (auto v = Str(request, "version"); !v.empty()) h["version"] = v;
  if (auto m = Str(request, "method"); !m.empty()) h["method"] = m;
  if (auto paths = Texts(Get(request, "path")); !paths.empty()) h["path"] = paths;
  Json headers = Headers(Get(request, "headers"), true);
  // The defaults apply as a whole set: a single header given in the document replaces all five,
  // and nothing is merged.
  if (headers.empty()) {
    // What a browser's plain request would carry.
    headers = {{"Host", {"www.bing.com"}},
               {"User-Agent",
                {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                 "Gecko) Chrome/120.0.0.0 Safari/537.36"}},
               {"Accept-Encoding", {"gzip, deflate"}},
               {"Connection", {"keep-alive"}},
               {"Pragma", {"no-cache"}}};
  }
  h["headers"] = std::move(headers);
  return h;
}

// The "kcpSettings" of an mKCP stream, or null when the stream is something else.
const Json* KCPSettings(const Json* stream) {
  const std::string network = ToLowerAscii(Str(stream, "network"));
  if (network != "kcp" && network != "mkcp") return nullptr;
  // An mKCP stream without "kcpSettings" gets this empty object, so that null keeps its one
  // meaning, "not mKCP". It is static because a pointer to it is returned.
  static const Json kNone = Json::object();
  const Json* kcp = Get(stream, "kcpSettings");
  return kcp ? kcp : &kNone;
}

// The mKCP outbound `tag` for `settings`, sending its packets through `detour`.
kit::Result<Json> KCPOutbound(const Json& settings, const std::string& tag,
                              const std::string& detour, const std::string& where) {
  Json k = {{"type", kKCPType}, {"tag", tag}, {"detour", detour}};
  // The document's names on the left, the outbound's members on the right. A setting that is
  // absent is not written.
  static const std::pair<const char*, const char*> kNumbers[] = {
      {"mtu", "mtu"},
      {"tti", "tti"},
      {"uplinkCapacity", "uplink_capacity"},
      {"downlinkCapacity", "downlink_capacity"},
      {"readBufferSize", "read_buffer_size"},
      {"writeBufferSize", "write_buffer_size"}};
  for (const auto& [name, field] : kNumbers) {
    if (!Get(&settings, name)) continue;
    // Str gives numbers as text, so 1350 and "1350" are read alike. 70000, -1 and "abc" are
    // refused, not clamped.
    auto v = ParseInt(Str(&settings, name));
    if (!v || *v < 0 || *v > 65535) {
      return kit::Fail(Refuse(where + ": kcp " + Quote(name) + " is no number in 0..65535"));
    }
    k[field] = *v;
  }
  if (Bool(&settings, "congestion")) k["congestion"] = true;
  const std::string header = ToLowerAscii(Str(Get(&settings, "header"), "type"));
  if (!header.empty() && header != "none") {
    if (header != "srtp" && header != "utp" && header != "wechat-video" && header != "dtls" &&
        header != "wireguard") {
      return kit::Fail(Refuse(where + ": kcp header " + Quote(header) + " is not supported"));
    }
    k["header"] = header;
  }
  if (auto seed = Str(&settings, "seed"); !seed.empty()) k["seed"] = seed;
  return k;
}

// The QUIC outbound `tag` for `settings` ("quicSettings"), sending its packets through `detour`;
// it takes over the proxy's TLS `tls`, which QUIC's own handshake carries.
kit::Result<Json> QUICOutbound(const Json& settings, Json tls, const std::string& tag,
                               const std::string& detour, const std::string& where) {
  // `tls` is a copy of the proxy's member, so the erasing below does not touch the original;
  // Stream removes that one after this call succeeds.
  if (tls.contains("reality")) {
    return kit::Fail(Refuse(where + ": quic under reality is not supported"));
  }
  if (tls.contains("ech")) return kit::Fail(Refuse(where + ": quic with ECH is not supported"));
  // The ClientHello inside QUIC is our TLS engine's own: no fingerprint, no fragments.
  tls.erase("utls");
  tls.erase("fragment");
  Json q = {{"type", kQUICType}, {"tag", tag}, {"detour", detour}};
  const std::string security = ToLowerAscii(Str(&settings, "security"));
  // The key is copied only along with a security that uses it; with "none" or no security at all,
  // a key in the document is ignored.
  if (!security.empty() && security != "none") {
    if (security != "aes-128-gcm" && security != "chacha20-poly1305") {
      return kit::Fail(Refuse(where + ": quic security " + Quote(security) + " is not supported"));
    }
    q["security"] = security;
    q["key"] = Str(&settings, "key");
  }
  const std::string header = ToLowerAscii(Str(Get(&settings, "header"), "type"));
  if (!header.empty() && header != "none") {
    // The same five header names that KCPOutbound accepts.
    if (header != "srtp" && header != "utp" && header != "wechat-video" && header != "dtls" &&
        header != "wireguard") {
      return kit::Fail(Refuse(where + ": quic header " + Quote(header) + " is not supported"));
    }
    q["header"] = header;
  }
  q["tls"] = std::move(tls);
  return q;
}

// Transport, TLS and the dialing detour of a proxy outbound.
kit::Status Stream(const Json& o, const std::string& server, Json& out, const Names& names,
                   const std::string& tag, std::vector<Json>& helpers, const std::string& where) {
  const Json* stream = Get(&o, "streamSettings");
  KIT_TRY(Transport(stream, out, where));
  KIT_TRY(TLS(stream, server, out, where));
  // "proxySettings" comes before the "dialerProxy" of the socket options. The name must be one of
  // the document's outbounds, so a mistyped tag fails here, where the outbound can still be named
  // in the error.
  std::string detour = Str(Get(&o, "proxySettings"), "tag");
  if (detour.empty()) detour = Str(Get(stream, "sockopt"), "dialerProxy");
  if (!detour.empty() && !names.tags.count(detour)) {
    return kit::Fail(Refuse(where + ": dialer proxy " + Quote(detour) + " is no outbound"));
  }
  // Helpers form a chain. For an outbound "a" without a dialer proxy, "a" dials through "a[kcp]",
  // which dials through the direct outbound "a[dial]"; with a proxy "b", the chain is "a",
  // "a[kcp]", "b". QUIC and the HTTP disguise below are chained in the same way, with "[quic]" and
  // "[http]".
  if (const Json* kcp = KCPSettings(stream)) {
    // The stream's packets leave directly or through the dialer proxy; TLS goes over the
    // stream.
    if (detour.empty() || names.freedom_fragment.count(detour)) {
      // Reached without a dialer proxy and also when it is a freedom outbound: either way the
      // packets leave directly, through a direct outbound made for this chain.
      detour = tag + "[dial]";
      helpers.push_back({{"type", "direct"}, {"tag", detour}});
    }
    KIT_ASSIGN_OR_RETURN(Json k, KCPOutbound(*kcp, tag + "[kcp]", detour, where));
    helpers.push_back(std::move(k));
    out["detour"] = tag + "[kcp]";
    return kit::Ok();
  }
  if (ToLowerAscii(Str(stream, "network")) == "quic") {
    // Without TLS settings a server of this transport shows a certificate it made itself,
    // which nothing can check.
    if (!out.contains("tls")) {
      return kit::Fail(Refuse(where + ": quic without tls is not supported"));
    }
    if (detour.empty() || names.freedom_fragment.count(detour)) {
      detour = tag + "[dial]";
      helpers.push_back({{"type", "direct"}, {"tag", detour}});
    }
    static const Json kNone = Json::object();
    const Json* settings = Get(stream, "quicSettings");
    KIT_ASSIGN_OR_RETURN(Json q, QUICOutbound(settings ? *settings : kNone, out["tls"],
                                              tag + "[quic]", detour, where));
    // The TLS settings now belong to the QUIC helper. Left here as well, they would start a second
    // TLS session inside the QUIC stream.
    out.erase("tls");
    helpers.push_back(std::move(q));
    out["detour"] = tag + "[quic]";
    return kit::Ok();
  }
  if (const Json* header = HTTPHeader(stream)) {
    // The disguise sits right on the TCP connection, under nothing else.
    if (out.contains("tls")) {
      return kit::Fail(Refuse(where + ": tcp header \"http\" under tls is not supported"));
    }
    if (detour.empty() || names.freedom_fragment.count(detour)) {
      detour = tag + "[dial]";
      helpers.push_back({{"type", "direct"}, {"tag", detour}});
    }
    helpers.push_back(HTTPHeaderOutbound(*header, tag + "[http]", detour));
    out["detour"] = tag + "[http]";
    return kit::Ok();
  }
  if (detour.empty()) return kit::Ok();
  // Leaving through a freedom outbound is what dialing does anyway; one that fragments asks
  // for the TLS hello to be split.
  if (auto f = names.freedom_fragment.find(detour); f != names.freedom_fragment.end()) {
    // Without TLS there is no hello to split, and the freedom outbound's fragmenting has no effect
    // on this one.
    if (f->second && out.contains("tls")) out["tls"]["fragment"] = true;
    return kit::Ok();
  }
  // Any other outbound of the document is dialed through by its own tag.
  out["detour"] = detour;
  return kit::Ok();
}

}  // namespace

// `ob.raw` must point to the outbound's object, as it is dereferenced unchecked, and `ob.protocol`
// must be in lower case already, as it is compared exactly. `names` has to know the document's
// outbounds before the first call, since a dialer proxy may stand later in the document.
kit::Result<Json> TranslateOutbound(const Outbound& ob, const Names& names,
                                    const std::string& dns_server, std::vector<Json>& helpers) {
  const Json& o = *ob.raw;
  const std::string where = "outbound " + Quote(ob.tag);
  const Json* settings = Get(&o, "settings");
  Json out = {{"tag", ob.tag}};
  const std::string& p = ob.protocol;
  if (p == "freedom" || p == "direct") {
    out["type"] = "direct";
    // "redirect": every connection goes to this address, port or both instead.
    if (const std::string redirect = Str(settings, "redirect"); !redirect.empty()) {
      std::string host = redirect;
      const size_t colon = redirect.rfind(':');
      const bool bracketed = !redirect.empty() && redirect[0] == '[';
      if (colon != std::string::npos &&
          (bracketed ? redirect.find("]:") == colon - 1 : redirect.find(':') == colon)) {
        host = redirect.substr(0, colon);
        auto port = ParseInt(redirect.substr(colon + 1));
        if (!port || *port < 1 || *port > 65535) {
          return kit::Fail(Refuse(where + ": bad redirect " + Quote(redirect)));
        }
        out["override_port"] = *port;
      }
      if (bracketed && host.size() >= 2 && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      // Empty after a redirect such as ":53": the port is replaced and each connection keeps its
      // own address.
      if (!host.empty()) out["override_address"] = host;
    }
    const std::string strategy = ToLowerAscii(Str(settings, "domainStrategy"));
    // "AsIs" or no strategy leaves the resolver out. When Strategy() has no platform name for the
    // given one, the resolver is still set, without a "strategy".
    if (!strategy.empty() && strategy != "asis") {
      Json resolver = {{"server", dns_server}};
      if (auto s = Strategy(strategy); !s.empty()) resolver["strategy"] = s;
      out["domain_resolver"] = resolver;
    }
    return out;
  }
  if (p == "blackhole" || p == "block") {
    out["type"] = "block";
    return out;
  }
  if (p == "dns") {
    out["type"] = "dns";
    return out;
  }
  if (p == "vless" || p == "vmess") {
    KIT_ASSIGN_OR_RETURN(const Json* server, FirstServer(settings, "vnext", where));
    // In the flat form the server and the user are both the settings object, so the id and the
    // other user members are read from there.
    const Json* user = FirstUser(server);
    out["type"] = p;
    KIT_TRY(Address(server, out, where));
    const std::string id = Str(user, "id");
    if (id.empty()) return kit::Fail(Refuse(where + ": no user id"));
    out["uuid"] = id;
    if (p == "vless") {
      const std::string enc = Str(user, "encryption");
      if (!enc.empty() && enc != "none") {
        return kit::Fail(Refuse(where + ": vless encryption " + Quote(enc) + " is not supported"));
      }
      if (auto flow = Str(user, "flow"); !flow.empty()) out["flow"] = flow;
    } else {
      std::string security = Str(user, "security");
      // A missing security becomes "auto". An alterId of zero, or one that cannot be read, is left
      // out.
      out["security"] = security.empty() ? "auto" : security;
      if (auto alter = ParseInt(Str(user, "alterId")); alter && *alter > 0) {
        out["alter_id"] = *alter;
      }
    }
    // The address written by Address goes along as the fallback for the TLS server name.
    KIT_TRY(Stream(o, out["server"].get<std::string>(), out, names, ob.tag, helpers, where));
    return out;
  }
  if (p == "trojan" || p == "shadowsocks" || p == "socks" || p == "http") {
    KIT_ASSIGN_OR_RETURN(const Json* server, FirstServer(settings, "servers", where));
    out["type"] = p;
    KIT_TRY(Address(server, out, where));
    if (p == "trojan") {
      out["password"] = Str(server, "password");
    } else if (p == "shadowsocks") {
      out["method"] = Str(server, "method");
      out["password"] = Str(server, "password");
      if (Bool(server, "uot")) out["udp_over_tcp"] = true;
    } else {
      if (p == "socks") out["version"] = "5";
      const Json* user = FirstUser(server);
      // The comparison of pointers tells whether FirstUser found a listed user; if it handed back
      // the server itself, no credentials are written.
      if (user != server) {
        out["username"] = Str(user, "user");
        out["password"] = Str(user, "pass");
      }
    }
    // These two do not go through Stream. Security, a network other than TCP and mux are refused
    // by name here, since dropping them silently would give an outbound that speaks something else
    // than its server expects.
    if (p == "socks" || p == "shadowsocks") {
      const Json* stream = Get(&o, "streamSettings");
      const std::string security = ToLowerAscii(Str(stream, "security"));
      if (!security.empty() && security != "none") {
        return kit::Fail(Refuse(where + ": security " + Quote(security) + " over " + p +
                                " is not supported"));
      }
      const std::string network = ToLowerAscii(Str(stream, "network"));
      if (!network.empty() && network != "tcp" && network != "raw") {
        return kit::Fail(Refuse(where + ": transport " + Quote(network) + " over " + p +
                                " is not supported"));
      }
      if (Bool(Get(&o, "mux"), "enabled")) {
        return kit::Fail(Refuse(where + ": mux over " + p + " is not supported"));
      }
      std::string detour = Str(Get(&o, "proxySettings"), "tag");
      if (detour.empty()) detour = Str(Get(stream, "sockopt"), "dialerProxy");
      // A freedom outbound as dialer proxy means dialing directly, so no detour is set; there is
      // no TLS here that it could fragment. Any other name must be an outbound of the document, as
      // in Stream.
      if (!detour.empty() && !names.freedom_fragment.count(detour)) {
        if (!names.tags.count(detour)) {
          return kit::Fail(Refuse(where + ": dialer proxy " + Quote(detour) + " is no outbound"));
        }
        out["detour"] = detour;
      }
      return out;
    }
    // Trojan and http are left at this point, and both may carry a transport, TLS and helpers.
    KIT_TRY(Stream(o, out["server"].get<std::string>(), out, names, ob.tag, helpers, where));
    return out;
  }
  return kit::Fail(Refuse(where + ": protocol " + Quote(p) + " is not supported"));
}

}  // namespace sidecar::internal
