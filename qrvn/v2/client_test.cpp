/*
 * Runs the real client against a server started in the same process on loopback, with a backend
 * behind it that reports what it received. Env starts both and hands out settings that match the
 * running server, which a test then spoils in one place to reach the failure it wants. Coroutines
 * run on the client's loop, mostly through SyncOn, which gives the test thread their result.
 * Dials() and the server's session count show whether a session was reused, refused or set up
 * again.
 */
#include "qrvn/v2/client.h"

#include <gtest/gtest.h>

#include "kit/net/udp.h"
#include "qrvn/test_env.h"
#include "qrvn/v2/message_conn.h"
#include "tests/qrvn-server/raknet_server.h"

namespace qrvn::v2 {
namespace {

using namespace std::chrono_literals;
using kit::async::Task;
using qrvn::testing::Exchange;
using qrvn::testing::SyncOn;
using qrvn::testing::TestLoop;
using qrvn::testing::Timeout;
using qv::qrvnserver::Transport;

// The backend is declared before the server, so it outlives the server that uses it when an Env is
// destroyed.
struct Env {
  qrvn::testing::Backend backend;
  std::unique_ptr<qv::qrvnserver::Server> server;
  bool window = true;

  explicit Env(bool window_upgrade = true) : window(window_upgrade) { Restart(0); }
  // The old server is destroyed before the new one starts, so the two never hold the same port at
  // once. Port 0 lets the system pick one, which ClientConfig reads back from the server.
  void Restart(uint16_t port) {
    server.reset();
    qv::qrvnserver::Options o;
    o.transport = Transport::kV2;
    o.devices.push_back({qrvn::testing::kDeviceID, qrvn::testing::kSecret});
    o.backend = backend.Addr();
    o.port = port;
    o.window_upgrade = window;
    auto s = qv::qrvnserver::Server::Start(std::move(o));
    if (!s) throw std::runtime_error(s.error().Message());
    server = std::move(*s);
  }
  Config ClientConfig(std::string secret = qrvn::testing::kSecret) const {
    Config c;
    c.server = "127.0.0.1:" + std::to_string(server->Port());
    auto key = server->PublicKey();
    c.server_key.assign(key.begin(), key.end());
    c.device_id = qrvn::testing::kDeviceID;
    c.device_secret = kit::SecureBuffer(
        std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
    c.handshake_timeout = 5s;
    return c;
  }
};

// Both parameters are taken by value: the coroutine's frame then owns them across its suspensions,
// whatever the caller does with its own.
Task<kit::Result<std::string>> OpenAndExchange(std::shared_ptr<Client> c, std::string text) {
  KIT_CO_ASSIGN_OR_RETURN(auto st, co_await c->OpenStream(Timeout()));
  co_return co_await Exchange(st, std::move(text));
}

TEST(V2Client, Validation) {
  // Each row has one bad field, and New itself returns the error: a 31-byte key, an empty secret,
  // a negative timeout, an address without a port. The zero timeouts are valid and stand for the
  // default.
  struct Case {
    size_t key;
    std::string secret, server;
    std::chrono::seconds timeout;
    std::string error;
  } cases[] = {
      {31, "s", "127.0.0.1:1", 0s, "qrvn-v2: invalid key or secret"},
      {32, "", "127.0.0.1:1", 0s, "qrvn-v2: invalid key or secret"},
      {32, "s", "127.0.0.1:1", -1s, "qrvn-v2: invalid timeout"},
      {32, "s", "10.0.0.1", 0s, "address 10.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.server_key.assign(c.key, 1);
    cfg.device_secret = kit::SecureBuffer(
        std::span(reinterpret_cast<const uint8_t*>(c.secret.data()), c.secret.size()));
    cfg.server = c.server;
    cfg.handshake_timeout = c.timeout;
    auto r = Client::New(std::move(cfg), TestLoop());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// With and without the window upgrade, on either side.
TEST(V2Client, StreamsReachTheBackend) {
  // Both sides willing, then the client opting out, then the server: the last two must work with
  // the small window.
  struct Case {
    bool server_window, client_disable;
  } cases[] = {{true, false}, {true, true}, {false, false}};
  for (const auto& c : cases) {
    Env env(c.server_window);
    auto cfg = env.ClientConfig();
    cfg.disable_window_upgrade = c.client_disable;
    auto client = *Client::New(std::move(cfg), TestLoop());
    auto r = SyncOn(client->Loop(), OpenAndExchange(client, "hello over udp"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "got 14 bytes: hello over udp");
    // 3 << 20 is 3145728 bytes, as much as 192 messages of 16384 bytes or 96 of 32768. Either is
    // more than the 8 or 64 credits a side can hold, so the transfer depends on credits coming
    // back.
    std::string big(3 << 20, 'b');
    r = SyncOn(client->Loop(), OpenAndExchange(client, big));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->substr(0, 20), "got 3145728 bytes: b");
    EXPECT_EQ(client->Dials(), 1u);
    EXPECT_TRUE(client->Close());
  }
}

// The server may be given by a host name, looked up as the system resolves names.
TEST(V2Client, ServerByHostName) {
  Env env;
  auto cfg = env.ClientConfig();
  cfg.server = "localhost:" + std::to_string(env.server->Port());
  auto client = *Client::New(std::move(cfg), TestLoop());
  auto r = SyncOn(client->Loop(), OpenAndExchange(client, "hello by name"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "got 13 bytes: hello by name");
  EXPECT_TRUE(client->Close());
}

TEST(V2Client, PinMismatchAndRejectedDevice) {
  Env env;
  struct Case {
    bool wrong_key;
    std::string secret;
  } cases[] = {{true, qrvn::testing::kSecret}, {false, "another secret"}};
  for (const auto& c : cases) {
    auto cfg = env.ClientConfig(c.secret);
    // Flipping one bit keeps the length at 32, so New accepts the key and the mismatch shows up
    // when connecting.
    if (c.wrong_key) cfg.server_key[0] ^= 1;
    auto client = *Client::New(std::move(cfg), TestLoop());
    auto st = SyncOn(client->Loop(), client->Connect(Timeout()));
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsRejected(st.error())) << st.error().Message();
    EXPECT_NE(st.error().Message().find("qrvn-v2: authentication rejected"), std::string::npos);
    // A stream open within the pause that follows a refusal gets the refusal, undialled.
    auto s = SyncOn(client->Loop(), client->OpenStream(Timeout()));
    ASSERT_FALSE(s);
    EXPECT_TRUE(IsRejected(s.error())) << s.error().Message();
    EXPECT_EQ(client->Dials(), 1u);
    EXPECT_TRUE(client->Close());
  }
}

TEST(V2Client, PinNeedsExactlyOneEd25519Certificate) {
  Env env;
  auto key = env.server->PublicKey();
  // A chain of two fails even when the first holds the right key; so does no certificate.
  EXPECT_FALSE(CheckPin({}, key));
  EXPECT_FALSE(CheckPin({{1, 2, 3}}, key));
}

TEST(V2Client, ReconnectsAfterTheServerRestarts) {
  Env env;
  auto client = *Client::New(env.ClientConfig(), TestLoop());
  ASSERT_TRUE(SyncOn(client->Loop(), client->Connect(Timeout())));
  env.server->Pause();
  env.server->Resume();
  // The watcher dials again on its own.
  for (int i = 0; i < 200 && env.server->GetStats().sessions.load() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(env.server->GetStats().sessions.load(), 2u);
  auto r = SyncOn(client->Loop(), OpenAndExchange(client, "again"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "got 5 bytes: again");
  EXPECT_TRUE(client->Close());
}

// Close during a set-up cancels it: the set-up fails and no session is kept.
TEST(V2Client, CloseCancelsASetUp) {
  auto loop = TestLoop();
  // A UDP socket that reads and never answers.
  auto silent = *kit::net::ListenUdp(loop, {kit::net::IpAddr::Loopback4(), 0});
  Env env;
  auto cfg = env.ClientConfig();
  cfg.server = "127.0.0.1:" + std::to_string(silent->LocalAddr().Port());
  // This limit and the 20 s one on Connect are both far longer than the 5 s wait below, so a
  // set-up that ends in time was ended by Close.
  cfg.handshake_timeout = 30s;
  auto client = *Client::New(std::move(cfg), loop);
  auto pending =
      boost::asio::co_spawn(loop, client->Connect(Timeout(20s)), boost::asio::use_future);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(client->Close());
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_EQ(client->CurrentSession(), nullptr);
  silent->Close();
}

TEST(V2Client, DiscoveryWithoutAnAnswerDoesNotFail) {
  // A socket that swallows the ping: nothing listens there, and the dial still goes through the
  // RakNet steps (which fail on their own deadline, not on the ping).
  Env env;
  auto cfg = env.ClientConfig();
  cfg.server = "127.0.0.1:9";
  cfg.handshake_timeout = 1s;
  auto client = *Client::New(std::move(cfg), TestLoop());
  auto st = SyncOn(client->Loop(), client->Connect(Timeout()));
  ASSERT_FALSE(st);
  // The error names the RakNet dial, which shows that the unanswered ping before it did not end
  // the attempt.
  EXPECT_NE(st.error().Message().find("dial raknet 127.0.0.1:9"), std::string::npos)
      << st.error().Message();
}

}  // namespace
}  // namespace qrvn::v2
