// QRVN end to end with real peers: curl -> v2ray (SOCKS in, VLESS out to the QRVN runtime's
// loopback port) -> QRVN client (V1 over TCP; V2 over RakNet, with and without the window
// upgrade) -> the QRVN test server -> v2ray's VLESS inbound -> nginx.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/core/app.h"
#include "app/synth/synth_platform.h"
#include "app/synth/synth_sidecar.h"
#include "kit/text/base64.h"
#include "kit/text/hex.h"
#include "libcore/desktop_runtime.h"
#include "libcore/qrvn.h"
#include "sidecar/qrvn.h"
#include "tests/integration/qrvn_fixture.h"
#include "tests/qrvn-server/server.h"
#include "tests/support/command.h"
#include "tests/support/file_site.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::testing::FileSite;
using qv::testing::Peer;
using qv::testing::qrvn_e2e::QrvnEntry;

constexpr const char* kUUID = "5f1c2b4e-8d3a-4f6b-9c2d-7e8f9a0b1c2d";
constexpr std::array<uint8_t, 16> kDevice = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr const char* kSecret = "e2e-device-secret";

struct Version {
  const char* name;
  qv::qrvnserver::Transport transport;
  bool window_upgrade;
  const char* entry;  // the entry's "transport"
};

class QrvnEndToEnd : public ::testing::TestWithParam<Version> {
 protected:
  void SetUp() override {
    for (const char* p : {"nginx", "curl", "openssl", "v2ray"}) {
      if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
    }
    auto site = FileSite::Start();
    ASSERT_TRUE(site) << site.error().Message();

    // The far end: v2ray's VLESS inbound, reached by the QRVN server's streams.
    auto vless = qv::testing::qrvn_e2e::VlessServer(kUUID);
    ASSERT_TRUE(vless) << vless.error().Message();
    vless_ = std::move(*vless);
    std::tie(priv_, pub_) = qv::qrvnserver::NewServerKey();
    StartServer(0);

    // The runtime, as the sidecar engine starts it for a "qrvn" entry.
    libcore::QrvnSpec spec;
    spec.tag = "main";
    spec.transport = GetParam().entry;
    spec.server = "127.0.0.1";
    spec.port = server_->Port();
    spec.server_key = kit::text::base64::Std.Encode(std::as_bytes(std::span(pub_)));
    spec.device_id = kit::text::hex::Encode(std::as_bytes(std::span(kDevice)));
    spec.device_secret = kit::text::hex::Encode(std::string(kSecret));
    auto rt = libcore::StartQrvnRuntime(spec);
    ASSERT_TRUE(rt) << rt.error().Message();
    runtime_ = std::move(*rt);

    // The near end: v2ray with a SOCKS inbound and a VLESS outbound to the runtime's port.
    auto socks = qv::testing::qrvn_e2e::SocksToVless(kUUID, runtime_->Port());
    ASSERT_TRUE(socks) << socks.error().Message();
    socks_ = std::move(*socks);
  }
  void TearDown() override {
    socks_.reset();
    if (runtime_) runtime_->Stop();
    server_.reset();
    vless_.reset();
  }
  static void TearDownTestSuite() { FileSite::Stop(); }

  void StartServer(uint16_t port) {
    qv::qrvnserver::Options o;
    o.private_key = priv_;
    o.devices.push_back({kDevice, kSecret});
    o.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), vless_->Port());
    o.port = port;
    o.transport = GetParam().transport;
    o.window_upgrade = GetParam().window_upgrade;
    auto s = qv::qrvnserver::Server::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    if (GetParam().transport == qv::qrvnserver::Transport::kV2) pub_ = server_->PublicKey();
  }

  // A runtime for this server with the given key and secret.
  kit::Result<std::unique_ptr<libcore::QrvnRuntime>> Runtime(std::span<const uint8_t> key,
                                                             const std::string& secret) const {
    libcore::QrvnSpec spec;
    spec.transport = GetParam().entry;
    spec.server = "127.0.0.1";
    spec.port = server_->Port();
    spec.server_key = kit::text::base64::Std.Encode(std::as_bytes(key));
    spec.device_id = kit::text::hex::Encode(std::as_bytes(std::span(kDevice)));
    spec.device_secret = kit::text::hex::Encode(secret);
    return libcore::StartQrvnRuntime(spec, 5000);
  }

  std::string Proxy() const { return qv::testing::SocksProxy(socks_->Port()); }

  std::unique_ptr<Peer> vless_, socks_;
  std::array<uint8_t, 32> priv_{}, pub_{};
  std::unique_ptr<qv::qrvnserver::Server> server_;
  std::unique_ptr<libcore::QrvnRuntime> runtime_;
};

TEST_P(QrvnEndToEnd, HundredMegabytesEachWayKeepEveryByte) {
  auto st = qv::testing::TransferThrough(Proxy(), "qrvn");
  EXPECT_TRUE(st) << st.error().Message() << "\n" << socks_->Log() << "\n" << vless_->Log();
  EXPECT_GE(server_->GetStats().streams.load(), 2u);
  EXPECT_EQ(server_->GetStats().sessions.load(), 1u);
}

TEST_P(QrvnEndToEnd, ServerRestartIsFollowedByAReconnect) {
  server_->Pause();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  server_->Resume();
  // The watcher's next attempt comes within 5 s; a request after that goes through.
  bool ok = false;
  for (int i = 0; i < 20 && !ok; ++i) {
    // The first 64 KiB: the test is about the session coming back, not the transfer rate.
    ok = qv::testing::CurlThrough(Proxy(), {"--max-time", "20", "--range", "0-65535", "--output",
                                            "/dev/null", FileSite::Url("/big.bin")})
             .has_value();
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(ok);
  EXPECT_GE(server_->GetStats().sessions.load(), 1u);
}

// The whole program: the app's documents for a VLESS profile whose outbound dials the runtime's
// placeholder (as the own-protocol panel writes them), started by the facade with the sidecar
// engine, and curl through the mixed port.
TEST_P(QrvnEndToEnd, WholeProgramThroughTheSidecar) {
  sidecar::SetQrvnStarter(libcore::QrvnSidecarStarter());
  kit::Status st;
  uint16_t mixed = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = qv::testing::FreeTcpPort();
    ASSERT_TRUE(port);
    mixed = *port;
    app::Settings s;
    s.mode = "mixed";
    s.mixedPort = mixed;
    s.directDns = "local";
    app::Profile p;
    p.id = "own";
    p.type = "vless";
    p.server = "127.0.0.1";
    p.port = 1;
    p.outbound = nlohmann::json{{"type", "vless"},
                                {"tag", "proxy"},
                                {"server", "127.0.0.1"},
                                {"server_port", 1},
                                {"uuid", kUUID}};
    auto config = app::buildClientConfig(p, s, "");
    ASSERT_TRUE(config) << config.error().Message();
    // The VLESS outbound dials the runtime's placeholder; the entry names the QRVN server.
    auto doc = nlohmann::json::parse(config->sidecar);
    bool placed = false;
    for (auto& o : doc["outbounds"]) {
      if (o.value("protocol", "") != "vless") continue;
      o["settings"]["vnext"][0]["port"] = "__QRVN_PORT_main__";
      placed = true;
    }
    ASSERT_TRUE(placed) << config->sidecar;
    doc["qrvn"] = nlohmann::json::array(
        {QrvnEntry(GetParam().entry, "127.0.0.1", server_->Port(), pub_, kDevice, kSecret)});
    st = libcore::StartDesktop(config->platform, doc.dump());
    if (st || st.error().Message().find("in use") == std::string::npos) break;
  }
  ASSERT_TRUE(st) << st.error().Message();
  // The name resolves inside the instance.
  st = qv::testing::TransferThrough(qv::testing::SocksProxy(mixed), "qrvn-app", false,
                                    "http://localhost:" + std::to_string(FileSite::Port()));
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_GE(server_->GetStats().streams.load(), 1u);
  EXPECT_TRUE(libcore::StopDesktop());
  sidecar::SetQrvnStarter(nullptr);
}

// The program itself: `quorvanta --check` with a state whose selected profile is a panel
// configuration carrying this server in its "qrvn" list, in mixed mode, probing nginx.
TEST_P(QrvnEndToEnd, ProgramCheckPasses) {
  qv::testing::qrvn_e2e::ExpectCheckPasses(
      qv::testing::qrvn_e2e::QrvnSidecarDocument(
          kUUID, QrvnEntry(GetParam().entry, "127.0.0.1", server_->Port(), pub_, kDevice, kSecret)),
      "qv-qrvn-check");
  EXPECT_GE(server_->GetStats().streams.load(), 1u);
}

// A taken local port is the busy-port text; the sidecar's port beside it taken is that bind's
// own error, which names its address, and not the local port's text.
TEST_P(QrvnEndToEnd, ProgramCheckNamesTheTakenPort) {
  auto probes = qv::testing::qrvn_e2e::StartProbes();
  ASSERT_TRUE(probes) << probes.error().Message();
  const auto doc = qv::testing::qrvn_e2e::QrvnSidecarDocument(
      kUUID, QrvnEntry(GetParam().entry, "127.0.0.1", server_->Port(), pub_, kDevice, kSecret));
  auto data = qv::testing::TempDir::Create("qv-qrvn-taken");
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->WriteFile("state.json",
                              qv::testing::qrvn_e2e::OneProfileState(
                                  {{"mode", "mixed"}, {"directDns", "local"}}, "127.0.0.1", doc)
                                  .dump(2)));
  for (const int offset : {0, 1}) {
    SCOPED_TRACE(offset);
    uint16_t local = 0;
    int blocker = -1;
    auto run = qv::testing::qrvn_e2e::RunCheck(
        data->Path().string(), "http://localhost:" + std::to_string((*probes)->Port()),
        [&](uint16_t port) {
          local = port;
          blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in sa{};
          sa.sin_family = AF_INET;
          sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          sa.sin_port = htons(static_cast<uint16_t>(port + offset));
          if (::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
              ::listen(blocker, 1) != 0) {
            ADD_FAILURE() << "cannot take port " << port + offset;
          }
        });
    if (blocker >= 0) ::close(blocker);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->exit_code, 1) << run->output;
    if (offset == 0) {
      EXPECT_NE(run->output.find("connect: " + std::string(app::kErrPortBusy) + "\n"),
                std::string::npos)
          << run->output;
    } else {
      EXPECT_EQ(run->output.find(std::string(app::kErrPortBusy)), std::string::npos) << run->output;
      const std::string own = "listen tcp 127.0.0.1:" + std::to_string(local + 1) + ": ";
      EXPECT_NE(run->output.find(own + "Address already in use"), std::string::npos) << run->output;
    }
  }
}

// A key other than the server's, and a device the server does not know, are both refused with
// the facade's device-rejection text.
TEST_P(QrvnEndToEnd, WrongKeyOrDeviceIsRefused) {
  if (GetParam().transport != qv::qrvnserver::Transport::kV2) GTEST_SKIP() << "V2 pins a key";
  auto wrong = pub_;
  wrong[5] ^= 0x40;
  auto r = Runtime(wrong, kSecret);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), libcore::QrvnRuntime::kRejectedText);
  r = Runtime(pub_, "not the device's secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), libcore::QrvnRuntime::kRejectedText);
  r = Runtime(pub_, kSecret);
  EXPECT_TRUE(r) << r.error().Message();
  if (r) (*r)->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Versions, QrvnEndToEnd,
    ::testing::Values(Version{"V1", qv::qrvnserver::Transport::kV1, false, "QRVN-V1"},
                      Version{"V2", qv::qrvnserver::Transport::kV2, true, "QRVN-V2"},
                      Version{"V2WithoutWindowUpgrade", qv::qrvnserver::Transport::kV2, false,
                              "QRVN-V2"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
