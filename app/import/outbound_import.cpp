/*
 * Turns one outbound object of an imported document into a profile. outboundToProfileEx chooses
 * the reading: a sidecar object is rebuilt key by key in xrayOutboundToProfile, which leaves
 * transport and TLS to applyXrayStream, while a flat object is copied through the allow-list in
 * outboundToProfile. The flat path needs the sanitiser because it copies what the document wrote;
 * the rebuilt path writes just the keys spelled out in its code. Both give the profile a fresh id.
 * An object that carries no proxy, or lacks what a profile needs, ends as nullopt and not as an
 * error.
 */
#include "app/import/outbound_import.h"

#include <array>
#include <set>

#include "app/import/import_text.h"
#include "app/import/xray_outbounds.h"
#include "kit/text/text.h"

namespace app {

namespace {

using Keys = std::set<std::string, std::less<>>;

std::string lowerAscii(std::string_view s) { return kit::text::ToLowerAscii(s); }

// Dial and identity keys every type may carry. "detour" is not among them: it names an outbound
// of the source document, which the connection's configuration does not have.
const Keys& commonKeys() {
  static const Keys k = {"type",           "tag",
                         "server",         "server_port",
                         "network",        "connect_timeout",
                         "tcp_fast_open",  "tcp_multi_path",
                         "udp_fragment",   "domain_strategy",
                         "fallback_delay", "domain_resolver"};
  return k;
}

// Keys a type adds to the common ones. Types not listed keep the common keys only.
const Keys* typeKeys(std::string_view type) {
  // The type names are in lower case, so the caller lower-cases the type first; "VLESS" would find
  // nothing and keep the common keys only. The table is static and never changed, so the returned
  // pointer stays valid.
  static const std::map<std::string, Keys, std::less<>> table = {
      {"vless", {"uuid", "flow", "tls", "transport", "packet_encoding", "multiplex"}},
      {"vmess",
       {"uuid", "security", "alter_id", "global_padding", "authenticated_length", "tls",
        "transport", "packet_encoding", "multiplex"}},
      {"trojan", {"password", "tls", "transport", "multiplex"}},
      {"shadowsocks", {"method", "password", "plugin", "plugin_opts", "udp_over_tcp", "multiplex"}},
      {"socks", {"version", "username", "password", "udp_over_tcp"}},
      {"http", {"username", "password", "path", "headers", "tls"}},
      {"hysteria2",
       {"server_ports", "hop_interval", "up_mbps", "down_mbps", "obfs", "password", "tls",
        "brutal_debug"}},
      {"hysteria",
       {"server_ports", "hop_interval", "up", "up_mbps", "down", "down_mbps", "obfs", "auth",
        "auth_str", "recv_window_conn", "recv_window", "disable_mtu_discovery", "tls"}},
      {"tuic",
       {"uuid", "password", "congestion_control", "udp_relay_mode", "udp_over_stream",
        "zero_rtt_handshake", "heartbeat", "tls"}},
      {"anytls",
       {"password", "idle_session_check_interval", "idle_session_timeout", "min_idle_session",
        "tls"}},
      {"shadowtls", {"version", "password", "tls"}},
      {"ssh",
       {"user", "password", "private_key", "private_key_passphrase", "host_key",
        "host_key_algorithms", "client_version"}},
      // "address" and "listen_port" belong to the endpoint form, which the import refuses: they
      // are kept so that it can tell that form.
      {"wireguard",
       {"local_address", "private_key", "peers", "peer_public_key", "pre_shared_key", "reserved",
        "workers", "mtu", "gso", "address", "listen_port"}},
      // The Tor outbound's remaining keys all name a program, its arguments or local files.
      {"tor", {}},
  };
  auto it = table.find(type);
  return it == table.end() ? nullptr : &it->second;
}

// Keys dropped at any depth of an imported document: programs, their arguments, local files,
// local interfaces, and switches that turn a check off (only the user's own edit may set them).
bool deniedKey(std::string_view key) {
  // The array size must match the list. A larger size would leave empty entries at the end, and
  // those would match an empty key.
  static constexpr std::array<std::string_view, 17> kDenied = {
      "executable_path", "extra_args", "data_directory", "torrc", "protect_path", "netns",
      "routing_mark", "bind_interface", "interface_name", "system_interface", "inet4_bind_address",
      "inet6_bind_address", "accept_any_host_key",
      // sidecar spellings
      "certificateFile", "keyFile", "mark", "interface"};
  for (auto d : kDenied) {
    if (key == d) return true;
  }
  // The suffixes catch file keys that are not listed above, such as "certificate_path" or
  // "config_path", in any letter case. A plain "path" lacks the underscore and stays, which the ws
  // and http transports rely on.
  const std::string k = lowerAscii(key);
  return k.ends_with("_path") || k.ends_with("path_list") || k.ends_with("file");
}

void dropDenied(Json& v) {
  if (v.is_object()) {
    // Erasing yields the next position, so the iterator advances only past a kept key. A denied
    // key goes together with all that is under it.
    for (auto it = v.begin(); it != v.end();) {
      if (deniedKey(it.key())) {
        it = v.erase(it);
      } else {
        dropDenied(it.value());
        ++it;
      }
    }
  } else if (v.is_array()) {
    // Elements are cleaned but not removed, so an array keeps its length even when an object in it
    // ends up empty.
    for (auto& e : v) dropDenied(e);
  }
}

}  // namespace

int64_t portOr(int64_t v, int64_t def) { return v >= 1 && v <= 65535 ? v : def; }

Json sanitizeImportedOutbound(const Json& outbound) {
  // Anything but an object is handed back unchanged; outboundToProfileEx refuses such an outbound
  // later.
  if (!outbound.is_object()) return outbound;
  const std::string type = lowerAscii(mapStr(outbound, {"type"}));
  const Keys* extra = typeKeys(type);
  Json out = Json::object();
  for (auto it = outbound.begin(); it != outbound.end(); ++it) {
    // Key names are compared exactly, although the type was lower-cased. For a type missing from
    // the table `extra` is null and the common keys alone pass.
    const bool allowed = commonKeys().contains(it.key()) || (extra && extra->contains(it.key()));
    if (allowed) out[it.key()] = it.value();
  }
  // The allow-list sees the top level only, and a value such as "tls" is copied whole. This pass
  // removes denied keys inside it: {"tls":{"enabled":true,"key_path":"/k"}} keeps just "enabled".
  dropDenied(out);
  return out;
}

Json sanitizeImportedSidecar(const Json& doc) {
  Json out = doc;
  dropDenied(out);
  return out;
}

Profile outboundToProfile(const Json& obj) {
  Profile p;
  p.id = newID();
  // When no copy can be made the outbound stays unset, which outboundToProfileEx checks before it
  // returns the profile.
  if (auto copy = cloneMap(&obj)) p.outbound = sanitizeImportedOutbound(*copy);
  const Json* type = member(&obj, "type");
  // The fields below are read from the original object. The type keeps the letter case the
  // document used, while the sanitiser looked it up in lower case.
  if (type && type->is_string()) p.type = type->get<std::string>();
  const Json* server = member(&obj, "server");
  if (server && server->is_string()) p.server = server->get<std::string>();
  const Json* tag = member(&obj, "tag");
  if (tag && tag->is_string()) p.name = tag->get<std::string>();
  const Json* name = member(&obj, "name");
  // A non-empty "name" outranks the tag; an empty one leaves the tag in place.
  if (name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    p.name = name->get<std::string>();
  }
  const Json* port = member(&obj, "server_port");
  if (port && (kit::json::IsNumber(*port) || port->is_string())) {
    // Port 0 means that no usable port was given: "1080" as a string gives 1080, while 99999 is
    // out of range and gives 0. The profile is kept in both cases.
    p.port = portOr(asInt(*port, 0), 0);
  }
  // Trimming covers a missing half: type "socks" without a server gives "socks", not "socks ".
  // This runs before the caller looks at its fallback name, so a flat object with a type is named
  // after itself.
  if (p.name.empty()) p.name = std::string(kit::text::TrimSpace(p.type + " " + p.server));
  return p;
}

std::optional<Profile> outboundToProfileEx(const Json& obj, std::string_view fallbackName) {
  if (!obj.is_object()) return std::nullopt;
  const std::string kind = lowerAscii(mapStr(obj, {"type"}));
  const std::string protocol = lowerAscii(mapStr(obj, {"protocol"}));
  // Any one of these objects marks the sidecar shape. They matter when both "type" and "protocol"
  // are present, since "protocol" alone already settles it.
  const bool xrayParts = asMap(member(&obj, "settings")) || asMap(member(&obj, "streamSettings")) ||
                         asMap(member(&obj, "stream_settings"));
  if (!protocol.empty() && (kind.empty() || xrayParts)) {
    if (skipOutboundKind(protocol)) return std::nullopt;
    if (auto p = xrayOutboundToProfile(obj, fallbackName)) return p;
    // An object that also has a "type" gets a second chance as the flat shape below. Without one
    // there is nothing left to read.
    if (kind.empty()) return std::nullopt;
  }
  if (skipOutboundKind(kind)) return std::nullopt;
  Profile p = outboundToProfile(obj);
  // This label replaces the name outboundToProfile chose, because a remark outranks name and tag
  // and because labels may arrive base64-encoded.
  const std::string label = decodeLabel(mapStr(obj, {"remarks", "remark", "name"}));
  if (!label.empty()) {
    p.name = label;
  } else if (p.name.empty()) {
    p.name = std::string(fallbackName);
  }
  // The type is required here: {"tag":"x"} gets a name from its tag but still gives no profile.
  if (p.type.empty() || !p.outbound || !p.outbound->is_object()) return std::nullopt;
  return p;
}

std::optional<Profile> xrayOutboundToProfile(const Json& obj, std::string_view fallbackName) {
  const std::string protocol = lowerAscii(mapStr(obj, {"protocol"}));
  if (skipOutboundKind(protocol)) return std::nullopt;
  const Json* settings = asMap(member(&obj, "settings"));
  const Json* stream = asMap(member(&obj, "streamSettings"));
  if (!stream) stream = asMap(member(&obj, "stream_settings"));
  // The document's name ranks above the tag here, while the flat shape prefers the object's own
  // tag. The tag is taken as it is, without decoding.
  const std::string name = first({decodeLabel(mapStr(obj, {"remarks", "remark"})),
                                  decodeLabel(fallbackName), mapStr(obj, {"tag"})});

  Json ob = Json::object();
  std::string server;
  if (protocol == "vless" || protocol == "vmess") {
    // Two layouts are accepted: a "vnext" list whose first object holds address, port and users,
    // or the same values directly in "settings". In the second case `entry` and `settings` are the
    // same object.
    const Json* entry = firstMapIn(member(settings, "vnext"));
    if (!entry) entry = settings;
    const Json* user = firstMapIn(member(entry, "users"));
    ob["type"] = protocol;
    server = mapStr(entry, {"address"});
    if (server.empty()) server = mapStr(settings, {"address", "server"});
    const Json* entryPort = member(entry, "port");
    int64_t port = asInt(entryPort, 443);
    const int64_t settingsPort = asInt(member(settings, "port"), 0);
    // A missing entry port reads as 443 and cannot be told from a written 443, so its presence is
    // tested separately. With no port in the entry and 8443 in "settings" the result is 8443; with
    // neither it is 443. A written entry port other than 0 wins.
    if (settingsPort != 0 && (!entryPort || port == 0)) port = settingsPort;
    ob["server_port"] = portOr(port, 443);
    std::string uuid = mapStr(user, {"id"});
    if (uuid.empty()) uuid = mapStr(settings, {"id", "uuid"});
    ob["uuid"] = uuid;
    if (protocol == "vless") {
      // The flow comes from the user entry only. One written directly in "settings" is not carried
      // over, and the tests pin this.
      if (auto flow = mapStr(user, {"flow"}); !flow.empty()) ob["flow"] = flow;
    } else {
      ob["security"] = first({mapStr(user, {"security"}), "auto"});
      // The key is left out when the value is 0, while "security" is written in any case and
      // defaults to "auto".
      if (int64_t aid = asInt(member(user, "alterId"), 0); aid != 0) ob["alter_id"] = aid;
    }
  } else if (protocol == "trojan" || protocol == "shadowsocks") {
    // As with "vnext", the first object of the list is used, and "settings" itself stands in when
    // there is none.
    const Json* s = firstMapIn(member(settings, "servers"));
    if (!s) s = settings;
    server = mapStr(s, {"address"});
    if (protocol == "trojan") {
      ob["type"] = "trojan";
      ob["server_port"] = portOr(asInt(member(s, "port"), 443), 443);
    } else {
      ob["type"] = "shadowsocks";
      // The default serves twice, for a missing port and for one outside 1..65535.
      ob["server_port"] = portOr(asInt(member(s, "port"), 8388), 8388);
      ob["method"] = first({mapStr(s, {"method"}), mapStr(settings, {"method"})});
    }
    ob["password"] = first({mapStr(s, {"password"}), mapStr(settings, {"password"})});
  } else if (protocol == "hysteria" || protocol == "hysteria2") {
    // Both protocol names give a "hysteria2" outbound.
    ob["type"] = "hysteria2";
    server = first({mapStr(settings, {"address", "server"}), mapStr(obj, {"server"})});
    int64_t port = asInt(member(settings, "port"), 0);
    // The address and port may also sit at the top level of the object. Here 0 stands for "not
    // found", so 443 is applied only after both places were read.
    if (port == 0) port = asInt(member(&obj, "port"), 0);
    ob["server_port"] = portOr(port, 443);
    ob["password"] = first({mapStr(settings, {"password", "auth"})});
  } else {
    return std::nullopt;
  }
  // A profile needs a server: a trojan entry with just a port ends here.
  if (server.empty()) return std::nullopt;
  ob["server"] = server;
  ob["tag"] = name.empty() ? server : name;
  // The server must be known by now, since it is the last choice for the TLS server name.
  applyXrayStream(ob, stream, server);

  Profile p;
  p.id = newID();
  p.name = name.empty() ? server : name;
  p.type = ob["type"].get<std::string>();
  p.server = server;
  p.port = ob["server_port"].get<int64_t>();
  // The outbound is moved last, because the type and port above are read out of it.
  p.outbound = std::move(ob);
  return p;
}

void applyXrayStream(Json& ob, const Json* stream, std::string_view server) {
  if (!stream || !stream->is_object()) return;
  const std::string network = lowerAscii(mapStr(stream, {"network"}));
  auto pathHost = [](Json& t, const Json* s) {
    if (auto path = mapStr(s, {"path"}); !path.empty()) t["path"] = path;
    if (auto host = mapStr(s, {"host"}); !host.empty()) t["host"] = host;
  };
  // A network not matched below, such as "tcp" or "raw", leaves the outbound without "transport".
  if (network == "grpc") {
    const Json* g = asMap(member(stream, "grpcSettings"));
    if (!g) g = asMap(member(stream, "grpc_settings"));
    Json t = {{"type", "grpc"}};
    if (auto sn = mapStr(g, {"serviceName", "service_name"}); !sn.empty()) t["service_name"] = sn;
    ob["transport"] = std::move(t);
  } else if (network == "http" || network == "h2") {
    Json t = {{"type", "http"}};
    if (auto path = mapStr(member(stream, "httpSettings"), {"path"}); !path.empty()) {
      t["path"] = path;
    }
    ob["transport"] = std::move(t);
  } else if (network == "xhttp" || network == "splithttp") {
    const Json* x = asMap(member(stream, "xhttpSettings"));
    if (!x) x = asMap(member(stream, "splithttpSettings"));
    // Both names become an "httpupgrade" transport that keeps path and host; other settings are
    // not read.
    Json t = {{"type", "httpupgrade"}};
    pathHost(t, x);
    ob["transport"] = std::move(t);
  } else if (network == "ws" || network == "websocket") {
    const Json* w = asMap(member(stream, "wsSettings"));
    if (!w) w = asMap(member(stream, "ws_settings"));
    Json t = {{"type", "ws"}};
    if (auto path = mapStr(w, {"path"}); !path.empty()) t["path"] = path;
    // The header outranks the plain "host" key: headers {"host":"hh"} beside "host":"h" gives
    // "hh". Either way the result is written as a "Host" header.
    const std::string host =
        first({mapStr(member(w, "headers"), {"Host", "host"}), mapStr(w, {"host"})});
    if (!host.empty()) t["headers"] = {{"Host", host}};
    ob["transport"] = std::move(t);
  } else if (network == "httpupgrade") {
    Json t = {{"type", "httpupgrade"}};
    pathHost(t, asMap(member(stream, "httpupgradeSettings")));
    ob["transport"] = std::move(t);
  }

  const std::string security = lowerAscii(mapStr(stream, {"security"}));
  if (security == "tls") {
    const Json* t = asMap(member(stream, "tlsSettings"));
    if (!t) t = asMap(member(stream, "tls_settings"));
    Json tls = {{"enabled", true}};
    if (auto sn = first({mapStr(t, {"serverName", "server_name"}), std::string(server)});
        !sn.empty()) {
      tls["server_name"] = sn;
    }
    const Json* insecure = member(t, "allowInsecure");
    // Only a JSON true turns certificate checks off; the string "true" or the number 1 is ignored.
    if (insecure && insecure->is_boolean() && insecure->get<bool>()) tls["insecure"] = true;
    if (auto fp = mapStr(t, {"fingerprint"}); !fp.empty()) {
      tls["utls"] = {{"enabled", true}, {"fingerprint", fp}};
    }
    if (const Json* alpn = asSlice(member(t, "alpn"))) {
      Json list = Json::array();
      for (const auto& a : *alpn) {
        // Numbers become text and empty entries are skipped, so ["h2","",5] gives ["h2","5"]. If
        // nothing remains, the key is left out.
        if (auto s = asString(a); !s.empty()) list.push_back(s);
      }
      if (!list.empty()) tls["alpn"] = std::move(list);
    }
    ob["tls"] = std::move(tls);
  } else if (security == "reality") {
    const Json* r = asMap(member(stream, "realitySettings"));
    if (!r) r = asMap(member(stream, "reality_settings"));
    Json tls = {{"enabled", true}};
    // The single name is preferred, then the first of the list form, then the server address.
    if (auto sn = first({mapStr(r, {"serverName", "server_name"}),
                         firstStringIn(r, {"serverNames", "server_names"}), std::string(server)});
        !sn.empty()) {
      tls["server_name"] = sn;
    }
    // Reality sets a fingerprint in every case, with "chrome" as the default, while the plain TLS
    // branch above adds one only when the document names it.
    tls["utls"] = {{"enabled", true},
                   {"fingerprint", first({mapStr(r, {"fingerprint"}), "chrome"})}};
    // Both values are written even when empty, so a document without a short id gives
    // "short_id":"".
    tls["reality"] = {{"enabled", true},
                      {"public_key", first({mapStr(r, {"publicKey", "public_key"}),
                                            firstStringIn(r, {"publicKeys", "public_keys"})})},
                      {"short_id", first({mapStr(r, {"shortId", "short_id"}),
                                          firstStringIn(r, {"shortIds", "short_ids"})})}};
    ob["tls"] = std::move(tls);
  }
}

}  // namespace app
