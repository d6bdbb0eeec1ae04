/*
 * Starts the proxy servers by assembling their JSON configuration as text and handing it to
 * Peer::Start. "{config}" and "{port}" stay in the text for Peer to fill in. The V2Ray helpers
 * build the pieces from the inside out: TLS members go into a stream object, that into an inbound,
 * and that into StartV2Ray. Nothing is escaped, so arguments must already be fit for a JSON
 * string.
 */
#include "tests/support/proxy_peers.h"

#include <vector>

#include "tests/support/command.h"

namespace qv::testing {

kit::Result<std::unique_ptr<Peer>> StartV2Ray(const std::string& inbound,
                                              const std::string& redirect) {
  PeerOptions o;
  o.program = "v2ray";
  o.args = {"-config", "{config}"};
  o.config_name = "v2ray.json";
  // `inbound` loses its opening brace so that its members continue the object begun here:
  // {"protocol":"vless"} ends up as "port":{port},"protocol":"vless"}. It must therefore be a
  // non-empty object.
  o.config = R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":{port},)" +
             inbound.substr(1) + R"(],"outbounds":[{"protocol":"freedom")" +
             (redirect.empty() ? "" : R"(,"settings":{"redirect":")" + redirect + R"("})") + "}]}";
  return Peer::Start(o);
}

std::string V2RayVlessInbound(const std::string& uuid, const std::string& stream) {
  return R"({"protocol":"vless","settings":{"clients":[{"id":")" + uuid +
         R"("}],"decryption":"none"})" +
         (stream.empty() ? "" : R"(,"streamSettings":)" + stream) + "}";
}

// The result has no braces around it, so a caller can add members such as the network type before
// wrapping it for V2RayVlessInbound.
std::string V2RayTLSServerSettings(const TestCertificates& certs) {
  return R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
         certs.Path("srv.pem") + R"(","keyFile":")" + certs.Path("srv.key") + R"("}]})";
}

kit::Result<std::unique_ptr<Peer>> StartTrojan(const TestCertificates& certs,
                                               const std::string& password,
                                               uint16_t fallback_port) {
  PeerOptions o;
  o.program = "trojan";
  o.args = {"--config", "{config}"};
  o.config_name = "trojan.json";
  o.config = R"({"run_type":"server","local_addr":"127.0.0.1","local_port":{port},)"
             R"("remote_addr":"127.0.0.1","remote_port":)" +
             std::to_string(fallback_port) + R"(,"password":[")" + password +
             R"("],"log_level":2,"ssl":{"cert":")" + certs.Path("srv.pem") + R"(","key":")" +
             certs.Path("srv.key") + R"("}})";
  return Peer::Start(o);
}

}  // namespace qv::testing
