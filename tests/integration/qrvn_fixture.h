// What the QRVN end-to-end tests share: v2ray at both ends of the chain around a QRVN runtime,
// the documents a panel hands out for a QRVN profile, and the program's own check run over
// them. The tests that include this define QV_QUORVANTA_BIN and link the app's core and
// qv_program_check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "app/synth/synth_sidecar.h"
#include "kit/base/error.h"
#include "kit/text/base64.h"
#include "kit/text/hex.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/program_check.h"
#include "tests/support/temp_dir.h"

namespace qv::testing::qrvn_e2e {

// Peer::Start picks a free port that another test may take first; try again then.
inline kit::Result<std::unique_ptr<Peer>> StartPeer(const PeerOptions& o) {
  kit::Result<std::unique_ptr<Peer>> p = kit::Fail("not started");
  for (int i = 0; i < 3 && !p; ++i) p = Peer::Start(o);
  return p;
}

// v2ray with one inbound on 127.0.0.1 (`inbound`: the members after "listen" and "port") and
// the outbounds listed in `outbound`.
inline kit::Result<std::unique_ptr<Peer>> V2Ray(const std::string& inbound,
                                                const std::string& outbound) {
  PeerOptions o;
  o.program = "v2ray";
  o.args = {"-config", "{config}"};
  o.config_name = "v2ray.json";
  o.config = R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":{port},)" +
             inbound + R"(}],"outbounds":[)" + outbound + "]}";
  return StartPeer(o);
}

// The far end: v2ray's VLESS inbound for `uuid`, which the QRVN server's streams reach, sending
// on to wherever each request asks.
inline kit::Result<std::unique_ptr<Peer>> VlessServer(const std::string& uuid) {
  return V2Ray(
      R"("protocol":"vless","settings":{"clients":[{"id":")" + uuid + R"("}],"decryption":"none"})",
      R"({"protocol":"freedom"})");
}

// The near end: v2ray with a SOCKS inbound and a VLESS outbound (`uuid`) to the runtime's port.
inline kit::Result<std::unique_ptr<Peer>> SocksToVless(const std::string& uuid, uint16_t port) {
  return V2Ray(R"("protocol":"socks","settings":{"auth":"noauth","udp":false})",
               R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                   std::to_string(port) + R"(,"users":[{"id":")" + uuid +
                   R"(","encryption":"none"}]}]}})");
}

// A QRVN server as the entry "main" of a sidecar document's "qrvn" list.
inline nlohmann::json QrvnEntry(const std::string& transport, const std::string& server, int port,
                                std::span<const uint8_t> key, std::span<const uint8_t> device,
                                const std::string& secret) {
  return {{"tag", "main"},
          {"transport", transport},
          {"server", server},
          {"port", port},
          {"serverKey", kit::text::base64::Std.Encode(std::as_bytes(key))},
          {"deviceId", kit::text::hex::Encode(std::as_bytes(device))},
          {"deviceSecret", kit::text::hex::Encode(secret)}};
}

// The sidecar document a panel hands out for a VLESS profile (`uuid`) whose outbound dials the
// QRVN runtime's placeholder, with `entry` in its "qrvn" list.
inline nlohmann::json QrvnSidecarDocument(const std::string& uuid, nlohmann::json entry) {
  const nlohmann::json outbound = {{"type", "vless"},
                                   {"tag", "proxy"},
                                   {"server", "127.0.0.1"},
                                   {"server_port", 1},
                                   {"uuid", uuid}};
  auto doc = nlohmann::json::parse(app::buildXraySidecarFromPelorix(&outbound));
  for (auto& o : doc["outbounds"]) {
    if (o.value("protocol", "") == "vless")
      o["settings"]["vnext"][0]["port"] = "__QRVN_PORT_main__";
  }
  doc["qrvn"] = nlohmann::json::array({std::move(entry)});
  return doc;
}

// The program's state with `settings` and one profile, selected, whose configuration is `doc`;
// `server` is the address the profile shows.
inline nlohmann::json OneProfileState(nlohmann::json settings, const std::string& server,
                                      const nlohmann::json& doc) {
  return {{"settings", std::move(settings)},
          {"settingsRev", 6},
          {"profiles", nlohmann::json::array({{{"id", "p1"},
                                               {"name", "own server"},
                                               {"type", "vless"},
                                               {"server", server},
                                               {"port", 1},
                                               {"xrayJson", doc.dump()}}})},
          {"subscriptions", nlohmann::json::array()},
          {"selectedId", "p1"}};
}

// `quorvanta --check` with the state in `data_dir`, its probes at `base`, on a check port of
// its own: `taken` (when set) is called with that local port before the program starts.
inline kit::Result<CommandResult> RunCheck(const std::string& data_dir, const std::string& base,
                                           const std::function<void(uint16_t)>& taken = nullptr) {
  CheckRunOptions options;
  options.taken = taken;
  return qv::testing::RunCheck(
      {"env",
       "QUORVANTA_TEST_ENDPOINTS=connectivity=" + base + "/generate_204;ipecho=" + base + "/ip",
       QV_QUORVANTA_BIN, "--check", "--data", data_dir},
      options);
}

// nginx answering the check's probes: 204 for connectivity, a fixed address for the IP echo.
inline kit::Result<std::unique_ptr<Peer>> StartProbes() {
  NginxSite site;
  site.http = "  default_type text/plain;\n";
  site.server =
      "    location = /generate_204 { return 204; }\n"
      "    location = /ip { return 200 \"198.51.100.23\\n\"; }\n";
  return StartPeer(NginxPeer(site));
}

// `quorvanta --check` in mixed mode over a state whose selected profile is `doc`, probing an
// nginx of its own by name (private addresses go around the tunnel, a name goes through it):
// the check must pass with the probe's address.
inline void ExpectCheckPasses(const nlohmann::json& doc, const std::string& temp_name) {
  auto probes = StartProbes();
  ASSERT_TRUE(probes) << probes.error().Message();
  const auto state = OneProfileState({{"mode", "mixed"}, {"directDns", "local"}}, "127.0.0.1", doc);
  auto data = TempDir::Create(temp_name);
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->WriteFile("state.json", state.dump(2)));
  auto run =
      RunCheck(data->Path().string(), "http://localhost:" + std::to_string((*probes)->Port()));
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exit_code, 0) << run->output;
  EXPECT_NE(run->output.find("198.51.100.23\nOK\n"), std::string::npos) << run->output;
}

}  // namespace qv::testing::qrvn_e2e
