/*
 * Builds the sidecar's form of a platform outbound in two halves: server and user data under
 * "settings", and the connection under "streamSettings". pelorixOutboundToXray turns away input it
 * cannot carry before it builds anything, then starts the stream as plain "tcp" and passes it to
 * applyTransport and applySecurity, which edit that one object in place. The helpers write
 * different keys, so neither undoes the other's work.
 */
#include "app/synth/outbound_convert.h"

#include <string>

#include "kit/text/text.h"

namespace app {

namespace {

// Transport part of the stream settings; unknown transports leave plain "tcp".
void applyTransport(const Json& outbound, Json& stream) {
  const Json* transport = asMap(member(&outbound, "transport"));
  if (!transport) return;
  std::string type = kit::text::ToLower(mapStr(transport, {"type"}));
  if (type == "ws") {
    // "network" and its settings object are written together even when the object stays empty, so
    // an "http" transport with an empty host list and no path still gives "httpSettings":{}.
    Json ws = Json::object();
    if (auto path = mapStr(transport, {"path"}); !path.empty()) ws["path"] = path;
    if (const Json* headers = asMap(member(transport, "headers"))) ws["headers"] = *headers;
    stream["network"] = "ws";
    stream["wsSettings"] = std::move(ws);
  } else if (type == "grpc") {
    Json grpc = Json::object();
    if (auto name = mapStr(transport, {"service_name"}); !name.empty()) {
      grpc["serviceName"] = name;
    }
    stream["network"] = "grpc";
    stream["grpcSettings"] = std::move(grpc);
  } else if (type == "http") {
    // HTTP/2 ("h2" in links): the sidecar reads the host list and the path from "httpSettings".
    Json http = Json::object();
    // The platform's host may be a list or a single text. Both end up as a list here, so
    // "h.example" becomes ["h.example"].
    Json hosts = Json::array();
    if (const Json* list = asSlice(member(transport, "host"))) {
      for (const auto& h : *list) {
        // Trimming only decides whether an entry is blank; the text is kept with the spaces it
        // had.
        if (auto text = asString(&h); !kit::text::TrimSpace(text).empty()) hosts.push_back(text);
      }
    } else if (auto host = mapStr(transport, {"host"}); !host.empty()) {
      hosts.push_back(host);
    }
    if (!hosts.empty()) http["host"] = std::move(hosts);
    if (auto path = mapStr(transport, {"path"}); !path.empty()) http["path"] = path;
    stream["network"] = "http";
    stream["httpSettings"] = std::move(http);
  } else if (type == "httpupgrade") {
    Json hu = Json::object();
    if (auto path = mapStr(transport, {"path"}); !path.empty()) hu["path"] = path;
    if (auto host = mapStr(transport, {"host"}); !host.empty()) hu["host"] = host;
    stream["network"] = "httpupgrade";
    stream["httpupgradeSettings"] = std::move(hu);
  }
}

// TLS or REALITY; written only when "tls" is an object that is enabled or says nothing about it.
void applySecurity(const Json& outbound, const std::string& server, Json& stream) {
  const Json* tls = asMap(member(&outbound, "tls"));
  if (!tls) return;
  // A missing "enabled" counts as on, so "tls":{} still gives TLS with the server's own name.
  const Json* enabled = member(tls, "enabled");
  if (enabled && !isTrue(enabled)) return;
  const Json* utls = asMap(member(tls, "utls"));
  // An empty "server_name" falls back to the server address, here and in both security forms
  // below.
  std::string serverName = first({mapStr(tls, {"server_name"}), server});
  const Json* reality = asMap(member(tls, "reality"));
  // A public key is enough to choose REALITY, even beside "enabled": false.
  if (reality && (isTrue(member(reality, "enabled")) || !mapStr(reality, {"public_key"}).empty())) {
    Json rs = {{"serverName", serverName},
               {"publicKey", mapStr(reality, {"public_key"})},
               {"shortId", mapStr(reality, {"short_id"})}};
    // Without a "utls" object no fingerprint is written. With one that names none, REALITY gets
    // "chrome", while the TLS form below gets an empty text.
    if (utls) rs["fingerprint"] = first({mapStr(utls, {"fingerprint"}), "chrome"});
    stream["security"] = "reality";
    stream["realitySettings"] = std::move(rs);
    // Leaving here keeps the TLS part from replacing "security"; "insecure" and "alpn" are not
    // carried over to REALITY.
    return;
  }
  Json ts = {{"serverName", serverName}};
  if (isTrue(member(tls, "insecure"))) ts["allowInsecure"] = true;
  if (utls) ts["fingerprint"] = mapStr(utls, {"fingerprint"});
  if (const Json* alpn = asSlice(member(tls, "alpn")); alpn && !alpn->empty()) ts["alpn"] = *alpn;
  stream["security"] = "tls";
  stream["tlsSettings"] = std::move(ts);
}

}  // namespace

std::optional<Json> pelorixOutboundToXray(const Json& outbound) {
  if (!outbound.is_object()) return std::nullopt;
  std::string type = kit::text::ToLower(mapStr(outbound, {"type"}));
  std::string server = mapStr(outbound, {"server"});
  int64_t port = asInt(member(&outbound, "server_port"), 0);
  // A missing port reads as 0 and is refused like an explicit 0.
  if (server.empty() || port == 0) return std::nullopt;
  std::string tag = first({mapStr(outbound, {"tag"}), "proxy"});

  Json settings;
  if (type == "vless") {
    Json user = {{"id", mapStr(outbound, {"uuid"})}, {"encryption", "none"}};
    if (auto flow = mapStr(outbound, {"flow"}); !flow.empty()) user["flow"] = flow;
    settings = {{"vnext", Json::array({{{"address", server},
                                        {"port", port},
                                        {"users", Json::array({std::move(user)})}}})}};
  } else if (type == "vmess") {
    Json user = {{"id", mapStr(outbound, {"uuid"})},
                 {"security", first({mapStr(outbound, {"security"}), "auto"})},
                 {"alterId", asInt(member(&outbound, "alter_id"), 0)}};
    settings = {{"vnext", Json::array({{{"address", server},
                                        {"port", port},
                                        {"users", Json::array({std::move(user)})}}})}};
  } else if (type == "trojan") {
    // Trojan has no user list: the password sits beside the address, under "servers" instead of
    // "vnext".
    settings = {{"servers", Json::array({{{"address", server},
                                          {"port", port},
                                          {"password", mapStr(outbound, {"password"})}}})}};
  } else {
    return std::nullopt;
  }

  Json stream = {{"network", "tcp"}};
  applyTransport(outbound, stream);
  applySecurity(outbound, server, stream);
  // The protocol is the lower-cased type, so "VLESS" comes out as "vless".
  return Json{{"tag", tag},
              {"protocol", type},
              {"settings", std::move(settings)},
              {"streamSettings", std::move(stream)}};
}

}  // namespace app
