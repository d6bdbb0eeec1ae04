// The account cabinet through the whole program: the application core with the real engine
// signs in at a cabinet (nginx over HTTPS with a test CA), imports the account's subscription,
// follows its "qrvn-panel" header to the panel, places the own-protocol host where the panel
// says, connects through it to the QRVN test server, and curl gets a page through the mixed
// port, while the site rule it borrowed from its neighbour sends one port outside the tunnel; a
// resynchronisation after the panel went down keeps the host.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/account/cabinet_manager.h"
#include "app/core/app.h"
#include "app/import/subscription_manager.h"
#include "app/state/state_file.h"
#include "kit/text/base64.h"
#include "kit/text/hex.h"
#include "libcore/desktop_runtime.h"
#include "libcore/qrvn.h"
#include "sidecar/qrvn.h"
#include "tests/qrvn-server/server.h"
#include "tests/support/command.h"
#include "tests/support/file_site.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace {

using qv::testing::FileSite;
using qv::testing::Peer;
using qv::testing::PeerOptions;

// v2ray's inbound accepts this user and the panel hands out the same value, so the host built from
// the panel's reply can log in at the far end.
constexpr const char* kUUID = "6a2d3c4e-8d3a-4f6b-9c2d-7e8f9a0b1c2d";
// The QRVN server gets these bytes and the secret raw, while the panel's JSON carries both in hex.
// The sixteen bytes become 32 digits beginning 010203. The two sides must agree for the device to
// be accepted.
constexpr std::array<uint8_t, 16> kDevice = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr const char* kSecret = "cabinet-device-secret";

// The engine over the core facade, as the program makes it.
class FacadeEngine final : public app::engine {
 public:
  kit::Result<int32_t> ProfileTest(const std::string&, const std::string&, const std::string&,
                                   int32_t) override {
    return kit::Fail("not used");
  }
  // The engine keeps no state of its own: running, starting, stopping and statistics all go to
  // libcore's free functions. That is why TearDown can stop the core without having this object at
  // hand.
  bool Running() override { return libcore::IsDesktopRunning(); }
  kit::Status Start(const std::string& platform, const std::string& sidecar,
                    const kit::async::ContextPtr& cancel) override {
    return libcore::StartDesktop(platform, sidecar, cancel);
  }
  int64_t Stats(const std::string& tag, const std::string& direction) override {
    return libcore::DesktopQueryStats(tag, direction);
  }
  kit::Status Stop() override { return libcore::StopDesktop(); }
  kit::Result<int32_t> URLTest(const std::string&, int32_t) override {
    return kit::Fail("not used");
  }
  std::pair<std::string, std::string> Versions() override { return {"", ""}; }
};

kit::Result<std::unique_ptr<Peer>> StartPeer(const PeerOptions& o) {
  // Starting from a failure lets the loop condition admit the first attempt. The loop ends at the
  // first success, so no second peer is started; after three failures the last error is returned
  // for the assertion to print.
  kit::Result<std::unique_ptr<Peer>> p = kit::Fail("not started");
  for (int i = 0; i < 3 && !p; ++i) p = Peer::Start(o);
  return p;
}

class CabinetEndToEnd : public ::testing::Test {
 protected:
  // A subscription list one longer than a reply may bring, each with a URL of its own.
  std::string tooMany() const {
    std::string items;
    // The bound is inclusive, so the count is the limit plus one: with a limit of 2, `i` would run
    // through 1, 2 and 3. The cabinet has to be running already, since its port goes into each
    // URL.
    for (size_t i = 1; i <= app::kMaxCabinetSubscriptions + 1; ++i) {
      if (!items.empty()) items += ",";
      items += "{\"id\":" + std::to_string(i) +
               ",\"subscription_url\":\"http://127.0.0.3:" + std::to_string(cabinet_->Port()) +
               "/sub/extra-" + std::to_string(i) + "\"}";
    }
    return "{\"subscriptions\":[" + items + "]}";
  }

  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, with whatever members were
    // set by then.
    for (const char* p : {"nginx", "curl", "openssl", "v2ray"}) {
      if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
    }
    auto files = FileSite::Start();
    ASSERT_TRUE(files) << files.error().Message();

    // The far end: v2ray's VLESS inbound behind the QRVN test server.
    PeerOptions v;
    v.program = "v2ray";
    v.args = {"-config", "{config}"};
    v.config_name = "v2ray.json";
    // This end accepts only kUUID and sends the traffic straight on to its destination through
    // `freedom`. It has to start before the QRVN server, whose backend is this peer's port.
    v.config = std::string(R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1",)") +
               R"("port":{port},"protocol":"vless","settings":{"clients":[{"id":")" + kUUID +
               R"("}],"decryption":"none"}}],"outbounds":[{"protocol":"freedom"}]})";
    auto vless = StartPeer(v);
    ASSERT_TRUE(vless) << vless.error().Message();
    vless_ = std::move(*vless);
    // The private half stays with the server; the public half goes into the panel's JSON as
    // `serverKey`, in base64. A fresh pair is made for each set-up, so neither can be written down
    // as a constant.
    auto [priv, pub] = qv::qrvnserver::NewServerKey();
    qv::qrvnserver::Options so;
    so.private_key = priv;
    so.devices.push_back({kDevice, kSecret});
    so.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), vless_->Port());
    auto server = qv::qrvnserver::Server::Start(std::move(so));
    ASSERT_TRUE(server) << server.error().Message();
    qrvn_ = std::move(*server);

    // The cabinet and the panel over HTTPS, the subscription in plain http beside them.
    certs_.emplace(*qv::testing::TempDir::Create("qv-cabe2e-cert"));
    ASSERT_TRUE(qv::testing::WriteTestCertificates(certs_->Path().string(), "IP:127.0.0.1"));
    ::setenv("SSL_CERT_FILE", (certs_->Path() / "ca.pem").c_str(), 1);
    www_.emplace(*qv::testing::TempDir::Create("qv-cabe2e-www"));
    // nginx workers may run as another user, who needs read and search rights on the directory to
    // serve the files in it.
    std::filesystem::permissions(www_->Path(), std::filesystem::perms(0755));
    const std::string www = www_->Path().string();
    // `after` and `afterIndex` put the host behind the first subscription entry, which gives the
    // order the test expects: Neighbour, Own host, Second. The QRVN port is part of the text, so
    // the server must be running before this is built.
    const std::string panel =
        R"({"version":1,"label":"","vless":")" + std::string(kUUID) + R"(","device":{"id":")" +
        kit::text::hex::Encode(std::as_bytes(std::span(kDevice))) + R"(","secret":")" +
        kit::text::hex::Encode(std::string(kSecret)) +
        R"(","username":"player"},"hosts":[{"id":"own-1","name":"Own host","address":"127.0.0.1",)"
        R"("port":)" +
        std::to_string(qrvn_->Port()) +
        R"(,"handshakeHost":"mc.example",)"
        R"("serverKey":")" +
        kit::text::base64::Std.Encode(std::as_bytes(std::span(pub))) +
        R"(","protocol":763,"after":"Neighbour","afterIndex":0}]})";
    ASSERT_TRUE(www_->WriteFile("panel.json", panel));
    qv::testing::NginxSite site;
    site.listen_extra = " ssl";
    // The header gives the panel's base address. `break` keeps the rewritten request inside this
    // location, so sub.txt is sent together with that header.
    site.http =
        "  server { listen 127.0.0.3:{port}; root " + www +
        "; default_type text/plain;\n"
        "    location = /sub/own-sub { add_header qrvn-panel https://127.0.0.1:{port}/panel;"
        " rewrite ^ /sub.txt break; }\n  }\n";
    // The list is given only to a request carrying the token that the login or refresh reply hands
    // out. The panel location is the header's `/panel` followed by an API path and the
    // subscription's last URL segment. nginx looks for `panel-down` at each request, so the test
    // can switch the panel off without a restart.
    site.server =
        "    ssl_certificate " + (certs_->Path() / "srv.pem").string() + ";\n" +
        "    ssl_certificate_key " + (certs_->Path() / "srv.key").string() + ";\n" +
        "    default_type application/json;\n"
        "    location = /api/cabinet/auth/email/login {"
        " return 200 '{\"access_token\":\"acc-e2e\",\"refresh_token\":\"ref-e2e-123456\"}'; }\n"
        "    location = /api/cabinet/auth/refresh {"
        " return 200 '{\"access_token\":\"acc-e2e\"}'; }\n"
        "    location = /api/cabinet/subscriptions {"
        " if ($http_authorization != \"Bearer acc-e2e\") { return 401; }"
        " alias " +
        www +
        "/list.json; }\n"
        "    location = /panel/api/client/sub/own-sub { if (-f " +
        www + "/panel-down) { return 503; } alias " + www + "/panel.json; }\n";
    auto cab = StartPeer(qv::testing::NginxPeer(site));
    ASSERT_TRUE(cab) << cab.error().Message();
    // list.json and sub.txt both contain the cabinet's port, which is known only now. nginx opens
    // them when they are requested, so they can be written after it has started.
    cabinet_ = std::move(*cab);
    // The list is a file, which the test replaces by a longer one than nginx would take in its
    // configuration.
    ASSERT_TRUE(
        www_->WriteFile("list.json", R"({"subscriptions":[{"id":1,"tariff_name":"Own plan",)"
                                     R"("subscription_url":"http://127.0.0.3:)" +
                                         std::to_string(cabinet_->Port()) + R"(/sub/own-sub"}]})"));

    // The subscription: two whole sidecar documents; the first sends the cabinet's own port
    // outside the tunnel, a site rule that the panel's host placed after it borrows.
    auto doc = [](const std::string& name, const std::string& rule) {
      // `remarks` becomes the profile's name. Routing rules are tried in order, so `rule` stands
      // before the catch-all that sends everything to `proxy`. It must bring its own trailing
      // comma; an empty one leaves the catch-all alone in the array.
      return R"({"remarks":")" + name +
             R"(","outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{)"
             R"("address":")" +
             name +
             R"(.example.net","port":443,"users":[{"id":"u",)"
             R"("encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"none"}},)"
             R"({"tag":"out-direct","protocol":"freedom"}],"routing":{"rules":[)" +
             rule + R"({"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})";
    };
    ASSERT_TRUE(www_->WriteFile(
        "sub.txt",
        "[" +
            doc("Neighbour", R"({"type":"field","port":")" + std::to_string(cabinet_->Port()) +
                                 R"(","outboundTag":"out-direct"},)") +
            "," + doc("Second", "") + "]"));
  }

  void TearDown() override {
    // The managers were built on references to the core, and the cabinet manager on the
    // subscription manager too, so they go in reverse order of creation. Stopping the core
    // afterwards covers a test that ended before it disconnected. Resetting a pointer that was
    // never set does nothing, which a skipped set-up relies on.
    cabinetOps_.reset();
    subs_.reset();
    core_.reset();
    (void)libcore::StopDesktop();
    sidecar::SetQrvnStarter(nullptr);
    cabinet_.reset();
    qrvn_.reset();
    vless_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }
  static void TearDownTestSuite() { FileSite::Stop(); }

  // Members are destroyed in reverse order, so the directories, declared first, outlast the
  // servers that read from them. They are optional because SetUp creates them.
  std::optional<qv::testing::TempDir> certs_, www_;
  std::unique_ptr<Peer> vless_, cabinet_;
  std::unique_ptr<qv::qrvnserver::Server> qrvn_;
  std::unique_ptr<app::App> core_;
  std::unique_ptr<app::SubscriptionManager> subs_;
  std::unique_ptr<app::CabinetManager> cabinetOps_;
};

TEST_F(CabinetEndToEnd, SignInPanelHostConnectsAndSurvivesThePanelGoingDown) {
  // The starter is set through a free function, not on the app, so it has to be in place before
  // Connect and is cleared again in TearDown.
  sidecar::SetQrvnStarter(libcore::QrvnSidecarStarter());
  auto data = *qv::testing::TempDir::Create("qv-cabe2e-data");
  auto mixed = qv::testing::FreeTcpPort();
  ASSERT_TRUE(mixed);
  app::State st = app::FreshState();
  st.settings.mode = "mixed";
  st.settings.mixedPort = *mixed;
  st.settings.directDns = "local";
  // The settings are saved before the app is created on the same directory, so it starts with the
  // mixed port that curl uses later.
  ASSERT_TRUE(app::SaveState(app::statePath(data.Path().string()), st, nullptr));
  std::vector<std::string> logged;
  std::mutex logMu;
  app::AppOptions o;
  o.data_dir = data.Path().string();
  o.eng = std::make_shared<FacadeEngine>();
  // Lines may arrive from other threads, hence the lock, which the check further down takes as
  // well. Each line is copied, since the view need not stay valid after the call.
  o.log = [&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  };
  const std::string site = "https://127.0.0.1:" + std::to_string(cabinet_->Port());
  auto made = app::App::newApp(std::move(o));
  ASSERT_TRUE(made) << made.error().Message();
  core_ = std::move(*made);
  subs_ = std::make_unique<app::SubscriptionManager>(*core_);
  // The last field is the API base: with `/cabinet/auth/email/login` added it gives the path that
  // nginx answers. Both entries lead to the same nginx, but only `meridia` is signed in.
  cabinetOps_ = std::make_unique<app::CabinetManager>(
      *core_, *subs_,
      std::vector<app::CabinetEntry>{{"meridia", "Meridia - VPN", site, site + "/api"},
                                     {"zelta", "Zelta - VPN", site, site + "/api"}});

  auto n = cabinetOps_->Login("meridia", "me@example.com", "password");
  ASSERT_TRUE(n) << n.error().Message();
  // The cabinet lists one subscription, although three profiles come out of it: two from the
  // subscription's documents and one from the panel.
  EXPECT_EQ(*n, 1);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& p : core_->Snapshot().state.profiles) out.push_back(p.name);
    return out;
  };
  // This has to be a fatal assertion, because the next lines index into the profiles and would
  // read out of range if the import had brought fewer.
  ASSERT_EQ(names(), (std::vector<std::string>{"Neighbour", "Own host", "Second"}));
  const app::Profile own = core_->Snapshot().state.profiles[1];
  ASSERT_TRUE(own.qrvn);
  // The neighbour's rule named its outbound `out-direct`; in the host's own document the same port
  // points at `direct`. The borrowed rule is thus rewritten to the new document's tag and not
  // copied word for word.
  EXPECT_NE(own.xrayJson.find(R"({"outboundTag":"direct","port":")" +
                              std::to_string(cabinet_->Port()) + R"(","type":"field"})"),
            std::string::npos)
      << own.xrayJson;
  EXPECT_EQ(core_->Snapshot().state.subscriptions[0].name, "Own plan");

  ASSERT_TRUE(core_->SelectIDReconnect(own.id));
  auto connected = core_->Connect();
  ASSERT_TRUE(connected) << connected.error().Message();
  const std::string page = "http://localhost:" + std::to_string(FileSite::Port()) + "/big.bin";
  auto got = qv::testing::CurlThrough(
      qv::testing::SocksProxy(*mixed),
      {"--max-time", "30", "--range", "0-65535", "--output", "/dev/null", page});
  EXPECT_TRUE(got) << got.error().Message();
  // This count is the baseline for the next request. At least one stream shows that the page came
  // through the QRVN server.
  const size_t streams = qrvn_->GetStats().streams.load();
  EXPECT_GE(streams, 1u);
  // The borrowed site rule: the cabinet's port is reached outside the tunnel.
  got = qv::testing::CurlThrough(
      qv::testing::SocksProxy(*mixed),
      {"--max-time", "30", "--insecure", "--output", "/dev/null",
       "https://localhost:" + std::to_string(cabinet_->Port()) + "/api/cabinet/auth/refresh"});
  EXPECT_TRUE(got) << got.error().Message();
  EXPECT_EQ(qrvn_->GetStats().streams.load(), streams);

  // The panel goes down; the resynchronisation keeps the host, its identifier and the selection.
  std::ofstream(www_->Path() / "panel-down").flush();
  // The sync has to succeed even though the panel now answers 503: the cabinet and the
  // subscription still work, and only the panel's hosts are carried over from before.
  n = cabinetOps_->SyncSaved("meridia");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(names(), (std::vector<std::string>{"Neighbour", "Own host", "Second"}));
  EXPECT_EQ(core_->Snapshot().state.selectedId, own.id);
  {
    std::lock_guard lock(logMu);
    bool said = false;
    for (const auto& l : logged) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test;
      // the reason after the colon is left open.
      said = said || l.rfind("QRVN panel unavailable, keeping previous hosts: ", 0) == 0;
      // `own-sub` is the part of the URL that identifies the subscription, and it must not appear
      // in any log line, the panel message included.
      EXPECT_EQ(l.find("own-sub"), std::string::npos) << l;
    }
    EXPECT_TRUE(said);
  }
  got = qv::testing::CurlThrough(
      qv::testing::SocksProxy(*mixed),
      {"--max-time", "30", "--range", "0-65535", "--output", "/dev/null", page});
  EXPECT_TRUE(got) << got.error().Message();

  // The cabinet now lists more subscriptions than one reply may bring: the resynchronisation
  // says so and changes nothing, neither the state nor the running connection.
  ASSERT_TRUE(www_->WriteFile("list.json", tooMany()));
  // The encoded text covers the whole saved state, so one comparison after the refused sync
  // catches a change in any stored field.
  const std::string before = app::EncodeState(core_->Snapshot().state);
  n = cabinetOps_->SyncSaved("meridia");
  ASSERT_FALSE(n);
  // The Russian message is compared in full: too many subscriptions, the number found, the number
  // allowed, and that nothing was added. The number found is the limit plus one, as tooMany builds
  // it.
  EXPECT_EQ(n.error().Message(),
            "в кабинете слишком много подписок: " +
                std::to_string(app::kMaxCabinetSubscriptions + 1) + ", можно не больше " +
                std::to_string(app::kMaxCabinetSubscriptions) + "; ничего не добавлено");
  EXPECT_EQ(app::EncodeState(core_->Snapshot().state), before);
  EXPECT_TRUE(core_->Running());
  got = qv::testing::CurlThrough(
      qv::testing::SocksProxy(*mixed),
      {"--max-time", "30", "--range", "0-65535", "--output", "/dev/null", page});
  EXPECT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(core_->Disconnect());
}

}  // namespace
