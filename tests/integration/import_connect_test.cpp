// Imported servers through the whole program: the application core with the program's own
// engine imports a Clash item and a Trojan link that ride WebSocket, connects through Debian's
// v2ray serving VMess and Trojan over WebSocket, and curl gets nginx's page through the mixed
// port. The window's latency and connection tests name the cause when a server's port is closed
// or its certificate is not trusted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/bridge.h"
#include "app/cmd/engine_inproc.h"
#include "app/core/app.h"
#include "app/probe/httpfetch.h"
#include "app/state/credentials.h"
#include "app/state/state_file.h"
#include "libcore/desktop_runtime.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace {

using qv::testing::Peer;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "trojan-ws-pw";

// v2ray's Trojan inbound over WebSocket at "/tj" with TLS from `certs`.
std::string TrojanWsInbound(const qv::testing::TestCertificates& certs) {
  return std::string(R"({"protocol":"trojan","settings":{"clients":[{"password":")") + kPassword +
         R"("}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/tj"},)" +
         qv::testing::V2RayTLSServerSettings(certs) + "}}";
}

// The Trojan share link to 127.0.0.1:`port` over WebSocket at "/tj", the TLS name from its host.
std::string TrojanWsLink(uint16_t port, const std::string& name) {
  return std::string("trojan://") + kPassword + "@127.0.0.1:" + std::to_string(port) +
         "?type=ws&path=%2Ftj&host=test.example#" + name;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class ImportConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"nginx", "curl", "openssl", "v2ray"}) {
      if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
    }
    qv::testing::NginxSite site;
    site.server =
        "    location = /page { default_type text/plain; return 200 \"through\\n\"; }\n"
        "    location = /generate_204 { return 204; }\n";
    auto nginx = Peer::Start(qv::testing::NginxPeer(site));
    ASSERT_TRUE(nginx) << nginx.error().Message();
    nginx_ = std::move(*nginx);
    // Names go through the tunnel (private addresses are sent around it): the server resolves.
    base_ = "http://localhost:" + std::to_string(nginx_->Port());

    auto trusted = qv::testing::TestCertificates::Create();
    ASSERT_TRUE(trusted) << trusted.error().Message();
    trusted_.emplace(std::move(*trusted));
    auto stranger = qv::testing::TestCertificates::Create();
    ASSERT_TRUE(stranger) << stranger.error().Message();
    stranger_.emplace(std::move(*stranger));
    // The system's roots for this process: the first test CA only.
    ::setenv("SSL_CERT_FILE", trusted_->Path("ca.pem").c_str(), 1);

    auto data = qv::testing::TempDir::Create("qv-import-connect");
    ASSERT_TRUE(data);
    data_.emplace(std::move(*data));
    auto mixed = qv::testing::FreeTcpPort();
    ASSERT_TRUE(mixed) << mixed.error().Message();
    mixed_ = *mixed;
    app::State st = app::FreshState();
    st.settings.mode = "mixed";
    st.settings.mixedPort = mixed_;
    st.settings.directDns = "local";
    ASSERT_TRUE(app::SaveState(app::statePath(data_->Path().string()), st, nullptr));
    app::AppOptions o;
    o.data_dir = data_->Path().string();
    o.eng = std::make_shared<app::cmd::inprocEngine>();
    o.credentials = std::make_shared<app::MemoryCredentialStore>();
    o.log = [](std::string_view) {};
    auto made = app::App::newApp(std::move(o));
    ASSERT_TRUE(made) << made.error().Message();
    core_ = std::move(*made);
    app::BridgeOptions b;
    b.subs = app::subscriptionOpsFor(*core_);
    b.connectivityURL = base_ + "/generate_204";
    b.fetchViaProxy = app::fetchViaProxy;
    b.isRoot = [] { return false; };
    b.log = [](std::string_view) {};
    bridge_ = std::make_unique<app::Bridge>(*core_, std::move(b));
  }

  void TearDown() override {
    if (core_) (void)core_->Disconnect();
    bridge_.reset();
    core_.reset();
    (void)libcore::StopDesktop();
    ::unsetenv("SSL_CERT_FILE");
  }

  // Imports `text`, which holds one server, and returns it.
  kit::Result<app::Profile> Import(const std::string& text) {
    const size_t before = core_->Snapshot().state.profiles.size();
    KIT_ASSIGN_OR_RETURN(int n, core_->ImportText(text));
    const auto profiles = core_->Snapshot().state.profiles;
    if (n != 1 || profiles.size() != before + 1) return kit::Fail("not one profile imported");
    return profiles.back();
  }

  kit::Status Connect(const app::Profile& p) {
    KIT_TRY(core_->SelectIDReconnect(p.id));
    return core_->Connect();
  }

  kit::Result<std::string> Page() {
    KIT_ASSIGN_OR_RETURN(
        auto r, qv::testing::RunCommand({"curl", "--silent", "--show-error", "--max-time", "10",
                                         "--proxy", "socks5h://127.0.0.1:" + std::to_string(mixed_),
                                         base_ + "/page"}));
    return r.output;
  }

  std::unique_ptr<Peer> nginx_;
  std::string base_;
  std::optional<qv::testing::TestCertificates> trusted_, stranger_;
  std::optional<qv::testing::TempDir> data_;
  uint16_t mixed_ = 0;
  std::unique_ptr<app::App> core_;
  std::unique_ptr<app::Bridge> bridge_;
};

TEST_F(ImportConnect, WebSocketServersFromClashAndTrojanLinksConnect) {
  auto vmess = qv::testing::StartV2Ray(
      std::string(R"({"protocol":"vmess","settings":{"clients":[{"id":")") + kUUID +
      R"(","alterId":0}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/vm"}}})");
  ASSERT_TRUE(vmess) << vmess.error().Message();
  auto trojan = qv::testing::StartV2Ray(TrojanWsInbound(*trusted_));
  ASSERT_TRUE(trojan) << trojan.error().Message();

  const std::string clash =
      "proxies:\n"
      "  - name: Clash WS\n"
      "    type: vmess\n"
      "    server: 127.0.0.1\n"
      "    port: " +
      std::to_string((*vmess)->Port()) +
      "\n"
      "    uuid: " +
      kUUID +
      "\n"
      "    alterId: 0\n"
      "    cipher: auto\n"
      "    network: ws\n"
      "    ws-opts:\n"
      "      path: /vm\n"
      "      headers:\n"
      "        Host: ws.example\n";
  const std::pair<std::string, Peer*> cases[] = {
      {clash, vmess->get()},
      {TrojanWsLink((*trojan)->Port(), "Trojan%20WS"), trojan->get()},
  };
  for (const auto& [text, server] : cases) {
    SCOPED_TRACE(text);
    auto p = Import(text);
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE(p->outbound);
    EXPECT_EQ((*p->outbound)["transport"]["type"], "ws") << p->outbound->dump();

    auto ms = bridge_->tests().PingOne(p->id);
    EXPECT_TRUE(ms) << ms.error().Message() << server->Log();
    auto st = Connect(*p);
    ASSERT_TRUE(st) << st.error().Message();
    auto page = Page();
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(*page, "through\n") << server->Log();
    auto test = bridge_->tests().TestConnection();
    EXPECT_TRUE(test) << test.error().Message();
    EXPECT_TRUE(core_->Disconnect());
  }
}

// The window's tests of a server hand on the reason its outbound failed, both measured alone
// and while connected: a refused port says so, an untrusted certificate says so.
TEST_F(ImportConnect, TestsNameWhyTheServerFailed) {
  // Bound and never listening: connections to it are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  auto untrusted = qv::testing::StartV2Ray(TrojanWsInbound(*stranger_));
  ASSERT_TRUE(untrusted) << untrusted.error().Message();

  const std::pair<std::string, std::string> cases[] = {
      {TrojanWsLink(ntohs(sa.sin_port), "Closed"), "connection refused"},
      {TrojanWsLink((*untrusted)->Port(), "Stranger"), "certificate verify failed"},
  };
  for (const auto& [link, cause] : cases) {
    SCOPED_TRACE(link);
    auto p = Import(link);
    ASSERT_TRUE(p) << p.error().Message();

    auto ms = bridge_->tests().PingOne(p->id);
    ASSERT_FALSE(ms);
    const std::string ping = ms.error().Message();
    EXPECT_EQ(ping.rfind(std::string(app::kErrNoAnswer) + ": ", 0), 0u) << ping;
    EXPECT_NE(Lower(ping).find(cause), std::string::npos) << ping;

    auto st = Connect(*p);
    ASSERT_TRUE(st) << st.error().Message();
    auto test = bridge_->tests().TestConnection();
    ASSERT_FALSE(test);
    const std::string live = test.error().Message();
    EXPECT_EQ(live.rfind(std::string(app::kErrNoInternetVia), 0), 0u) << live;
    EXPECT_NE(Lower(live).find(cause), std::string::npos) << live;
    EXPECT_TRUE(core_->Disconnect());
  }
  ::close(fd);
}

}  // namespace
