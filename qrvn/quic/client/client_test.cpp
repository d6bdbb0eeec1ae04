/*
 * Exercises the client's settings checks, its closed state, and streams opened by several callers
 * at once. The settings tests start from one accepted configuration and spoil parts of it, and
 * they need no server. The stream test runs a real server on the loopback address with an echoing
 * TCP backend behind it, so bytes travel from client to server to backend and back. It repeats the
 * whole exchange for both protocol names, building a new backend, server and client each time,
 * which keeps the dial and session counts at one per pass.
 */
#include "qrvn/quic/client/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "kit/async/runtime.h"
#include "kit/net/io.h"
#include "tests/qrvn-server/quic_front.h"
#include "tests/support/wire.h"

namespace qrvn::quic {
namespace {

// The baseline the checks accept: a 32-byte key and a 16-byte secret. Each case edits a fresh
// copy, so an error can be put down to that edit alone.
v2::Config Valid() {
  v2::Config c;
  c.server = "127.0.0.1:19132";
  c.server_key.assign(32, 7);
  const std::vector<uint8_t> secret(16, 1);
  c.device_secret = kit::SecureBuffer(std::span<const uint8_t>(secret));
  return c;
}

TEST(QuicClientNew, ChecksTheSettingsInOrder) {
  struct Case {
    const char* name;
    std::function<void(v2::Config&)> edit;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", [](v2::Config&) {}, ""},
      {"short key", [](v2::Config& c) { c.server_key.pop_back(); }, "qrvn-quic: invalid pin or secret"},
      {"short secret",
       [](v2::Config& c) {
         // One byte below the 16 of the baseline, which pins the lower bound of the secret's
         // length.
         const std::vector<uint8_t> s(15, 1);
         c.device_secret = kit::SecureBuffer(std::span<const uint8_t>(s));
       },
       "qrvn-quic: invalid pin or secret"},
      {"key before server",
       [](v2::Config& c) {
         // Both settings are bad here. Getting the key's message shows that the key is checked
         // before the server address.
         c.server_key.clear();
         c.server = "no port";
       },
       "qrvn-quic: invalid pin or secret"},
      {"negative time-out", [](v2::Config& c) { c.handshake_timeout = std::chrono::seconds(-1); },
       "qrvn-quic: invalid timeout"},
  };
  auto loop = kit::async::Runtime::Global().NextExecutor();
  for (const auto& tc : cases) {
    auto c = Valid();
    tc.edit(c);
    auto r = Client::New(std::move(c), loop);
    if (std::string(tc.error).empty()) {
      // The error is read only when the assertion fails, so a successful result is not asked for
      // one.
      ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
      EXPECT_EQ(*(*r)->TransportInfo(), "QRVN-V2-QUIC (disconnected)") << tc.name;
      EXPECT_EQ((*r)->Dials(), 0u);
      EXPECT_TRUE((*r)->Close());
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.error) << tc.name;
    }
  }
  // Kept out of the table because only the failure is checked, not its text.
  auto bad_server = Valid();
  bad_server.server = "no port";
  EXPECT_FALSE(Client::New(std::move(bad_server), loop));
}

TEST(QuicClientNew, ClosedClientRefusesSessions) {
  auto loop = kit::async::Runtime::Global().NextExecutor();
  auto c = Client::New(Valid(), loop);
  ASSERT_TRUE(c);
  (void)(*c)->Close();
  // No server listens for this test. The closed-connection error has to come from the client's own
  // state, not from a failed dial.
  auto st = kit::async::RunSync(
      kit::async::Context::Background(),
      [&] { return (*c)->Connect(kit::async::Context::Background()); }, loop);
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), kit::ErrClosed)) << st.error().Message();
}

// Many callers on several threads ask for streams of a client that has no session yet: the
// gate lets one set-up run, everyone else uses its session, and every stream carries its own
// bytes there and back. After Close, streams fail with the closed-connection error.
TEST(QuicClientStreams, ConcurrentCallersShareOneSession) {
  for (const char* alpn : {"qrvn-v2-quic/2", "qrvn-v2-quic/1"}) {
    SCOPED_TRACE(alpn);
    // Each connection's bytes come back, then its end.
    qv::testing::ThreadedTcpServer backend(qv::testing::EchoUntilEnd);
    ASSERT_TRUE(backend.Ok());
    qv::qrvnserver::QuicOptions o;
    const std::string secret(20, 's');
    std::array<uint8_t, 16> id{};
    id[3] = 3;
    // The server knows one device. The client below must present the same id and secret, or its
    // device proof has nothing to match.
    o.devices.push_back({id, secret});
    o.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), backend.Port());
    o.alpns = {alpn};
    auto server = qv::qrvnserver::V2QuicServer::Start(o);
    ASSERT_TRUE(server) << server.error().Message();

    v2::Config c;
    // The port is known only once the server has started, so the client's settings are built after
    // it.
    c.server = "127.0.0.1:" + std::to_string((*server)->Port());
    const auto key = (*server)->PublicKey();
    c.server_key.assign(key.begin(), key.end());
    c.device_id = id;
    c.device_secret =
        kit::SecureBuffer(std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
    auto loop = kit::async::Runtime::Global().NextExecutor();
    auto client = Client::New(std::move(c), loop);
    ASSERT_TRUE(client);

    constexpr int kCallers = 8;
    constexpr size_t kBytes = 256 << 10;
    std::atomic<int> good{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto st = kit::async::RunSync(
            kit::async::Context::Background(),
            [&]() -> kit::async::Task<kit::Status> {
              auto ctx = kit::async::WithTimeout(kit::async::Context::Background(),
                                                 std::chrono::seconds(20));
              KIT_CO_ASSIGN_OR_RETURN(auto s, co_await (*client)->OpenStream(ctx));
              std::vector<std::byte> out(kBytes), in(kBytes);
              // The caller's index shifts the pattern: caller 0 sends 0, 7, 14 and caller 1 sends
              // 1, 8, 15. Bytes delivered to the wrong stream would therefore differ from what was
              // sent.
              for (size_t k = 0; k < kBytes; ++k) out[k] = std::byte(static_cast<uint8_t>(k * 7 + i));
              KIT_CO_TRY(co_await s->Write(out));
              // Ends the sending side while the reading side stays open for the echoed bytes.
              KIT_CO_TRY(s->CloseWrite());
              KIT_CO_TRY(co_await kit::net::ReadFull(*s, in));
              s->Close();
              if (in != out) co_return kit::Fail("bytes differ");
              co_return kit::Ok();
            },
            loop);
        EXPECT_TRUE(st) << st.error().Message();
        if (st) ++good;
      });
    }
    // The threads use the client, the loop and the counter by reference, so they must finish
    // before the counts are read and the client is closed.
    for (auto& t : callers) t.join();
    EXPECT_EQ(good.load(), kCallers);
    // Eight callers, one dial: those that came during the set-up waited for its session rather
    // than starting their own.
    EXPECT_EQ((*client)->Dials(), 1u);
    EXPECT_EQ((*server)->GetStats().sessions.load(), 1u);
    EXPECT_EQ(*(*client)->TransportInfo(), std::string(alpn) == "qrvn-v2-quic/1"
                                              ? "QRVN-V2-QUIC/1 (legacy reliable UDP)"
                                              : "QRVN-V2-QUIC/2 + UDP DATAGRAM + BBR");

    (void)(*client)->Close();
    auto after = kit::async::RunSync(
        kit::async::Context::Background(),
        [&] { return (*client)->OpenStream(kit::async::Context::Background()); }, loop);
    ASSERT_FALSE(after);
    EXPECT_TRUE(kit::Is(after.error(), kit::ErrClosed)) << after.error().Message();
  }
}

}  // namespace
}  // namespace qrvn::quic
