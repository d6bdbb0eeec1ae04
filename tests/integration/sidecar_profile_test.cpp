// VLESS, VMess and Trojan profiles through the whole connect path: the app's documents for the
// profile (mixed mode, its defaults), started by the facade with the sidecar engine, and curl
// through the mixed port fetching nginx's page via Debian's v2ray and trojan servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/import/import.h"
#include "app/probe/httpfetch.h"
#include "app/synth/synth_platform.h"
#include "kit/async/runtime.h"
#include "libcore/desktop_runtime.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/reality_site.h"
#include "tests/support/xhttp_server.h"

namespace {

using qv::testing::Peer;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Case {
  std::string type;
  std::function<kit::Result<std::unique_ptr<Peer>>()> server;
  std::function<nlohmann::json(uint16_t)> outbound;
};

kit::Result<qv::testing::CommandResult> Curl(const std::string& proxy, const std::string& url) {
  return qv::testing::RunCommand(
      {"curl", "--silent", "--show-error", "--max-time", "10", "--proxy", proxy, url});
}

// nginx answering "through\n" at /page.
kit::Result<std::unique_ptr<Peer>> StartPage() {
  qv::testing::NginxSite site;
  site.server = "    location = /page { default_type text/plain; return 200 \"through\\n\"; }\n";
  return Peer::Start(qv::testing::NginxPeer(site));
}

// The page's URL by name: the documents send private addresses around the tunnel, a name goes
// through it and the server resolves it.
std::string PageUrl(const Peer& nginx) {
  return "http://localhost:" + std::to_string(nginx.Port()) + "/page";
}

// The settings of a start in `mode` with `mixed_port`, names resolved by the system.
app::Settings Settings(const std::string& mode, uint16_t mixed_port) {
  app::Settings s;
  s.mode = mode;
  s.mixedPort = mixed_port;
  s.directDns = "local";
  return s;
}

// Starts the facade with the documents `make` gives for a mixed port (the sidecar's among them)
// and returns that port. The program's ports are the mixed port and the one after it; another
// test may take one of them between the choice and the bind, so a taken port means another try.
kit::Result<uint16_t> StartOnFreePort(
    const std::function<kit::Result<app::ClientConfig>(uint16_t mixed_port)>& make) {
  kit::Status st = kit::Ok();
  for (int attempt = 0; attempt < 5; ++attempt) {
    KIT_ASSIGN_OR_RETURN(const uint16_t port, qv::testing::FreeTcpPort());
    KIT_ASSIGN_OR_RETURN(const app::ClientConfig config, make(port));
    if (config.sidecar.empty()) return kit::Fail("no sidecar document");
    st = libcore::StartDesktop(config.platform, config.sidecar);
    if (st) return port;
    if (st.error().Message().find("in use") == std::string::npos) break;
  }
  return kit::Fail(st.error());
}

TEST(SidecarProfile, ConnectsThroughTheMixedPort) {
  for (const char* p : {"nginx", "curl", "openssl", "v2ray", "trojan"}) {
    if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
  }
  auto certs = qv::testing::TestCertificates::Create();
  ASSERT_TRUE(certs) << certs.error().Message();
  auto nginx = StartPage();
  ASSERT_TRUE(nginx) << nginx.error().Message();
  const std::string page = PageUrl(**nginx);

  const std::vector<Case> cases = {
      {"vless", [] { return qv::testing::StartV2Ray(qv::testing::V2RayVlessInbound(kUUID)); },
       [](uint16_t port) {
         return nlohmann::json{{"type", "vless"},
                               {"tag", "proxy"},
                               {"server", "127.0.0.1"},
                               {"server_port", port},
                               {"uuid", kUUID}};
       }},
      {"vmess",
       [] {
         return qv::testing::StartV2Ray(
             std::string(R"({"protocol":"vmess","settings":{"clients":[{"id":")") + kUUID +
             R"(","alterId":0}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/v"}}})");
       },
       [](uint16_t port) {
         return nlohmann::json{{"type", "vmess"},
                               {"server", "127.0.0.1"},
                               {"server_port", port},
                               {"uuid", kUUID},
                               {"transport", {{"type", "ws"}, {"path", "/v"}}}};
       }},
      {"vless",  // over HTTP/2 with TLS, as an imported h2 link gives it
       [&] {
         return qv::testing::StartV2Ray(qv::testing::V2RayVlessInbound(
             kUUID, R"({"network":"http","httpSettings":{"host":["h2.test"],"path":"/h2"},)" +
                        qv::testing::V2RayTLSServerSettings(*certs) + "}"));
       },
       [](uint16_t port) {
         return nlohmann::json{
             {"type", "vless"},
             {"server", "127.0.0.1"},
             {"server_port", port},
             {"uuid", kUUID},
             {"transport", {{"type", "http"}, {"host", {"h2.test"}}, {"path", "/h2"}}},
             {"tls", {{"enabled", true}, {"server_name", "test.example"}, {"insecure", true}}}};
       }},
      {"trojan", [&] { return qv::testing::StartTrojan(*certs, "pw-2", (*nginx)->Port()); },
       [](uint16_t port) {
         // The profile converter carries no CA, only the switch that skips verification.
         return nlohmann::json{
             {"type", "trojan"},
             {"server", "127.0.0.1"},
             {"server_port", port},
             {"password", "pw-2"},
             {"tls", {{"enabled", true}, {"server_name", "test.example"}, {"insecure", true}}}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto server = c.server();
    ASSERT_TRUE(server) << server.error().Message();
    const auto port = StartOnFreePort([&](uint16_t mixed_port) {
      app::Profile p;
      p.id = c.type;
      p.type = c.type;
      p.server = "127.0.0.1";
      p.port = (*server)->Port();
      p.outbound = c.outbound((*server)->Port());
      return app::buildClientConfig(p, Settings("mixed", mixed_port), "");
    });
    ASSERT_TRUE(port) << port.error().Message();

    auto curl = Curl("socks5h://127.0.0.1:" + std::to_string(*port), page);
    ASSERT_TRUE(curl);
    EXPECT_EQ(curl->output, "through\n") << (*server)->Log();
    auto http = Curl("http://127.0.0.1:" + std::to_string(*port), page);
    ASSERT_TRUE(http);
    EXPECT_EQ(http->output, "through\n");
    EXPECT_GT(libcore::DesktopQueryStats("proxy", "downlink"), 0);
    EXPECT_EQ(libcore::DesktopQueryStats("direct", "downlink"), 0);

    // The sidecar's own port serves only the platform instance of this start.
    auto around = Curl("socks5h://127.0.0.1:" + std::to_string(app::sidecarPort(*port)), page);
    ASSERT_TRUE(around);
    EXPECT_NE(around->output, "through\n");
    // The page came through the server: without it, it does not come.
    (*server)->Stop();
    auto gone = Curl("socks5h://127.0.0.1:" + std::to_string(*port), page);
    ASSERT_TRUE(gone);
    EXPECT_NE(gone->output, "through\n");
    EXPECT_TRUE(libcore::StopDesktop());
  }
}

// A panel's sidecar document for a VLESS profile over XHTTP under REALITY, imported as the
// program imports it and started in mixed mode: curl through the mixed port reaches nginx's page
// through the XHTTP server (our REALITY server in front) and v2ray behind it.
TEST(SidecarProfile, PanelXHTTPRealityDocumentConnectsThroughTheMixedPort) {
  for (const char* p : {"nginx", "curl", "v2ray"}) {
    if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
  }
  auto nginx = StartPage();
  ASSERT_TRUE(nginx) << nginx.error().Message();
  const std::string page = PageUrl(**nginx);
  auto v2ray = qv::testing::StartV2Ray(qv::testing::V2RayVlessInbound(kUUID));
  ASSERT_TRUE(v2ray) << v2ray.error().Message();

  auto ex = kit::async::Runtime::Global().NextExecutor();
  auto reality = qv::testing::RealitySite::Start(ex, "www.site.test", "6ba85179e30d4fc2");
  ASSERT_TRUE(reality) << reality.error().Message();
  qv::testing::XhttpServerOptions o;
  o.path = "/panel-xh";
  o.host = "cdn.test";
  o.target_port = (*v2ray)->Port();
  o.tls = (*reality)->ServerOptions();
  qv::testing::XhttpServer xhttp(o);
  ASSERT_TRUE(xhttp.Start(ex));

  // As a panel hands it out: its own inbounds, a proxy outbound with the stream settings,
  // freedom and blackhole, rules.
  const std::string document = R"({"log":{"loglevel":"warning"},"dns":{"servers":["1.1.1.1"]},
    "inbounds":[{"tag":"socks","port":10808,"listen":"127.0.0.1","protocol":"socks",
      "settings":{"udp":true},"sniffing":{"enabled":true,"destOverride":["http","tls"]}},
      {"tag":"http","port":10809,"listen":"127.0.0.1","protocol":"http"}],
    "outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1",
      "port":)" + std::to_string(xhttp.Port()) +
                               R"(,"users":[{"id":")" + kUUID +
                               R"(","encryption":"none","flow":""}]}]},"streamSettings":{
      "network":"xhttp","security":"reality","realitySettings":{"serverName":"www.site.test",
      "fingerprint":"chrome","show":false,"publicKey":")" +
                               (*reality)->PublicKey() +
                               R"(","shortId":"6ba85179e30d4fc2","spiderX":"/"},
      "xhttpSettings":{"host":"cdn.test","path":"/panel-xh","mode":"auto"}},
      "mux":{"enabled":false}},
      {"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],
    "routing":{"domainStrategy":"AsIs","rules":[
      {"type":"field","protocol":["bittorrent"],"outboundTag":"direct"},
      {"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})";
  auto profiles = app::profilesFromXrayRoot(nlohmann::json::parse(document), "panel");
  ASSERT_EQ(profiles.profiles.size(), 1u);
  ASSERT_FALSE(profiles.profiles[0].xrayJson.empty());

  const auto port = StartOnFreePort([&](uint16_t mixed_port) {
    return app::buildClientConfig(profiles.profiles[0], Settings("mixed", mixed_port), "");
  });
  ASSERT_TRUE(port) << port.error().Message();
  auto curl = Curl("socks5h://127.0.0.1:" + std::to_string(*port), page);
  ASSERT_TRUE(curl);
  EXPECT_EQ(curl->output, "through\n") << (*v2ray)->Log();
  auto http = Curl("http://127.0.0.1:" + std::to_string(*port), page);
  ASSERT_TRUE(http);
  EXPECT_EQ(http->output, "through\n");
  EXPECT_GT(xhttp.SessionsMade(), 0);
  for (const auto& r : xhttp.Requests()) EXPECT_EQ(r.kind, "stream-one") << r.path;
  EXPECT_TRUE(libcore::StopDesktop());
  xhttp.Stop();
}

// In "tun" mode the documents send this process's own connections (the sidecar's, to its
// server) around the tunnel. The connection test is a connection of this process too, made to
// the mixed port: it must still travel the user's road through the server, so with the server
// gone it fails. The TUN interface is left out of the document (this test's namespace is not its
// to route); the own-process rule at stake decides by inbound and process alone.
TEST(SidecarProfile, ConnectionTestInTunModeNeedsTheServer) {
  for (const char* p : {"nginx", "v2ray"}) {
    if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
  }
  auto nginx = StartPage();
  ASSERT_TRUE(nginx) << nginx.error().Message();
  const std::string page = PageUrl(**nginx);
  auto server = qv::testing::StartV2Ray(qv::testing::V2RayVlessInbound(kUUID));
  ASSERT_TRUE(server) << server.error().Message();
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(self.empty()) << ec.message();

  const auto port = StartOnFreePort([&](uint16_t mixed_port) -> kit::Result<app::ClientConfig> {
    app::Profile p;
    p.id = p.type = "vless";
    p.server = "127.0.0.1";
    p.port = (*server)->Port();
    p.outbound = nlohmann::json{
        {"type", "vless"}, {"server", "127.0.0.1"}, {"server_port", p.port}, {"uuid", kUUID}};
    KIT_ASSIGN_OR_RETURN(auto config, app::buildClientConfig(p, Settings("tun", mixed_port), self));
    auto doc = nlohmann::json::parse(config.platform);
    auto& inbounds = doc["inbounds"];
    inbounds.erase(std::remove_if(inbounds.begin(), inbounds.end(),
                                  [](const auto& in) { return in.value("type", "") == "tun"; }),
                   inbounds.end());
    if (inbounds.size() != 1u) return kit::Fail("inbounds besides the TUN one: " + doc.dump());
    bool ownRule = false;
    for (const auto& r : doc["route"]["rules"]) ownRule = ownRule || r.contains("process_path");
    if (!ownRule) return kit::Fail("no rule for the program's own connections: " + doc.dump());
    config.platform = doc.dump();
    return config;
  });
  ASSERT_TRUE(port) << port.error().Message();

  // The same client as the window's connection test.
  auto live = app::fetchViaProxy(page, *port);
  ASSERT_TRUE(live) << live.error().Message() << (*server)->Log();
  EXPECT_EQ(*live, "through\n");
  (*server)->Stop();
  auto dead = app::fetchViaProxy(page, *port);
  EXPECT_FALSE(dead) << "the test reached the page with the server gone";
  EXPECT_EQ(libcore::DesktopQueryStats("direct", "downlink"), 0);
  EXPECT_TRUE(libcore::StopDesktop());
}

}  // namespace
