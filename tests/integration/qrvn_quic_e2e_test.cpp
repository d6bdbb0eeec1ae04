// QRVN-V2-QUIC and QRVN-V3 end to end with real peers. V2-QUIC: curl -> v2ray (SOCKS in, VLESS
// out to the QRVN runtime's loopback port) -> the V2-QUIC client (our QUIC) -> the test server
// (ngtcp2) -> v2ray's VLESS inbound -> nginx, in datagram mode (BBR) and in legacy mode (the
// rate ramp); DNS from a VLESS outbound goes through the UDP relay to unbound. V3: the client's
// ICMP socket in one network namespace, the server's in another, joined by a veth pair; curl
// reaches nginx through the client's forwarder.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "kit/async/runtime.h"
#include "kit/text/base64.h"
#include "kit/text/hex.h"
#include "libcore/qrvn.h"
#include "pelorix/protocol/vless/vless.h"
#include "qrvn/forward.h"
#include "qrvn/quic/client/client.h"
#include "qrvn/quic/identity.h"
#include "qrvn/v2/client.h"
#include "qrvn/v3/available.h"
#include "qrvn/v3/client.h"
#include "tests/integration/qrvn_fixture.h"
#include "tests/qrvn-server/icmp_front.h"
#include "tests/qrvn-server/quic_front.h"
#include "tests/qrvn-server/v3_pair.h"
#include "tests/support/command.h"
#include "tests/support/file_site.h"
#include "tests/support/netns.h"
#include "tests/support/proxy_instance.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unbound.h"

namespace {

using namespace std::chrono_literals;
using qv::qrvnserver::QuicOptions;
using qv::qrvnserver::QuicReject;
using qv::qrvnserver::V2QuicServer;
using qv::testing::FileSite;
using qv::testing::Peer;
using qv::testing::qrvn_e2e::StartPeer;

constexpr const char* kUUID = "5f1c2b4e-8d3a-4f6b-9c2d-7e8f9a0b1c2d";
constexpr std::array<uint8_t, 16> kDevice = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr const char* kSecret = "quic-e2e-device-secret";

qrvn::v2::Config ClientConfig(uint16_t port, std::span<const uint8_t> key,
                              const std::string& secret) {
  qrvn::v2::Config c;
  c.server = "127.0.0.1:" + std::to_string(port);
  c.server_key.assign(key.begin(), key.end());
  c.device_id = kDevice;
  c.device_secret =
      kit::SecureBuffer(std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
  c.handshake_timeout = std::chrono::seconds(5);
  return c;
}

// Connects a client made from `cfg`; its transport text, or the connect error.
kit::Result<std::string> ConnectOnce(qrvn::v2::Config cfg) {
  auto loop = kit::async::Runtime::Global().NextExecutor();
  KIT_ASSIGN_OR_RETURN(auto client, qrvn::quic::Client::New(std::move(cfg), loop));
  auto st = kit::async::RunSync(
      kit::async::Context::Background(),
      [&] { return client->Connect(kit::async::Context::Background()); }, loop);
  const std::string info = *client->TransportInfo();
  (void)client->Close();
  if (!st) return kit::Fail(st.error());
  return info;
}

struct Mode {
  const char* name;
  std::vector<std::string> alpns;  // the server's; empty: its default (datagram first)
  const char* info;                // the client's transport text once connected
  bool datagrams;
};

class QrvnQuicEndToEnd : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    for (const char* p : {"nginx", "curl", "openssl", "v2ray"}) {
      if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
    }
    auto site = FileSite::Start();
    ASSERT_TRUE(site) << site.error().Message();
    auto vless = qv::testing::qrvn_e2e::VlessServer(kUUID);
    ASSERT_TRUE(vless) << vless.error().Message();
    vless_ = std::move(*vless);
    server_ = StartServer({});
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    socks_.reset();
    if (runtime_) runtime_->Stop();
    server_.reset();
    vless_.reset();
  }
  static void TearDownTestSuite() { FileSite::Stop(); }

  std::unique_ptr<V2QuicServer> StartServer(const std::function<void(QuicOptions&)>& edit) {
    QuicOptions o;
    o.devices.push_back({kDevice, kSecret});
    o.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), vless_->Port());
    o.alpns = GetParam().alpns;
    if (edit) edit(o);
    auto s = V2QuicServer::Start(std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // The runtime for the server, as the sidecar engine starts it for a "QRVN-V2-QUIC" entry.
  kit::Result<std::unique_ptr<libcore::QrvnRuntime>> Runtime(std::span<const uint8_t> key,
                                                             const std::string& secret,
                                                             const std::string& host = "127.0.0.1",
                                                             uint16_t port = 0) const {
    libcore::QrvnSpec spec;
    spec.tag = "main";
    spec.transport = "QRVN-V2-QUIC";
    spec.server = host;
    spec.port = port ? port : server_->Port();
    spec.server_key = kit::text::base64::Std.Encode(std::as_bytes(key));
    spec.device_id = kit::text::hex::Encode(std::as_bytes(std::span(kDevice)));
    spec.device_secret = kit::text::hex::Encode(secret);
    return libcore::StartQrvnRuntime(spec, 5000);
  }

  void StartChain() {
    const auto key = server_->PublicKey();
    auto rt = Runtime(key, kSecret);
    ASSERT_TRUE(rt) << rt.error().Message();
    runtime_ = std::move(*rt);
    auto socks = qv::testing::qrvn_e2e::SocksToVless(kUUID, runtime_->Port());
    ASSERT_TRUE(socks) << socks.error().Message();
    socks_ = std::move(*socks);
  }

  std::unique_ptr<Peer> vless_, socks_;
  std::unique_ptr<V2QuicServer> server_;
  std::unique_ptr<libcore::QrvnRuntime> runtime_;
};

TEST_P(QrvnQuicEndToEnd, ModeFollowsTheNegotiatedProtocol) {
  const auto key = server_->PublicKey();
  auto info = ConnectOnce(ClientConfig(server_->Port(), key, kSecret));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(*info, GetParam().info);
  EXPECT_EQ(server_->GetStats().sessions.load(), 1u);
}

// The server may be given by a host name, which the system's resolver looks up, for the client
// and for the runtime; a name that does not resolve fails with the lookup's error.
TEST_P(QrvnQuicEndToEnd, ServerByHostName) {
  const auto key = server_->PublicKey();
  const std::string port = std::to_string(server_->Port());
  auto cfg = ClientConfig(server_->Port(), key, kSecret);
  cfg.server = "localhost:" + port;
  auto info = ConnectOnce(std::move(cfg));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(*info, GetParam().info);
  auto rt = Runtime(key, kSecret, "localhost");
  ASSERT_TRUE(rt) << rt.error().Message();
  (*rt)->Stop();
  EXPECT_EQ(server_->GetStats().sessions.load(), 2u);

  auto unknown = ClientConfig(server_->Port(), key, kSecret);
  unknown.server = "no-such-host.invalid:" + port;
  auto failed = ConnectOnce(std::move(unknown));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("lookup no-such-host.invalid"), std::string::npos)
      << failed.error().Message();
}

TEST_P(QrvnQuicEndToEnd, HundredMegabytesEachWayKeepEveryByte) {
  StartChain();
  auto st = qv::testing::TransferThrough(qv::testing::SocksProxy(socks_->Port()), "qrvn-quic");
  EXPECT_TRUE(st) << st.error().Message() << "\n" << socks_->Log() << "\n" << vless_->Log();
  EXPECT_GE(server_->GetStats().streams.load(), 2u);
  EXPECT_EQ(server_->GetStats().sessions.load(), 1u);
}

// The server goes down (closing every connection) and comes back: the reconnect watcher or the
// next stream makes a new session, and requests go through again.
TEST_P(QrvnQuicEndToEnd, ServerRestartIsFollowedByAReconnect) {
  StartChain();
  const std::string proxy = qv::testing::SocksProxy(socks_->Port());
  const std::vector<std::string> first_bytes = {
      "--max-time", "20", "--range", "0-65535", "--output", "/dev/null", FileSite::Url("/big.bin")};
  ASSERT_TRUE(qv::testing::CurlThrough(proxy, first_bytes));
  server_->Pause();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  server_->Resume();
  bool ok = false;
  for (int i = 0; i < 20 && !ok; ++i) {
    ok = qv::testing::CurlThrough(proxy, first_bytes).has_value();
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(ok);
  EXPECT_GE(server_->GetStats().sessions.load(), 2u);
}

// A VLESS outbound's UDP to unbound: as QUIC datagrams through the relay in datagram mode, on a
// plain stream in legacy mode; for plain VLESS UDP and for XUDP.
TEST_P(QrvnQuicEndToEnd, DnsReachesUnboundThroughTheRelay) {
  if (!qv::testing::HaveProgram("unbound")) GTEST_SKIP() << "needs unbound";
  qv::testing::UnboundSetup setup;
  setup.server_lines = qv::testing::TestZoneLines();
  auto unbound = StartPeer(qv::testing::UnboundOptions(setup));
  ASSERT_TRUE(unbound) << unbound.error().Message();
  StartChain();
  const kit::net::Socksaddr dns(kit::net::IpAddr::Loopback4(), (*unbound)->Port());
  for (const char* encoding : {"", "xudp"}) {
    SCOPED_TRACE(encoding);
    const auto before = server_->GetStats().flows.load();
    auto instance = qv::testing::ProxyInstance::Start(
        std::string(R"({"type":"vless","tag":"proxy","server":"127.0.0.1","server_port":)") +
            std::to_string(runtime_->Port()) + R"(,"uuid":")" + kUUID + R"(","packet_encoding":")" +
            encoding + R"("})",
        qv::testing::RegistriesWith({&pelorix::protocol::vless::RegisterOutbound}));
    ASSERT_TRUE(instance) << instance.error().Message();
    for (int i = 0; i < 2; ++i) {
      auto answer = qv::testing::QueryThrough((*instance)->Proxy(), dns);
      ASSERT_TRUE(answer) << answer.error().Message() << "\n" << vless_->Log();
      EXPECT_TRUE(qv::testing::IsTestAnswer(*answer));
    }
    if (GetParam().datagrams) {
      EXPECT_GT(server_->GetStats().flows.load(), before);
    } else {
      EXPECT_EQ(server_->GetStats().flows.load(), 0u);
    }
  }
  if (GetParam().datagrams) {
    EXPECT_GE(server_->GetStats().records_in.load() + server_->GetStats().records_out.load(), 1u);
  }
}

// A server whose key is not the pin, or whose certificate is out of its dates, fails with the
// identity reason; through the runtime it is that reason after "QRVN: ", never the text that
// blames the device.
TEST_P(QrvnQuicEndToEnd, ServerIdentityErrorsKeepTheirReason) {
  struct Case {
    const char* name;
    bool wrong_key;
    std::chrono::seconds not_before, not_after;
    const char* reason;
  };
  const Case cases[] = {
      {"key other than the pin", true, -3600s, 86400s, qrvn::quic::kReasonKey},
      {"valid from tomorrow", false, 86400s, 2 * 86400s, qrvn::quic::kReasonValidity},
      {"expired yesterday", false, -2 * 86400s, -86400s, qrvn::quic::kReasonValidity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer([&](QuicOptions& o) {
      o.not_before = c.not_before;
      o.not_after = c.not_after;
    });
    ASSERT_TRUE(server);
    auto key = server->PublicKey();
    if (c.wrong_key) key[5] ^= 0x40;
    auto info = ConnectOnce(ClientConfig(server->Port(), key, kSecret));
    ASSERT_FALSE(info);
    const auto* identity = kit::As<qrvn::quic::ServerIdentityError>(info.error());
    ASSERT_NE(identity, nullptr) << info.error().Message();
    EXPECT_EQ(identity->reason, c.reason);
    EXPECT_EQ(info.error().Message(), c.reason);
    EXPECT_TRUE(qrvn::quic::IsServerIdentityError(info.error()));
    auto rt = Runtime(key, kSecret, "127.0.0.1", server->Port());
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().Message(), std::string("QRVN: ") + c.reason);
  }
}

// Every way the server turns a device away, and an unknown secret, is ErrAuthenticationRejected.
TEST_P(QrvnQuicEndToEnd, RejectedDeviceIsAuthenticationRejected) {
  const std::pair<const char*, QuicReject> ways[] = {
      {"connection closed with 257", QuicReject::kCloseConnection},
      {"stream reset with 257", QuicReject::kResetStream},
      {"answer 0", QuicReject::kAnswerZero}};
  for (const auto& [name, how] : ways) {
    SCOPED_TRACE(name);
    auto refusing = StartServer([how = how](QuicOptions& o) {
      o.reject_all = true;
      o.reject = how;
    });
    ASSERT_TRUE(refusing);
    const auto key = refusing->PublicKey();
    auto info = ConnectOnce(ClientConfig(refusing->Port(), key, kSecret));
    ASSERT_FALSE(info);
    EXPECT_TRUE(kit::Is(info.error(), qrvn::v2::ErrAuthenticationRejected))
        << info.error().Message();
    EXPECT_EQ(refusing->GetStats().rejected.load(), 1u);
  }
  auto rt = Runtime(server_->PublicKey(), "not the device's secret");
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Message(), libcore::QrvnRuntime::kRejectedText);
}

// The program itself: `quorvanta --check` with a state whose selected profile is a panel
// configuration carrying this server as a "QRVN-V2-QUIC" entry of its "qrvn" list, in mixed
// mode, probing nginx through the tunnel.
TEST_P(QrvnQuicEndToEnd, ProgramCheckPasses) {
  qv::testing::qrvn_e2e::ExpectCheckPasses(
      qv::testing::qrvn_e2e::QrvnSidecarDocument(
          kUUID, qv::testing::qrvn_e2e::QrvnEntry("QRVN-V2-QUIC", "127.0.0.1", server_->Port(),
                                                  server_->PublicKey(), kDevice, kSecret)),
      "qv-qrvn-quic-check");
  EXPECT_GE(server_->GetStats().streams.load(), 1u);
  EXPECT_GE(server_->GetStats().sessions.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, QrvnQuicEndToEnd,
    ::testing::Values(
        Mode{"Datagram", {}, "QRVN-V2-QUIC/2 + UDP DATAGRAM + BBR", true},
        Mode{"Legacy", {"qrvn-v2-quic/1"}, "QRVN-V2-QUIC/1 (legacy reliable UDP)", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The runtime makes V2-QUIC and V3 clients for their entries; their own checks and dial errors
// come back through it.
TEST(QrvnQuicRuntime, EntriesReachTheirClients) {
  const std::array<uint8_t, 32> key{1, 2, 3};
  struct Case {
    const char* transport;
    const char* server;
    int32_t port;
    const char* error;
  };
  const Case cases[] = {
      {"QRVN-V3", "0.0.0.0", 9, "QRVN: QRVN-V3: server address is unspecified"},
      {"QRVN-V3", "198.51.100.7", 0, "QRVN-V3: requires an IPv4 address and ICMP channel 1..65535"},
      {"QRVN-V3", "host.example", 9, "QRVN-V3: requires an IPv4 address and ICMP channel 1..65535"},
      {"QRVN-V2-QUIC", "127.0.0.1", 9, "qrvn-quic: invalid pin or secret"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.transport) + " " + tc.server);
    libcore::QrvnSpec spec;
    spec.transport = tc.transport;
    spec.server = tc.server;
    spec.port = tc.port;
    spec.server_key = kit::text::base64::Std.Encode(std::as_bytes(std::span(key)));
    spec.device_id = kit::text::hex::Encode(std::as_bytes(std::span(kDevice)));
    // 16 bytes make a valid secret; the last case has 15.
    spec.device_secret = kit::text::hex::Encode(
        std::string(std::string(tc.transport) == "QRVN-V2-QUIC" ? 15 : 16, 'k'));
    auto rt = libcore::StartQrvnRuntime(spec, 2000);
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().Message(), tc.error);
  }
}

// The SHA-256 of the first `n` bytes of a file, in hex.
std::string FileSha(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(n);
  in.read(buf.data(), static_cast<std::streamsize>(n));
  buf.resize(static_cast<size_t>(in.gcount()));
  std::array<uint8_t, 32> md{};
  unsigned len = 0;
  EVP_Digest(buf.data(), buf.size(), md.data(), &len, EVP_sha256(), nullptr);
  return kit::text::hex::Encode(std::as_bytes(std::span(md)));
}

// V3 between two namespaces: the client's loop runs in the client's namespace (where its ICMP
// socket is made), its forwarder listens on the host's loopback for curl, and the server's
// namespace is reached over the veth pair only.
TEST(QrvnV3EndToEnd, CurlCarriesTwentyMegabytesOverIcmp) {
  if (auto why = qv::testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!qrvn::v3::Available()) GTEST_SKIP() << "no raw ICMP sockets here";
  for (const char* p : {"nginx", "curl", "openssl"}) {
    if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
  }
  auto site = FileSite::Start();
  ASSERT_TRUE(site) << site.error().Message();
  qv::qrvnserver::IcmpOptions o;
  o.quic.devices.push_back({kDevice, kSecret});
  o.quic.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), FileSite::Port());
  o.channel = 9;
  auto pair = qv::qrvnserver::V3Pair::Start(o, "10.83.0");
  ASSERT_TRUE(pair) << pair.error().Message();
  auto& server = (*pair)->Server();

  qrvn::v3::Config cfg;
  const auto key = server.PublicKey();
  cfg.v2 = ClientConfig(9, key, kSecret);
  cfg.v2.server = (*pair)->ServerAddress();
  cfg.v2.handshake_timeout = std::chrono::seconds(10);
  auto client = qrvn::v3::Client::New(cfg, (*pair)->Loop());
  ASSERT_TRUE(client) << client.error().Message();
  auto st = kit::async::RunSync(
      kit::async::Context::Background(),
      [&] { return (*client)->Connect(kit::async::Context::Background()); }, (*pair)->Loop());
  ASSERT_TRUE(st) << st.error().Message();
  auto fwd = qrvn::Listen(*client, "127.0.0.1:0");
  ASSERT_TRUE(fwd) << fwd.error().Message();

  constexpr size_t kSize = 20u << 20;
  auto out = qv::testing::TempDir::Create("qv-v3");
  ASSERT_TRUE(out);
  const std::string file = out->Path().string() + "/got.bin";
  const std::string url = "http://127.0.0.1:" + std::to_string((*fwd)->Addr().Port()) + "/big.bin";
  auto run = qv::testing::RunCommand({"curl", "-sSf", "--max-time", "300", "--range",
                                      "0-" + std::to_string(kSize - 1), "-o", file, url});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exit_code, 0) << run->output;
  EXPECT_EQ(FileSha(file, kSize), FileSha(FileSite::Www() + "/big.bin", kSize));
  EXPECT_EQ(std::filesystem::file_size(file), kSize);
  EXPECT_GE(server.GetIcmpStats().data_replies.load(), 100u);
  (*fwd)->Close();
  (void)(*client)->Close();
  FileSite::Stop();
}

}  // namespace
