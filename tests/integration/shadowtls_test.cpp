// The ShadowTLS outbound inside a whole platform instance: a Shadowsocks outbound takes it as
// its detour; the ShadowTLS test server of tests/support (no Debian package serves the
// protocol) relays each handshake to nginx over TLS with a test certificate and hands the data to
// Debian's shadowsocks-libev server; curl talks SOCKS to the instance and downloads a large file
// from a second nginx.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/async/runtime.h"
#include "pelorix/protocol/shadowsocks/shadowsocks.h"
#include "pelorix/protocol/shadowtls/shadowtls.h"
#include "tests/support/file_site.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/peers_suite.h"
#include "tests/support/proxy_instance.h"

namespace {

using qv::testing::FileSite;
using qv::testing::Peer;
using qv::testing::PeerOptions;
using qv::testing::ProxyInstance;

constexpr const char* kSSPassword = "ss-over-shadowtls";
constexpr const char* kSSMethod = "chacha20-ietf-poly1305";
constexpr const char* kPassword = "shadowtls-password";

const auto kRegistries = qv::testing::RegistriesWith(
    {&pelorix::protocol::shadowsocks::RegisterOutbound,
     &pelorix::protocol::shadowtls::RegisterOutbound});

// The peers every case shares: the file site (shared support), the TLS site whose handshake is
// shown, and the Shadowsocks server behind the ShadowTLS server.
class Peers {
 public:
  static kit::Status Start() {
    if (ss_) return kit::Ok();
    KIT_TRY(FileSite::Start({"ss-server", "python3"}));
    qv::testing::NginxSite tls;
    tls.listen_extra = " ssl";
    tls.server = "    ssl_certificate " + FileSite::Cert("srv.pem") +
                 ";\n    ssl_certificate_key " + FileSite::Cert("srv.key") +
                 ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n";
    KIT_ASSIGN_OR_RETURN(auto site_peer, Peer::Start(qv::testing::NginxPeer(tls)));
    tls_site_ = site_peer.release();

    PeerOptions ss;
    ss.program = "ss-server";
    ss.args = {"-s", "127.0.0.1", "-p", "{port}", "-k", kSSPassword, "-m", kSSMethod};
    ss.config_name.clear();
    KIT_ASSIGN_OR_RETURN(auto ss_peer, Peer::Start(ss));
    ss_ = ss_peer.release();
    return kit::Ok();
  }
  static void Stop() {
    for (Peer** p : {&ss_, &tls_site_}) {
      delete *p;
      *p = nullptr;
    }
    FileSite::Stop();
  }
  static uint16_t TLSSitePort() { return tls_site_->Port(); }
  static uint16_t SSPort() { return ss_->Port(); }

 private:
  static inline Peer* tls_site_ = nullptr;
  static inline Peer* ss_ = nullptr;
};

// The ShadowTLS test server for `version` with `password`.
kit::Result<std::unique_ptr<Peer>> StartServer(int version, const std::string& password) {
  PeerOptions o;
  o.program = "python3";
  o.args = {QV_SHADOWTLS_SERVER,
            "{port}",
            std::to_string(version),
            password,
            std::to_string(Peers::TLSSitePort()),
            std::to_string(Peers::SSPort())};
  o.config_name.clear();
  return Peer::Start(o);
}

// The "shadowtls" outbound object; `version` 0 leaves the key out, `tls_extra` goes into "tls".
std::string ShadowTLSOutbound(const std::string& tag, uint16_t port, int version,
                              const std::string& password, const std::string& tls_extra) {
  std::string out = R"({"type":"shadowtls","tag":")" + tag +
                    R"(","server":"127.0.0.1","server_port":)" + std::to_string(port);
  if (version) out += R"(,"version":)" + std::to_string(version);
  out += R"(,"password":")" + password + R"(","tls":{"enabled":true,"server_name":"test.example",)" +
         R"("certificate_path":")" + FileSite::Cert("ca.pem") + R"(")" + tls_extra + "}}";
  return out;
}

// Shadowsocks through the ShadowTLS outbound. Its own server address goes nowhere: the detour
// connects to the ShadowTLS server whatever the destination.
std::string Outbounds(uint16_t port, int version, const std::string& tls_extra) {
  return R"({"type":"shadowsocks","tag":"proxy","detour":"stls","server":"127.0.0.9",)"
         R"("server_port":9,"method":")" +
         std::string(kSSMethod) + R"(","password":")" + kSSPassword + R"("},)" +
         ShadowTLSOutbound("stls", port, version, kPassword, tls_extra);
}

struct Case {
  std::string name;
  int version;            // 0: the key is left out (version 1)
  std::string tls_extra;  // more keys of "tls"
};

class ShadowTLSTest
    : public qv::testing::PeersSuite<::testing::TestWithParam<Case>, &Peers::Start, &Peers::Stop> {
};

TEST_P(ShadowTLSTest, ShadowsocksDownloadKeepsEveryByte) {
  const auto& c = GetParam();
  auto server = StartServer(c.version ? c.version : 1, kPassword);
  ASSERT_TRUE(server) << server.error().Message();
  auto instance =
      ProxyInstance::Start(Outbounds((*server)->Port(), c.version, c.tls_extra), kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  auto st = qv::testing::TransferThrough(qv::testing::SocksProxy((*instance)->Port()), c.name,
                                         false);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << (*server)->Log();
  const std::string log = (*server)->Log();
  EXPECT_NE(log.find("data"), std::string::npos) << log;
  EXPECT_EQ(log.find("fallback"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ShadowTLSTest,
    ::testing::Values(
        // Version 1 holds TLS to 1.2 whatever "tls" asks: a TLS 1.3 handshake would end the
        // server's relay early.
        Case{"V1", 0, R"(,"min_version":"1.3")"},
        // A TLS 1.2 site: no ticket of the site follows the handshake, which version 2 could not
        // tell from data.
        Case{"V2", 2, R"(,"max_version":"1.2")"},
        Case{"V3", 3, ""},
        Case{"V3Fingerprinted", 3, R"(,"utls":{"enabled":true,"fingerprint":"firefox"})"},
        Case{"V3OverTLS12", 3, R"(,"max_version":"1.2")"}),
    [](const auto& info) { return info.param.name; });

// A dial of the ShadowTLS outbound alone: writes `text` and reads the answer.
kit::Result<std::string> Exchange(const pelorix::adapter::OutboundPtr& out,
                                  const std::string& text) {
  return kit::async::RunSync(
      kit::async::Context::Background(), [&]() -> kit::async::Task<kit::Result<std::string>> {
        auto ctx =
            kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(20));
        KIT_CO_ASSIGN_OR_RETURN(
            auto conn, co_await out->DialContext(ctx, "tcp",
                                                 kit::net::Socksaddr::FromFqdn("a.example", 80)));
        conn->SetReadDeadline(kit::net::Clock::now() + std::chrono::seconds(20));
        KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(text))));
        std::vector<std::byte> buf(256);
        auto n = co_await conn->Read(buf);
        conn->Close();
        if (!n) co_return kit::Fail(n.error());
        co_return std::string(reinterpret_cast<char*>(buf.data()), *n);
      });
}

// A client with the wrong password stays a TLS client of the site: version 3 finds out in the
// handshake (the site's TLS 1.3 records come untagged); version 2 over TLS 1.2 gets the site's
// alert for its first record.
TEST_F(ShadowTLSTest, WrongPasswordFails) {
  struct WrongCase {
    int version;
    std::string tls_extra;
    std::string error;
  };
  const WrongCase cases[] = {
      {3, "", "shadowtls: the server did not prove the password"},
      {3, R"(,"utls":{"enabled":true})", "shadowtls: the server did not prove the password"},
      {2, R"(,"max_version":"1.2")", "shadowtls: alert record from server"},
  };
  for (const auto& c : cases) {
    auto server = StartServer(c.version, kPassword);
    ASSERT_TRUE(server) << server.error().Message();
    auto instance = ProxyInstance::Start(
        ShadowTLSOutbound("proxy", (*server)->Port(), c.version, "not-the-password", c.tls_extra),
        kRegistries);
    ASSERT_TRUE(instance) << instance.error().Message();
    auto got = Exchange((*instance)->Proxy(), "hello");
    ASSERT_FALSE(got) << c.version << c.tls_extra;
    EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u)
        << c.version << c.tls_extra << ": " << got.error().Message();
    EXPECT_EQ((*server)->Log().find("data"), std::string::npos) << (*server)->Log();
  }
}

}  // namespace
