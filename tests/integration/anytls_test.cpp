// The AnyTLS outbound inside a whole platform instance against the AnyTLS test server of
// tests/support (written from the protocol's definition; no Debian package serves it): curl
// talks SOCKS to a mixed inbound whose route ends at the outbound and moves a large file both
// ways through nginx; streams share sessions, idle sessions are reused and cleaned up; DNS
// queries to unbound go as UDP over TCP inside AnyTLS streams.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kit/async/runtime.h"
#include "kit/base/sanitizer.h"
#include "kit/net/io.h"
#include "kit/net/tcp.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/protocol/anytls/anytls.h"
#include "tests/support/anytls_server.h"
#include "tests/support/file_site.h"
#include "tests/support/loop_server.h"
#include "tests/support/peer.h"
#include "tests/support/proxy_instance.h"
#include "tests/support/unbound.h"

namespace {

using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::Socksaddr;
using qv::testing::FileSite;
using qv::testing::Peer;
using qv::testing::ProxyInstance;

#if defined(KIT_SANITIZE_THREAD)
// Half of the size used otherwise, since the thread sanitizer slows every memory access; 32u << 20
// is 33554432 bytes.
constexpr size_t kFileSize = 32u << 20;
#else
constexpr size_t kFileSize = 64u << 20;
#endif

constexpr const char* kPassword = "anytls-test-password";

// Handed to each ProxyInstance::Start below; the only outbound type registered through it here is
// the AnyTLS one, which every configuration in these tests names.
const auto kRegistries =
    qv::testing::RegistriesWith({&pelorix::protocol::anytls::RegisterOutbound});

// Builds the outbound's JSON by pasting strings together. `extra` lands after the closing brace of
// "tls" and before the outer one, so it must be empty or begin with a comma, as in
// `,"min_idle_session":1`. Nothing is escaped: a quote or backslash in `password` would break the
// JSON.
std::string Outbound(uint16_t port, const std::string& password, const std::string& extra = "") {
  return R"({"type":"anytls","tag":"proxy","server":"127.0.0.1","server_port":)" +
         std::to_string(port) + R"(,"password":")" + password +
         R"(","tls":{"enabled":true,"server_name":"test.example","certificate_path":")" +
         FileSite::Cert("ca.pem") + R"("})" + extra + "}";
}

// An echo server on loopback: every byte comes back.
class Echo {
 public:
  // Runs on executor 0, the same one as the AnyTLS server, while the clients started by OnLoop run
  // on executor 1. The status of Start is dropped, so a failed start shows up only as a failed
  // dial in the test.
  Echo() {
    (void)server_.Start(kit::async::Runtime::Global().ExecutorAt(0),
                        [](ConnPtr c) -> Task<void> {
                          // Lives in the coroutine's frame, so each connection has a buffer of its
                          // own and keeps it across the suspensions.
                          std::array<std::byte, 16384> buf;
                          for (;;) {
                            auto n = co_await c->Read(buf);
                            // Only the *n bytes just read go back, not the whole buffer. A failed
                            // read or a failed write ends the loop, and the connection is closed
                            // below in both cases.
                            if (!n || !co_await c->Write(std::span(buf).first(*n))) break;
                          }
                          c->Close();
                        });
  }
  Socksaddr Addr() const { return Socksaddr(kit::net::IpAddr::Loopback4(), server_.Port()); }

 private:
  qv::testing::LoopServer server_;
};

// Byte i is i * 13 + seed, cut to 8 bits: with seed 1 the bytes start 1, 14, 27, and byte 20 is
// 261, stored as 5. The pattern repeats every 256 bytes, and two seeds less than 256 apart differ
// at every position, so data that ends up in the wrong stream can't pass for the right one.
std::string Payload(size_t size, int seed) {
  std::string p(size, '\0');
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<char>(i * 13 + seed);
  return p;
}

// Writes `payload` and reads as many bytes back.
Task<kit::Result<std::string>> RoundTrip(const ConnPtr& conn, const std::string& payload) {
  // One absolute deadline for all the reads of the trip, not 20 s for each; a server that stays
  // silent makes the test fail instead of hang.
  conn->SetReadDeadline(kit::net::Clock::now() + std::chrono::seconds(20));
  KIT_CO_TRY(co_await conn->Write(std::as_bytes(std::span(payload))));
  std::string got(payload.size(), '\0');
  // `got` already has the full length, because ReadFull fills the span it is given; a stream that
  // ends early comes back as an error, not as a shorter string.
  KIT_CO_TRY(co_await kit::net::ReadFull(*conn, std::as_writable_bytes(std::span(got))));
  co_return got;
}

// Waits (within a generous bound) until `done` holds.
template <class Fn>
bool Eventually(Fn done) {
  // At most 500 sleeps of 20 ms, about 10 s in all.
  for (int i = 0; i < 500 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asks once more after the loop, so on success `done` runs twice in a row. It must have no side
  // effects and must stay true once it is, as a counter compared with >= does.
  return done();
}

// Each test gets a new server, so its counters start at zero and exact counts can be expected. The
// server runs on executor 0 and the client code given to OnLoop on executor 1, while the test's
// own thread waits and checks.
class AnyTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves `server_` null; gtest still calls TearDown after it, hence the check
    // there.
    if (auto st = FileSite::Start({}, kFileSize); !st) GTEST_SKIP() << st.error().Message();
    server_ = std::make_unique<qv::testing::AnyTLSServer>(kPassword, FileSite::Cert("srv.pem"),
                                                          FileSite::Cert("srv.key"));
    auto st = server_->Start(kit::async::Runtime::Global().ExecutorAt(0));
    ASSERT_TRUE(st) << st.error().Message();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  // Runs `fn` on one loop, so that its streams share that loop's sessions.
  template <class Fn>
  auto OnLoop(Fn fn) {
    // The executor index is fixed, so separate calls land on the same loop too; the reuse test
    // needs this to find the session left by its previous call. The call blocks until the
    // coroutine has ended, which is why the lambdas may capture the test's locals by reference.
    return kit::async::RunSync(kit::async::Context::Background(), fn,
                               kit::async::Runtime::Global().ExecutorAt(1));
  }
  std::unique_ptr<qv::testing::AnyTLSServer> server_;
};

TEST_F(AnyTLSTest, DownloadAndUploadKeepEveryByte) {
  auto instance = ProxyInstance::Start(Outbound(server_->Port(), kPassword), kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  auto st = qv::testing::TransferThrough(qv::testing::SocksProxy((*instance)->Port()), "anytls");
  EXPECT_TRUE(st) << st.error().Message();
  // A lower bound only: how many sessions the transfer needs depends on how its connections
  // overlap.
  EXPECT_GE(server_->Sessions(), 1);
  EXPECT_EQ(server_->AuthFailures(), 0);
  // The client answered the server's heart-beat request.
  EXPECT_TRUE(Eventually([&] { return server_->HeartResponses() >= 1; }));
}

// One session carries several streams at once, each relayed on its own.
TEST_F(AnyTLSTest, ConcurrentStreamsShareOneSession) {
  Echo echo;
  // The options are filled in by hand because this test drives a Session directly, with no
  // platform instance and no session pool between.
  pelorix::option::OutboundTLSOptions tls;
  tls.enabled = true;
  tls.server_name = "test.example";
  tls.certificate_path = FileSite::Cert("ca.pem");
  auto config = pelorix::common::tls::NewClient(nullptr, "127.0.0.1", tls);
  ASSERT_TRUE(config) << config.error().Message();
  const uint16_t port = server_->Port();
  auto got = OnLoop([&]() -> Task<kit::Result<std::vector<std::string>>> {
    auto ctx = kit::async::Context::Background();
    // The layers go up in order: the TCP connection, TLS over it, then the AnyTLS session over the
    // TLS connection. A failure in any step leaves the coroutine at once and reaches the test as
    // the error in `got`.
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr raw, co_await kit::net::DialTcp(
                                             ctx, Socksaddr(kit::net::IpAddr::Loopback4(), port)));
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn,
                            co_await pelorix::common::tls::ClientHandshake(ctx, raw, *config));
    namespace at = pelorix::protocol::anytls;
    KIT_CO_ASSIGN_OR_RETURN(auto session,
                            co_await at::Session::Start(conn, kPassword,
                                                        std::make_shared<at::PaddingState>(),
                                                        nullptr));
    std::vector<ConnPtr> streams;
    // All four streams are opened before one is closed, which is what makes the expected peak of 4
    // concurrent streams certain.
    for (int i = 0; i < 4; ++i) {
      KIT_CO_ASSIGN_OR_RETURN(ConnPtr s, co_await session->OpenStream(echo.Addr()));
      streams.push_back(s);
    }
    // Every stream's bytes go out before any is read back.
    for (int i = 0; i < 4; ++i) {
      // The stream's index is the seed, so the comparison at the end also notices bytes swapped
      // between streams.
      const std::string p = Payload(200000, i);
      KIT_CO_TRY(co_await streams[i]->Write(std::as_bytes(std::span(p))));
    }
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) {
      std::string back(200000, '\0');
      KIT_CO_TRY(co_await kit::net::ReadFull(*streams[i], std::as_writable_bytes(std::span(back))));
      out.push_back(std::move(back));
    }
    // Asked only after data has come back, when the server's settings have had time to arrive;
    // asked right after Start, the answer could still be missing.
    if (session->PeerVersion() != 2) co_return kit::Fail("no server settings");
    for (auto& s : streams) s->Close();
    session->Close();
    co_return out;
  });
  ASSERT_TRUE(got) << got.error().Message();
  // Compared inside EXPECT_TRUE, so that a mismatch prints the stream's index and not two strings
  // of 200000 bytes.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE((*got)[i] == Payload(200000, i)) << i;
  EXPECT_EQ(server_->Sessions(), 1);
  EXPECT_EQ(server_->Streams(), 4);
  EXPECT_EQ(server_->MostConcurrent(), 4);
}

// A stream ended puts its session back in the pool: the next stream of that loop reuses it.
// A stream opened while the session is busy gets a session of its own, padded as the server's
// scheme (received on the first session) says. The cleanup keeps min_idle_session sessions.
TEST_F(AnyTLSTest, IdleSessionsAreReusedAndCleanedUp) {
  Echo echo;
  auto instance = ProxyInstance::Start(
      Outbound(server_->Port(), kPassword, R"(,"min_idle_session":1)"), kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  auto proxy = (*instance)->Proxy();
  // The cast to a reference throws if the proxy is of another type. `client` is part of the
  // outbound, so it is valid only while the outbound lives.
  auto& client = dynamic_cast<pelorix::protocol::anytls::Outbound&>(*proxy).SessionClient();
  for (int i = 0; i < 3; ++i) {
    auto back = OnLoop([&]() -> Task<kit::Result<std::string>> {
      KIT_CO_ASSIGN_OR_RETURN(ConnPtr c, co_await proxy->DialContext(
                                             kit::async::Context::Background(), "tcp", echo.Addr()));
      auto r = co_await RoundTrip(c, Payload(5000, i));
      // Closed before the result is looked at, so the stream ends whether or not the round trip
      // worked.
      c->Close();
      co_return r;
    });
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back == Payload(5000, i));
    // The session returns to the pool some time after Close. Without this wait the next dial could
    // find the pool empty and open a second session, and the count of 1 below would fail.
    EXPECT_TRUE(Eventually([&] { return client.IdleSessions() == 1; }));
  }
  EXPECT_EQ(server_->Sessions(), 1);
  EXPECT_EQ(server_->Streams(), 3);

  // Two streams at once: the idle session and a new one.
  auto both = OnLoop([&]() -> Task<kit::Status> {
    auto ctx = kit::async::Context::Background();
    // `a` takes the one idle session; as it is still open when `b` is dialled, `b` can't have that
    // session and gets a new one.
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr a, co_await proxy->DialContext(ctx, "tcp", echo.Addr()));
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr b, co_await proxy->DialContext(ctx, "tcp", echo.Addr()));
    KIT_CO_TRY(co_await RoundTrip(a, "a"));
    KIT_CO_TRY(co_await RoundTrip(b, "b"));
    a->Close();
    b->Close();
    co_return kit::Ok();
  });
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(server_->Sessions(), 2);
  // One entry for each session in order of opening: 30 for the first, made before the server's
  // scheme was known, and 20 for the second, made after it had arrived. For the same reason only
  // one of the two settings seen below carries the server's scheme.
  EXPECT_EQ(server_->AuthPadding(), (std::vector<int>{30, 20}));
  EXPECT_EQ(server_->SettingsSeen(), 2);
  EXPECT_EQ(server_->SettingsWithServerScheme(), 1);
  // Both sessions must be idle before the cleanup, or there would be nothing for it to close
  // beyond the minimum of one.
  ASSERT_TRUE(Eventually([&] { return client.IdleSessions() == 2; }));

  // Long idle: one session stays (the minimum), the other is closed.
  client.CleanupIdle(std::chrono::steady_clock::now() + std::chrono::hours(1));
  // Checked without waiting, since the pool has shrunk by the time CleanupIdle returns; the server
  // learns of the closed session later, so its counter is polled.
  EXPECT_EQ(client.IdleSessions(), 1u);
  EXPECT_TRUE(Eventually([&] { return server_->SessionsEnded() == 1; }));
  // Recently idle sessions stay.
  client.CleanupIdle(std::chrono::steady_clock::now());
  EXPECT_EQ(client.IdleSessions(), 1u);
}

TEST_F(AnyTLSTest, IdleSettingsBelowTheMinimumMeanThirtySeconds) {
  struct Case {
    std::string extra;
    std::chrono::seconds interval, timeout;
  };
  // Each row gives the interval first and then the timeout, while the JSON names them the other
  // way round. An interval of 5s is replaced by 30 s and one of 6s is kept; a timeout of 3s is
  // replaced and one of 10s is kept.
  const Case cases[] = {
      {"", std::chrono::seconds(30), std::chrono::seconds(30)},
      {R"(,"idle_session_timeout":"3s","idle_session_check_interval":"5s")",
       std::chrono::seconds(30), std::chrono::seconds(30)},
      {R"(,"idle_session_timeout":"10s","idle_session_check_interval":"6s")",
       std::chrono::seconds(6), std::chrono::seconds(10)},
  };
  for (const auto& c : cases) {
    auto instance = ProxyInstance::Start(Outbound(server_->Port(), kPassword, c.extra),
                                         kRegistries, false);
    ASSERT_TRUE(instance) << instance.error().Message();
    auto& client =
        dynamic_cast<pelorix::protocol::anytls::Outbound&>(*(*instance)->Proxy()).SessionClient();
    EXPECT_EQ(client.CheckInterval(), c.interval) << c.extra;
    EXPECT_EQ(client.IdleTimeout(), c.timeout) << c.extra;
  }
}

// Failures come back as errors that say what happened.
TEST_F(AnyTLSTest, FailuresAreClear) {
  // The instance starts even with the wrong password: it is only noticed once a stream is used, so
  // the error is expected from the dial or the round trip below.
  auto wrong = ProxyInstance::Start(Outbound(server_->Port(), "not-the-password"), kRegistries);
  ASSERT_TRUE(wrong) << wrong.error().Message();
  Echo echo;
  auto proxy = (*wrong)->Proxy();
  auto denied = OnLoop([&]() -> Task<kit::Result<std::string>> {
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr c, co_await proxy->DialContext(
                                           kit::async::Context::Background(), "tcp", echo.Addr()));
    co_return co_await RoundTrip(c, "x");
  });
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().Message().find("wrong password?"), std::string::npos)
      << denied.error().Message();
  // Exactly one: the client doesn't try again with a password that was refused.
  EXPECT_EQ(server_->AuthFailures(), 1);

  auto instance = ProxyInstance::Start(Outbound(server_->Port(), kPassword), kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  proxy = (*instance)->Proxy();
  // The server could not reach the destination: its SYNACK says why.
  auto refused = OnLoop([&]() -> Task<kit::Result<std::string>> {
    // The failure may come from the dial or from the round trip after it; both end in `refused`,
    // so the test doesn't depend on which.
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr c, co_await proxy->DialContext(
                                           kit::async::Context::Background(), "tcp",
                                           Socksaddr(kit::net::IpAddr::Loopback4(), 1)));
    co_return co_await RoundTrip(c, "x");
  });
  ASSERT_FALSE(refused);
  // rfind with position 0 can match only at the start, so this tests for a prefix without
  // searching the rest of the message.
  EXPECT_EQ(refused.error().Message().rfind("remote: ", 0), 0u) << refused.error().Message();

  auto ip = OnLoop([&]() -> Task<kit::Result<ConnPtr>> {
    co_return co_await proxy->DialContext(kit::async::Context::Background(), "ip", echo.Addr());
  });
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().Message(), "invalid argument");
  EXPECT_EQ(proxy->Network(), (std::vector<std::string>{"tcp", "udp"}));
}

// UDP over TCP inside AnyTLS streams: every datagram naming its address (ListenPacket) and the
// connected form (a "udp" dial).
TEST_F(AnyTLSTest, DatagramsReachUnbound) {
  qv::testing::UnboundSetup setup;
  setup.server_lines = qv::testing::TestZoneLines();
  auto unbound = Peer::Start(qv::testing::UnboundOptions(setup));
  ASSERT_TRUE(unbound) << unbound.error().Message();
  auto instance = ProxyInstance::Start(Outbound(server_->Port(), kPassword), kRegistries);
  ASSERT_TRUE(instance) << instance.error().Message();
  const Socksaddr dns(kit::net::IpAddr::Loopback4(), (*unbound)->Port());
  // Asked twice, so the second query goes through an outbound that has already carried and ended a
  // packet stream.
  for (int i = 0; i < 2; ++i) {
    auto answer = qv::testing::QueryThrough((*instance)->Proxy(), dns);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_TRUE(qv::testing::IsTestAnswer(*answer));
  }
  auto answer = qv::testing::QueryThroughStream((*instance)->Proxy(), dns);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_TRUE(qv::testing::IsTestAnswer(*answer));
}

// Needs no fixture: these errors come from building the outbound, before any connection, so no
// server has to listen on port 1.
TEST(AnyTLSOptions, ConstructionErrors) {
  // Left without its closing brace on purpose; each case adds its own fields and the brace, and
  // the first adds only the brace, which gives an outbound with no "tls" at all.
  const std::string base =
      R"({"type":"anytls","tag":"proxy","server":"127.0.0.1","server_port":1,"password":"x")";
  const std::pair<std::string, std::string> cases[] = {
      {"}", "TLS required"},
      {R"(,"tls":{"enabled":false}})", "TLS required"},
      {R"(,"tcp_fast_open":true,"tls":{"enabled":true}})",
       "tcp_fast_open is not supported with anytls outbound"},
      {R"(,"tls":{"enabled":true,"min_version":"1.9"}})", "unknown tls version"},
  };
  for (const auto& [json, error] : cases) {
    auto instance = ProxyInstance::Start(base + json, kRegistries, false);
    ASSERT_FALSE(instance) << json;
    EXPECT_NE(instance.error().Message().find(error), std::string::npos)
        << json << ": " << instance.error().Message();
  }
  // The counterpart of the cases above: the same base with plain TLS is accepted, so the errors
  // come from what each case added and not from the base.
  auto ok = ProxyInstance::Start(base + R"(,"tls":{"enabled":true}})", kRegistries, false);
  EXPECT_TRUE(ok) << ok.error().Message();
}

}  // namespace
