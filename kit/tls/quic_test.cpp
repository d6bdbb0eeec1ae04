// The engine as QUIC's handshake: a client and a server joined in memory, level by level, agree
// on every secret, on ALPN, on the exporter and exchange transport parameters; the hellos QUIC
// refuses fail with clear errors.
#include "kit/tls/quic.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "tests/support/temp_dir.h"
#include "tests/support/tls_server_config.h"

namespace kit::tls {
namespace {

using qv::testing::TempDir;
using Bytes = std::vector<uint8_t>;

class QuicTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tls = qv::testing::MakeTestServerTls("tls-quic");
    ASSERT_TRUE(tls) << tls.error().Message();
    dir_ = new TempDir(std::move(tls->dir));
    server_tls_ = std::move(tls->config);
  }
  static void TearDownTestSuite() {
    server_tls_.reset();
    delete dir_;
    dir_ = nullptr;
  }

  static std::shared_ptr<ServerConfig> ServerCfg() {
    auto c = std::make_shared<ServerConfig>(*server_tls_);
    c->alpn = {"h3"};
    return c;
  }

  // One side's view: its secrets by (level, write) and the hello's extension list.
  struct Side {
    std::map<std::pair<int, bool>, Bytes> secrets;
    uint16_t suite = 0;
    Status status;
  };

  struct Run {
    Side client, server;
    std::unique_ptr<QuicTls> c, s;
  };

  // Both sides' handshakes, each message handed to the other side once the call that sent it
  // has returned.
  static Run Shake(std::shared_ptr<ClientConfig> cc, std::shared_ptr<ServerConfig> sc) {
    Run run;
    struct InFlight {
      bool to_server;
      QuicLevel level;
      Bytes data;
    };
    std::deque<InFlight> path;
    auto callbacks = [&path](Side& me, bool from_client) {
      QuicTls::Callbacks cb;
      cb.send = [&path, from_client](QuicLevel level, std::span<const uint8_t> data) {
        path.push_back({from_client, level, Bytes(data.begin(), data.end())});
      };
      cb.secret = [&me](QuicLevel level, bool write, uint16_t suite,
                        std::span<const uint8_t> secret) -> Status {
        me.secrets[{static_cast<int>(level), write}].assign(secret.begin(), secret.end());
        me.suite = suite;
        return Ok();
      };
      return cb;
    };
    auto c = QuicTls::NewClient(cc, Bytes{1, 2, 3}, callbacks(run.client, true));
    auto s = QuicTls::NewServer(sc, Bytes{4, 5}, callbacks(run.server, false));
    EXPECT_TRUE(c && s);
    if (!c || !s) return run;
    run.c = std::move(*c);
    run.s = std::move(*s);
    EXPECT_TRUE(run.s->Start());
    EXPECT_TRUE(run.c->Start());
    while (!path.empty() && !(run.c->Ended() && run.s->Ended())) {
      InFlight m = std::move(path.front());
      path.pop_front();
      QuicTls& to = m.to_server ? *run.s : *run.c;
      Status st = to.Provide(m.level, m.data);
      if (!st) ADD_FAILURE() << st.error().Message();
      // A side that fails sends no alert here: its peer ends with it.
      if (to.Ended() && !to.Outcome()) (m.to_server ? *run.c : *run.s).Close();
    }
    run.client.status = run.c->Ended() ? run.c->Outcome() : Fail(Error("client not done"));
    run.server.status = run.s->Ended() ? run.s->Outcome() : Fail(Error("server not done"));
    return run;
  }

  static std::shared_ptr<ClientConfig> ClientCfg() {
    auto c = std::make_shared<ClientConfig>();
    c->server_name = "server.test";
    c->insecure = true;
    c->alpn = {"h3"};
    return c;
  }

  static inline TempDir* dir_ = nullptr;
  // The test certificate and key (released with the folder).
  static inline std::shared_ptr<ServerConfig> server_tls_;
};

TEST_F(QuicTlsTest, BothSidesAgree) {
  for (uint16_t suite : {0x1301, 0x1302, 0x1303}) {
    SCOPED_TRACE(suite);
    auto cc = ClientCfg();
    cc->cipher_suites = {suite};
    std::vector<std::vector<uint8_t>> seen_chain;
    cc->verify_peer_certificate = [&](const std::vector<std::vector<uint8_t>>& chain) {
      seen_chain = chain;
      return Ok();
    };
    Run r = Shake(cc, ServerCfg());
    ASSERT_TRUE(r.client.status) << r.client.status.error().Message();
    ASSERT_TRUE(r.server.status) << r.server.status.error().Message();
    EXPECT_EQ(r.client.suite, suite);
    EXPECT_EQ(seen_chain.size(), 1u);
    for (int level : {1, 2}) {
      const Bytes& cw = r.client.secrets[std::make_pair(level, true)];
      const Bytes& cr = r.client.secrets[std::make_pair(level, false)];
      EXPECT_EQ(cw, r.server.secrets[std::make_pair(level, false)]) << level;
      EXPECT_EQ(cr, r.server.secrets[std::make_pair(level, true)]) << level;
      EXPECT_FALSE(cw.empty());
    }
    EXPECT_EQ(r.client.secrets.size(), 4u);
    EXPECT_EQ(r.c->PeerTransportParameters(), (Bytes{4, 5}));
    EXPECT_EQ(r.s->PeerTransportParameters(), (Bytes{1, 2, 3}));
    EXPECT_EQ(r.c->State().negotiated_protocol, "h3");
    EXPECT_EQ(r.s->State().negotiated_protocol, "h3");
    Bytes ctx = {9};
    auto a = r.c->ExportKeyingMaterial("EXPORTER-test", ctx, 32);
    auto b = r.s->ExportKeyingMaterial("EXPORTER-test", ctx, 32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *r.c->ExportKeyingMaterial("EXPORTER-other", ctx, 32));
    // Tickets after the handshake are dropped; a KeyUpdate is refused.
    EXPECT_TRUE(r.c->Provide(QuicLevel::kApplication, Bytes{4, 0, 0, 1, 0}));
    EXPECT_FALSE(r.c->Provide(QuicLevel::kApplication, Bytes{24, 0, 0, 1, 0}));
  }
}

TEST_F(QuicTlsTest, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::string> client_alpn;
    std::string want;  // in the server's error, or the constructor's
  };
  for (const Case& c : std::vector<Case>{
           {"alpn mismatch", {"hq-interop"}, "no application protocol"},
           {"no alpn", {}, "QUIC needs an application protocol"},
       }) {
    SCOPED_TRACE(c.name);
    auto cc = ClientCfg();
    cc->alpn = c.client_alpn;
    if (c.client_alpn.empty()) {
      auto q = QuicTls::NewClient(
          cc, {},
          {[](QuicLevel, std::span<const uint8_t>) {},
           [](QuicLevel, bool, uint16_t, std::span<const uint8_t>) { return Ok(); }});
      ASSERT_FALSE(q);
      EXPECT_NE(q.error().Message().find(c.want), std::string::npos) << q.error().Message();
      continue;
    }
    Run r = Shake(cc, ServerCfg());
    ASSERT_FALSE(r.server.status);
    EXPECT_NE(r.server.status.error().Message().find(c.want), std::string::npos)
        << r.server.status.error().Message();
    EXPECT_FALSE(r.client.status);
  }
}

}  // namespace
}  // namespace kit::tls
