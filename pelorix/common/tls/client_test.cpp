#include "pelorix/common/tls/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "pelorix/adapter/errors.h"
#include "tests/support/command.h"
#include "tests/support/peer.h"

namespace pelorix::common::tls {
namespace {

using qv::testing::Peer;
using qv::testing::RunChecked;
using qv::testing::TempDir;

class TcpDialer final : public adapter::Dialer {
 public:
  kit::async::Task<kit::Result<ConnPtr>> DialContext(ContextPtr ctx, std::string,
                                                     adapter::Socksaddr dest) override {
    co_return co_await kit::net::DialTcp(ctx, dest);
  }
  kit::async::Task<kit::Result<kit::net::PacketConnPtr>> ListenPacket(ContextPtr,
                                                                      adapter::Socksaddr) override {
    co_return kit::Fail("unused");
  }
};

class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = TempDir::Create("tls-client");
    ASSERT_TRUE(d);
    dir_ = new TempDir(std::move(*d));
    auto made = RunChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                            "/CN=server.test", "-addext", "subjectAltName=DNS:server.test",
                            "-keyout", *dir_ / "key.pem", "-out", *dir_ / "cert.pem"});
    ASSERT_TRUE(made) << made.error().Message();
    std::ifstream in(*dir_ / "cert.pem");
    std::stringstream s;
    s << in.rdbuf();
    cert_ = new std::string(s.str());
    qv::testing::PeerOptions o;
    o.program = "openssl";
    o.args = {"s_server", "-accept", "127.0.0.1:{port}", "-cert", *dir_ / "cert.pem", "-key",
              *dir_ / "key.pem", "-www", "-quiet"};
    auto peer = Peer::Start(o);
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = peer->release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete cert_;
    delete dir_;
  }

  // Dials the server through a TLS dialer built from `o`; the first bytes of its answer, or
  // the error text.
  static std::string Fetch(const option::OutboundTLSOptions& o) {
    auto ctx = kit::async::Context::Background();
    auto dialer = NewDialerFromOptions(ctx, nullptr, std::make_shared<TcpDialer>(),
                                       "server.test", o);
    if (!dialer) return "config: " + dialer.error().Message();
    adapter::Socksaddr dest(kit::net::IpAddr::Loopback4(), peer_->Port());
    auto got = kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Result<std::string>> {
      std::string tcp = "tcp";
      KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await (*dialer)->DialContext(ctx, tcp, dest));
      std::string req = "GET / HTTP/1.0\r\n\r\n";
      KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(req))));
      std::array<std::byte, 64> buf;
      KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await conn->Read(buf));
      conn->Close();
      co_return std::string(reinterpret_cast<const char*>(buf.data()), n);
    });
    return got ? *got : got.error().Message();
  }

  static TempDir* dir_;
  static std::string* cert_;
  static Peer* peer_;
};
TempDir* TlsClientTest::dir_ = nullptr;
std::string* TlsClientTest::cert_ = nullptr;
Peer* TlsClientTest::peer_ = nullptr;

option::OutboundTLSOptions Enabled() {
  option::OutboundTLSOptions o;
  o.enabled = true;
  return o;
}

TEST_F(TlsClientTest, HandshakesAndVerifiesTheConfiguredName) {
  struct Case {
    std::string name;
    std::function<void(option::OutboundTLSOptions&)> set;
    bool ok;
  };
  const Case cases[] = {
      {"trusted through its certificate", [](auto& o) { o.certificate = {*cert_}; }, true},
      {"trusted through its file", [](auto& o) { o.certificate_path = *dir_ / "cert.pem"; }, true},
      {"system roots do not know it", [](auto&) {}, false},
      {"name mismatch", [](auto& o) {
         o.certificate = {*cert_};
         o.server_name = "other.test";
       }, false},
      {"no SNI, still verified against the name", [](auto& o) {
         o.certificate = {*cert_};
         o.disable_sni = true;
         o.server_name = "other.test";
       }, false},
      {"no SNI, right name", [](auto& o) {
         o.certificate = {*cert_};
         o.disable_sni = true;
       }, true},
      {"insecure", [](auto& o) { o.insecure = true; }, true},
      {"TLS 1.3 only", [](auto& o) {
         o.certificate = {*cert_};
         o.min_version = "1.3";
         o.cipher_suites = {"TLS_AES_256_GCM_SHA384"};
       }, true},
  };
  for (const auto& c : cases) {
    auto o = Enabled();
    c.set(o);
    auto got = Fetch(o);
    EXPECT_EQ(got.rfind("HTTP/1.0 200", 0) == 0, c.ok) << c.name << ": " << got;
  }
}

TEST(TlsConfigTest, ConstructionErrorsAndChoices) {
  auto ctx = kit::async::Context::Background();
  struct Case {
    std::string server;
    std::function<void(option::OutboundTLSOptions&)> set;
    std::string error;  // empty: built
  };
  const Case cases[] = {
      {"", [](auto&) {}, "missing server_name or insecure=true"},
      {"", [](auto& o) { o.insecure = true; }, ""},
      {"a.test", [](auto& o) { o.min_version = "1.4"; },
       "parse min_version: unknown tls version:1.4"},
      {"a.test", [](auto& o) { o.max_version = "tls1.2"; },
       "parse max_version: unknown tls version:tls1.2"},
      {"a.test", [](auto& o) { o.cipher_suites = {"TLS_FAKE"}; }, "unknown cipher_suite: TLS_FAKE"},
      {"a.test", [](auto& o) {
         o.certificate = {"no pem here"};
         o.certificate_path = "/nonexistent";
       }, "failed to parse certificate:\n\nno pem here"},
      {"a.test", [](auto& o) { o.certificate_path = "/nonexistent/ca.pem"; },
       "read certificate: open /nonexistent/ca.pem: No such file or directory"},
      {"a.test", [](auto& o) {
         o.reality = option::OutboundRealityOptions{};
         o.reality->enabled = true;
         o.utls = option::OutboundUTLSOptions{};
         o.utls->enabled = true;
       }, "reality is not available in this build"},
  };
  for (const auto& c : cases) {
    auto o = Enabled();
    c.set(o);
    auto config = NewClient(ctx, c.server, o);
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().Message();
      EXPECT_NE(*config, nullptr);
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().Message(), c.error);
    }
  }
  option::OutboundTLSOptions off;
  auto none = NewClient(ctx, "a.test", off);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto plain = std::make_shared<TcpDialer>();
  auto same = NewDialerFromOptions(ctx, nullptr, plain, "a.test", off);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), plain.get());

  auto tls = NewDialer(plain, *NewClient(ctx, "a.test", Enabled()));
  auto udp = kit::async::RunSync(ctx, [&]() -> kit::async::Task<kit::Result<ConnPtr>> {
    std::string network = "udp";
    adapter::Socksaddr dest(kit::net::IpAddr::Loopback4(), 9);
    co_return co_await tls->DialContext(ctx, network, dest);
  });
  ASSERT_FALSE(udp);
  EXPECT_TRUE(kit::Is(udp.error(), adapter::ErrInvalidArgument));

  auto clone = (*NewClient(ctx, "a.test", Enabled()))->Clone();
  clone->SetServerName("b.test");
  clone->SetNextProtos({"h2"});
  EXPECT_EQ(clone->ServerName(), "b.test");
  EXPECT_EQ(clone->NextProtos(), std::vector<std::string>{"h2"});
}

}  // namespace
}  // namespace pelorix::common::tls
