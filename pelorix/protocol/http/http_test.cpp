// The http outbound through tinyproxy and squid (CONNECT) on loopback, and its request rules.
#include "pelorix/protocol/http/http.h"

#include <gtest/gtest.h>

#include "kit/async/runtime.h"
#include "pelorix/protocol/mixed/mixed.h"
#include "tests/support/proxy_router.h"
#include "tests/support/runtime.h"
#include "tests/support/temp_dir.h"

namespace pelorix::protocol::http {
namespace {

using pelorix::testing::NginxFixture;

class HttpOutboundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto st = NginxFixture::Start(); !st) {
      skip_ = new std::string(st.error().Message());
      return;
    }
    for (const char* p : {"tinyproxy", "squid", "curl"}) {
      if (!qv::testing::HaveProgram(p)) {
        skip_ = new std::string(std::string("needs ") + p);
        return;
      }
    }
    qv::testing::PeerOptions t;
    t.program = "tinyproxy";
    t.args = {"-d", "-c", "{config}"};
    t.config =
        "User nobody\nGroup nogroup\nPort {port}\nListen 127.0.0.1\nTimeout 60\n"
        "Allow 127.0.0.1\nMaxClients 100\nLogLevel Info\n";
    auto peer = qv::testing::Peer::Start(t);
    ASSERT_TRUE(peer) << peer.error().Message();
    tiny_ = peer->release();

    qv::testing::PeerOptions q;
    q.program = "squid";
    q.config_name = "squid.conf";
    q.args = {"-N", "-f", "{config}"};
    q.config =
        "http_port 127.0.0.1:{port}\n"
        "acl local src 127.0.0.1\n"
        "http_access allow local\n"
        "http_access deny all\n"
        "cache deny all\n"
        "access_log none\n"
        "cache_log stdio:/dev/stderr\n"
        "pid_filename none\n"
        "coredump_dir {dir}\n"
        "pinger_enable off\n"
        "shutdown_lifetime 0 seconds\n";
    auto sq = qv::testing::Peer::Start(q);
    ASSERT_TRUE(sq) << sq.error().Message();
    squid_ = sq->release();
  }
  static void TearDownTestSuite() {
    delete tiny_;
    tiny_ = nullptr;
    delete squid_;
    squid_ = nullptr;
    NginxFixture::Stop();
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
  }
  static inline std::string* skip_ = nullptr;
  static inline qv::testing::Peer* tiny_ = nullptr;
  static inline qv::testing::Peer* squid_ = nullptr;
};

TEST_F(HttpOutboundTest, DownloadsThroughTinyproxy) {
  option::HTTPOutboundOptions o;
  o.server.server = "127.0.0.1";
  o.server.server_port = tiny_->Port();
  auto outbound = NewOutbound(nullptr, nullptr, nullptr, "proxy", o);
  ASSERT_TRUE(outbound) << outbound.error().Message();
  pelorix::testing::DirectRouter router;
  router.dialer = outbound->get();
  option::HTTPMixedInboundOptions io;
  auto in = mixed::NewInboundWithRouter(qv::testing::WithPartsRuntime(), &router, nullptr,
                                        "mixed-in", io);
  ASSERT_TRUE(in);
  ASSERT_TRUE((*in)->Start(adapter::StartStage::kStart));
  auto dir = qv::testing::TempDir::Create("qv-http-out");
  ASSERT_TRUE(dir);
  const std::string out = (dir->Path() / "out.bin").string();
  for (const std::string scheme : {"socks5", "http"}) {
    auto r = qv::testing::RunCommand(
        {"curl", "-sS", "--fail", "--noproxy", "", "-x",
         fmt::format("{}://127.0.0.1:{}", scheme, (*in)->Addr().Port()), "-o", out,
         fmt::format("http://127.0.0.1:{}/big.bin", NginxFixture::Port())});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->output;
    EXPECT_EQ(NginxFixture::Sha256(out), NginxFixture::Sha256(NginxFixture::BigPath()));
  }
  (void)(*in)->Close();
}

// curl -> mixed inbound -> router dialling through the http outbound -> squid (CONNECT) -> nginx,
// plain and TLS; a refused CONNECT reports squid's status line.
TEST_F(HttpOutboundTest, ConnectsThroughSquid) {
  option::HTTPOutboundOptions o;
  o.server.server = "127.0.0.1";
  o.server.server_port = squid_->Port();
  auto outbound = NewOutbound(nullptr, nullptr, nullptr, "proxy", o);
  ASSERT_TRUE(outbound) << outbound.error().Message();
  pelorix::testing::DirectRouter router;
  router.dialer = outbound->get();
  option::HTTPMixedInboundOptions io;
  auto in = mixed::NewInboundWithRouter(qv::testing::WithPartsRuntime(), &router, nullptr,
                                        "mixed-in", io);
  ASSERT_TRUE(in);
  ASSERT_TRUE((*in)->Start(adapter::StartStage::kStart));
  auto dir = qv::testing::TempDir::Create("qv-http-out");
  ASSERT_TRUE(dir);
  const std::string out = (dir->Path() / "out.bin").string();
  const std::string want = NginxFixture::Sha256(NginxFixture::BigPath());
  struct Case {
    std::string proxy_scheme, url;
  };
  const std::vector<Case> cases = {
      {"http", fmt::format("http://127.0.0.1:{}/big.bin", NginxFixture::Port())},
      {"socks5", fmt::format("https://test.example:{}/big.bin", NginxFixture::TlsPort())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy_scheme + " " + c.url);
    // curl resolves test.example itself and sends the address, which squid can reach.
    auto r = qv::testing::RunCommand(
        {"curl", "-sS", "--fail", "--noproxy", "", "-x",
         fmt::format("{}://127.0.0.1:{}", c.proxy_scheme, (*in)->Addr().Port()), "--cacert",
         NginxFixture::CA(), "--resolve",
         fmt::format("test.example:{}:127.0.0.1", NginxFixture::TlsPort()), "-o", out, c.url});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->output;
    EXPECT_EQ(NginxFixture::Sha256(out), want);
  }
  (void)(*in)->Close();

  auto closed_port = qv::testing::FreeTcpPort();
  ASSERT_TRUE(closed_port);
  auto refused = kit::async::RunSync(kit::async::Context::Background(), [&]() {
    return (*outbound)->DialContext(
        nullptr, "tcp", kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), *closed_port));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unexpected status: 503 Service Unavailable");
}

TEST(HttpOutbound, RequestRules) {
  auto run = [](auto fn) { return kit::async::RunSync(kit::async::Context::Background(), fn); };
  option::HTTPOutboundOptions o;
  o.server.server = "127.0.0.1";
  o.server.server_port = 1;
  o.path = "/tunnel";
  o.headers.emplace_back("Host", option::Listable<std::string>{std::string("front.example")});
  auto both = NewOutbound(nullptr, nullptr, nullptr, "proxy", o);
  ASSERT_TRUE(both);
  auto conn = run([&]() {
    return (*both)->DialContext(nullptr, "tcp", kit::net::Socksaddr::FromFqdn("a.example", 80));
  });
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "Host header and path are not allowed at the same time");
  auto udp = run([&]() { return (*both)->ListenPacket(nullptr, kit::net::Socksaddr()); });
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(), "invalid argument");
  auto ip = run([&]() { return (*both)->DialContext(nullptr, "ip", kit::net::Socksaddr()); });
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().Message(), "unknown network: ip");
}

// The proxy's TLS is the platform's TLS client with every option it has.
TEST(HttpOutbound, TlsOptions) {
  struct Case {
    std::function<void(option::OutboundTLSOptions&)> set;
    std::string error;  // empty: built
  } cases[] = {
      {[](auto& o) { o.insecure = true; }, ""},
      {[](auto& o) {
         o.utls = option::OutboundUTLSOptions{};
         o.utls->enabled = true;
         o.utls->fingerprint = "firefox";
         o.record_fragment = true;
         o.min_version = "1.2";
       },
       ""},
      {[](auto& o) {
         o.utls = option::OutboundUTLSOptions{};
         o.utls->enabled = true;
         o.utls->fingerprint = "Chrome";
       },
       "unknown uTLS fingerprint: Chrome"},
      {[](auto& o) { o.certificate_path = "/nonexistent/ca.pem"; },
       "read certificate: open /nonexistent/ca.pem: No such file or directory"},
  };
  for (const auto& c : cases) {
    option::HTTPOutboundOptions o;
    o.server.server = "proxy.example";
    o.server.server_port = 443;
    o.tls.tls = option::OutboundTLSOptions{};
    o.tls.tls->enabled = true;
    c.set(*o.tls.tls);
    auto out = NewOutbound(nullptr, nullptr, nullptr, "proxy", o);
    if (c.error.empty()) {
      EXPECT_TRUE(out) << out.error().Message();
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace pelorix::protocol::http
