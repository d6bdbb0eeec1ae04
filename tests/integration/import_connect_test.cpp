// Imported servers through the whole program: the application core with the program's own
// engine imports a Clash item and a Trojan link that ride WebSocket, connects through Debian's
// v2ray serving VMess and Trojan over WebSocket, and curl gets nginx's page through the mixed
// port. The window's latency and connection tests name the server and the cause when its port is
// closed or silent, its certificate is not trusted or names another host, or its type is not
// carried.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "app/bridge/bridge.h"
#include "app/cmd/engine_inproc.h"
#include "app/core/app.h"
#include "app/import/subscription_manager.h"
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

// Both ends use this constant: v2ray's VMess client entry and the uuid of the imported Clash item.
// They have to agree for the server to accept the connection.
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "trojan-ws-pw";

// v2ray's Trojan inbound over WebSocket at "/tj" with TLS from `certs`.
std::string TrojanWsInbound(const qv::testing::TestCertificates& certs) {
  // The pieces join into one JSON object: the TLS settings are spliced in as further members of
  // streamSettings, so the last two braces close streamSettings and then the inbound itself.
  return std::string(R"({"protocol":"trojan","settings":{"clients":[{"password":")") + kPassword +
         R"("}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/tj"},)" +
         qv::testing::V2RayTLSServerSettings(certs) + "}}";
}

// The Trojan share link to 127.0.0.1:`port` over WebSocket at "/tj", the TLS name from its host.
std::string TrojanWsLink(uint16_t port, const std::string& name) {
  // `name` goes into the fragment as it is, so the caller percent-encodes it, as in "Trojan%20WS".
  // The path is encoded too: %2Ftj stands for the "/tj" the inbound serves.
  return std::string("trojan://") + kPassword + "@127.0.0.1:" + std::to_string(port) +
         "?type=ws&path=%2Ftj&host=test.example#" + name;
}

// Each test gets its own nginx, certificates, data directory and application core. Members are
// declared in dependency order, and TearDown takes the core and what was built on it down
// explicitly.
class ImportConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp only. The test body does not run, but TearDown still does, with
    // the pointers below unset.
    for (const char* p : {"nginx", "curl", "openssl", "v2ray"}) {
      if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
    }
    // The doubled backslash leaves \n for nginx to turn into a newline, so /page returns "through"
    // and a line end, which the test compares exactly. /generate_204 is the address the connection
    // test fetches.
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
    // This second authority is never put in SSL_CERT_FILE, so a server using its certificates
    // presents a chain this process cannot verify.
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
    // The state is written to the data directory before the core is created on that same
    // directory, so the mixed port and mode are in place from its start.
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
    subs_ = std::make_unique<app::SubscriptionManager>(*core_);
    app::BridgeOptions b;
    b.subs = app::subscriptionOpsFor(*core_);
    // The connection test aims at the local nginx, so its result depends on the tunnel under test
    // and not on internet access.
    b.connectivityURL = base_ + "/generate_204";
    b.fetchViaProxy = app::fetchViaProxy;
    // A fixed answer keeps the outcome independent of the account that runs the tests.
    b.isRoot = [] { return false; };
    b.log = [](std::string_view) {};
    bridge_ = std::make_unique<app::Bridge>(*core_, std::move(b));
  }

  void TearDown() override {
    // The core is null when SetUp skipped or failed early. The result is dropped because a test
    // that ran to its end has already disconnected.
    if (core_) (void)core_->Disconnect();
    // The bridge and the subscription manager were built from *core_, so they are destroyed before
    // it.
    bridge_.reset();
    subs_.reset();
    core_.reset();
    (void)libcore::StopDesktop();
    ::unsetenv("SSL_CERT_FILE");
  }

  // Imports `text`, which holds one server, and returns it.
  kit::Result<app::Profile> Import(const std::string& text) {
    // The size before the import is compared with the size after it, so an item that was counted
    // but added no profile is an error too. The new profile is taken from the end of the list.
    const size_t before = core_->Snapshot().state.profiles.size();
    KIT_ASSIGN_OR_RETURN(app::ImportCount n, subs_->ImportText(text));
    const auto profiles = core_->Snapshot().state.profiles;
    if (n != app::ImportCount{1, 0} || profiles.size() != before + 1) {
      return kit::Fail("not one profile imported");
    }
    return profiles.back();
  }

  kit::Status Connect(const app::Profile& p) {
    // Selection comes first because Connect takes no profile: it works on the selected one. A
    // failed selection returns here without trying to connect.
    KIT_TRY(core_->SelectIDReconnect(p.id));
    return core_->Connect();
  }

  kit::Result<std::string> Page() {
    // With socks5h curl passes the name "localhost" to the proxy unresolved. Plain socks5 would
    // resolve it locally to a loopback address, which is sent around the tunnel.
    KIT_ASSIGN_OR_RETURN(
        auto r, qv::testing::RunCommand({"curl", "--silent", "--show-error", "--max-time", "10",
                                         "--proxy", "socks5h://127.0.0.1:" + std::to_string(mixed_),
                                         base_ + "/page"}));
    return r.output;
  }

  std::unique_ptr<Peer> nginx_;
  std::string base_;
  // Optional because they are created by factories that can fail, and SetUp fills them only after
  // checking the result.
  std::optional<qv::testing::TestCertificates> trusted_, stranger_;
  std::optional<qv::testing::TempDir> data_;
  uint16_t mixed_ = 0;
  std::unique_ptr<app::App> core_;
  std::unique_ptr<app::SubscriptionManager> subs_;
  std::unique_ptr<app::Bridge> bridge_;
};

TEST_F(ImportConnect, WebSocketServersFromClashAndTrojanLinksConnect) {
  // The path "/vm", the UUID and alterId 0 are repeated in the Clash item below; a change on one
  // side needs the same change on the other.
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
  // The peers are borrowed, only to print their logs on failure; `vmess` and `trojan` own them and
  // outlive the loop.
  const std::pair<std::string, Peer*> cases[] = {
      {clash, vmess->get()},
      {TrojanWsLink((*trojan)->Port(), "Trojan%20WS"), trojan->get()},
  };
  for (const auto& [text, server] : cases) {
    SCOPED_TRACE(text);
    auto p = Import(text);
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE(p->outbound);
    // Both formats must arrive at the same transport type, though Clash spells it "network: ws"
    // and the link "type=ws".
    EXPECT_EQ((*p->outbound)["transport"]["type"], "ws") << p->outbound->dump();

    // The latency is measured before connecting. The disconnect at the end of the loop body keeps
    // that true for the second case.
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

// The window's tests of a server name the server (its host and port) and the reason its
// outbound failed, both measured alone and while connected, and never the test's own address.
TEST_F(ImportConnect, TestsNameTheServerAndWhyItFailed) {
  // Bound and never listening: connections to it are refused.
  auto bound = [](bool listening) {
    // The caller keeps the descriptor open to the end of the test, which holds the port so that no
    // other program can start listening on it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Once listening, the kernel completes TCP connections by itself up to the backlog. A client
    // therefore connects, sends its TLS hello and waits.
    if (listening) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
    // The bind asked for port 0, so the kernel chose one; getsockname reads it back for the link
    // and the expected text.
    socklen_t len = sizeof sa;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    return std::pair<int, uint16_t>(fd, ntohs(sa.sin_port));
  };
  const auto [closedFd, closedPort] = bound(false);
  // Listening, never accepting: the handshake is never answered.
  const auto [silentFd, silentPort] = bound(true);
  auto untrusted = qv::testing::StartV2Ray(TrojanWsInbound(*stranger_));
  ASSERT_TRUE(untrusted) << untrusted.error().Message();
  auto trusted = qv::testing::StartV2Ray(TrojanWsInbound(*trusted_));
  ASSERT_TRUE(trusted) << trusted.error().Message();
  const uint16_t strangerPort = (*untrusted)->Port(), trustedPort = (*trusted)->Port();
  auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };

  struct Case {
    std::string link;
    std::string ping;  // PingOne's text, and TestConnection's before connecting
    std::string live;  // TestConnection's while connected; empty: connecting is refused
  };
  // These texts are compared in full with the program's messages, so rewording a message there
  // means changing it here.
  const std::string refused = "подключение отклонено: порт закрыт или сервер не запущен";
  const std::string stranger =
      "сертификат сервера не прошёл проверку: он выдан неизвестным центром сертификации";
  const std::string otherName = "сертификат сервера выдан на другое имя";
  const std::string uncarried = "Протокол «tuic» не поддерживается этой версией программы";
  // A silent server has its own wording in each column, while the others add the same cause to
  // both prefixes. The "Other" link is written out because TrojanWsLink always uses test.example:
  // the authority is trusted there and only the name differs. The TUIC case fails on its type,
  // whatever listens on the port.
  const Case cases[] = {
      {TrojanWsLink(closedPort, "Closed"), "сервер " + at(closedPort) + ": " + refused,
       "нет доступа в интернет через сервер " + at(closedPort) + ": " + refused},
      {TrojanWsLink(silentPort, "Silent"), "сервер " + at(silentPort) + " не отвечает",
       "нет доступа в интернет через сервер " + at(silentPort) + ": нет ответа"},
      {TrojanWsLink(strangerPort, "Stranger"), "сервер " + at(strangerPort) + ": " + stranger,
       "нет доступа в интернет через сервер " + at(strangerPort) + ": " + stranger},
      {std::string("trojan://") + kPassword + "@" + at(trustedPort) +
           "?type=ws&path=%2Ftj&host=other.example#Other",
       "сервер " + at(trustedPort) + ": " + otherName,
       "нет доступа в интернет через сервер " + at(trustedPort) + ": " + otherName},
      {"tuic://u:p@" + at(trustedPort) + "#TUIC", "сервер " + at(trustedPort) + ": " + uncarried,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto p = Import(c.link);
    ASSERT_TRUE(p) << p.error().Message();

    auto ms = bridge_->tests().PingOne(p->id);
    ASSERT_FALSE(ms);
    EXPECT_EQ(ms.error().Message(), c.ping);
    // PingOne is given an id, but TestConnection is not, so the profile has to be selected before
    // it can be tested unconnected.
    ASSERT_TRUE(core_->SelectIDReconnect(p->id));
    auto alone = bridge_->tests().TestConnection();
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().Message(), c.ping);

    auto st = Connect(*p);
    // An outbound type that is not carried fails in Connect itself, with the bare cause and no
    // server address. Nothing was connected, so the disconnect below is skipped.
    if (c.live.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), uncarried);
      continue;
    }
    // Connecting succeeds even with a closed or silent server; the failure shows only when the
    // test sends traffic through it.
    ASSERT_TRUE(st) << st.error().Message();
    auto test = bridge_->tests().TestConnection();
    ASSERT_FALSE(test);
    EXPECT_EQ(test.error().Message(), c.live);
    EXPECT_TRUE(core_->Disconnect());
  }
  ::close(closedFd);
  ::close(silentFd);
}

}  // namespace
