#include "qrvn/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "kit/os/protect.h"
#include "qrvn/forward.h"
#include "qrvn/handshake.h"
#include "qrvn/test_env.h"
#include "tests/support/mem_conn.h"
#include "tests/support/socket_mark.h"

namespace qrvn {
namespace {

using namespace std::chrono_literals;
using kit::async::Task;
using qv::qrvnserver::Mode;
using testing::Env;
using testing::Exchange;
using testing::Sync;
using testing::SyncOn;
using testing::TestLoop;
using testing::Timeout;

TEST(Client, Validation) {
  struct Case {
    size_t key;
    std::string secret, server, error;
    bool loop = true;
  } cases[] = {
      {31, "", "127.0.0.1:1", "qrvn: server key must be 32 bytes"},
      {32, "", "127.0.0.1:1", "qrvn: empty device secret"},
      {32, "s", "127.0.0.1:1", "qrvn: no loop to run on", false},
      {32, "s", "10.0.0.1", "qrvn: server address: address 10.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.server_key.assign(c.key, 1);
    cfg.device_secret = kit::SecureBuffer(
        std::span(reinterpret_cast<const uint8_t*>(c.secret.data()), c.secret.size()));
    cfg.server = c.server;
    auto r = Client::New(std::move(cfg), c.loop ? TestLoop() : kit::async::Executor());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

Task<kit::Result<std::string>> OpenAndExchange(std::shared_ptr<Client> c, std::string text) {
  KIT_CO_ASSIGN_OR_RETURN(auto st, co_await c->OpenStream(Timeout()));
  co_return co_await Exchange(st, std::move(text));
}

TEST(Client, StreamsReachTheBackend) {
  Env env;
  auto c = *Client::New(env.ClientConfig(), TestLoop());
  auto r = SyncOn(c->Loop(), OpenAndExchange(c, "hello through the tunnel"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "got 24 bytes: hello through the tunnel");
  // A large upload keeps every byte.
  std::string big(3 << 20, 'b');
  r = SyncOn(c->Loop(), OpenAndExchange(c, big));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->substr(0, 20), "got 3145728 bytes: b");
  EXPECT_EQ(c->Dials(), 1u);
  EXPECT_TRUE(c->Close());
}

TEST(Client, ConcurrentConnectsDialOnce) {
  Env env;
  auto c = *Client::New(env.ClientConfig(), TestLoop());
  auto a = boost::asio::co_spawn(kit::async::Runtime::Global().NextExecutor(),
                                 c->Connect(Timeout()), boost::asio::use_future);
  auto b = Sync(c->Connect(Timeout()));
  EXPECT_TRUE(b);
  EXPECT_TRUE(a.get());
  EXPECT_EQ(c->Dials(), 1u);
  EXPECT_EQ(env.server->GetStats().connections.load(), 1u);
  c->Close();
}

TEST(Client, RefusedStreamsTryASecondSession) {
  Env env(Mode::kGoAwayAfterHello);
  auto c = *Client::New(env.ClientConfig(), TestLoop());
  ASSERT_TRUE(Sync(c->Connect(Timeout())));
  std::this_thread::sleep_for(100ms);  // the go-away arrives
  // A failed open closes the session and tries once more on a new one. The new session's
  // go-away may arrive just after that second open, so some calls may still get a stream (on a
  // loaded machine several in a row).
  kit::Result<kit::net::ConnPtr> r;
  size_t dials_before = 0;
  for (int i = 0; i < 50; ++i) {
    dials_before = c->Dials();
    r = Sync(c->OpenStream(Timeout()));
    if (!r) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(kit::Is(r.error(), mux::ErrRemoteGoAway)) << r.error().Message();
  // The second try dialed a new session (the watcher of the closed one may dial too).
  EXPECT_GE(c->Dials() - dials_before, 1u);
  c->Close();
}

TEST(Client, RejectedDeviceIsKeptAsTheLastError) {
  Env env;
  auto c = *Client::New(env.ClientConfig("not the secret"), TestLoop());
  auto r = Sync(c->Connect(Timeout()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsRejected(r.error()));
  EXPECT_TRUE(IsRejected(c->LastError()));
  EXPECT_EQ(r.error().Message().find("not the secret"), std::string::npos);
  // The schedule now has the next set-up due in kRejectedPause: stream opens and connects whose
  // own time ends before then get the refusal at once and do not dial again.
  for (int i = 0; i < 3; ++i) {
    auto s = Sync(c->OpenStream(Timeout()));
    ASSERT_FALSE(s);
    EXPECT_TRUE(IsRejected(s.error())) << s.error().Message();
    auto again = Sync(c->Connect(Timeout()));
    ASSERT_FALSE(again);
    EXPECT_TRUE(IsRejected(again.error())) << again.error().Message();
  }
  EXPECT_EQ(c->Dials(), 1u);
  c->Close();
}

// A step that failed while its set-up was running out is reported as that step stalled, also
// when the step's own deadline (the set-up's, on another clock) fired a moment before the
// set-up's context noticed; other failures keep their own words.
TEST(StageError, NamesTheStepThatRanIntoTheSetUpDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds before_deadline;  // how long before the deadline it failed
    bool timeout;                               // the step's error was a time-out
    bool stalled;                               // reported as the step stalled
  };
  const Case cases[] = {
      {"timed out at the deadline", 0ms, true, true},
      {"timed out a moment before it", 10ms, true, true},
      {"timed out long before it", 2s, true, false},
      {"refused a moment before it", 10ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<kit::async::ManualClock>();
    auto setup = kit::async::WithTimeout(kit::async::Context::Background(clock), 5s);
    clock->Advance(5s - c.before_deadline);
    const kit::Error err = c.timeout ? kit::Error::Wrap(kit::ErrTimeout, "read")
                                     : kit::Error("connection refused");
    const kit::Error got = StageError("qrvn-test: proof", setup, err);
    if (c.stalled) {
      EXPECT_EQ(got.Message(), "qrvn-test: proof: i/o timeout");
    } else {
      EXPECT_EQ(got.Message(), err.Message());
    }
  }
}

TEST(Client, ClosedClientRefusesEverything) {
  Env env;
  auto c = *Client::New(env.ClientConfig(), TestLoop());
  ASSERT_TRUE(Sync(c->Connect(Timeout())));
  auto sess = c->CurrentSession();
  c->Close();
  EXPECT_TRUE(c->Close());
  for (int i = 0; i < 2; ++i) {
    auto r = Sync(c->Connect(Timeout()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "use of closed network connection");
    auto s = Sync(c->OpenStream(Timeout()));
    ASSERT_FALSE(s);
    EXPECT_TRUE(kit::Is(s.error(), kit::ErrClosed));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c->Dials(), 1u);
  EXPECT_TRUE(sess->IsClosed());
}

TEST(Client, ReconnectsAfterTheServerComesBack) {
  Env env;
  auto c = *Client::New(env.ClientConfig(), TestLoop());
  ASSERT_TRUE(Sync(c->Connect(Timeout())));
  auto first = c->CurrentSession();
  env.server->Pause();
  ASSERT_TRUE(Sync(first->ClosedSignal()->Wait(Timeout())));
  // A few failed attempts: at once, then after the watcher's first pauses (250 ms, 500 ms).
  // A loaded machine may be slow to make them; the limit only keeps a broken watcher from
  // hanging the test.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (c->Dials() < 3 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(c->Dials(), 3u);
  env.server->Resume();
  // The watcher's next attempt (at most 5 s later) finds the server again.
  const auto back_limit = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < back_limit) {
    auto s = c->CurrentSession();
    if (s && s != first && !s->IsClosed()) break;
    std::this_thread::sleep_for(20ms);
  }
  auto s = c->CurrentSession();
  ASSERT_TRUE(s && s != first && !s->IsClosed());
  auto r = SyncOn(c->Loop(), OpenAndExchange(c, "again"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "got 5 bytes: again");
  c->Close();
}

// A forwarder's client that takes connections whole.
// The connection to the server carries the program's protect mark, so that automatic routing
// keeps it outside the tunnel.
TEST(Client, ServerConnectionCarriesTheProtectMark) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a socket mark needs root";
  struct MarkReset {
    ~MarkReset() { kit::os::SetProtectMark(0); }
  } reset;
  kit::os::SetProtectMark(0x2024);
  Env env;
  auto c = *Client::New(env.ClientConfig(), TestLoop());
  // A stream's local address is that of the session's connection, which outlives the stream.
  auto local = SyncOn(c->Loop(), [](std::shared_ptr<Client> c) -> Task<kit::Result<std::string>> {
    KIT_CO_ASSIGN_OR_RETURN(auto st, co_await c->OpenStream(Timeout()));
    auto addr = st->LocalAddr().ToString();
    st->Close();
    co_return addr;
  }(c));
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(qv::testing::SocketMarkAt(*local), std::optional<uint32_t>(0x2024)) << *local;
  c->Close();
}

class WholeClient final : public ProtocolClient, public ConnForwarder {
 public:
  kit::Status Close() override { return kit::Ok(); }
  Task<kit::Status> Connect(kit::async::ContextPtr) override { co_return kit::Ok(); }
  Task<kit::Result<kit::net::ConnPtr>> OpenStream(kit::async::ContextPtr) override {
    opens++;
    co_return kit::Fail("not used");
  }
  kit::Error LastError() const override { return {}; }
  kit::async::Executor Loop() const override { return loop; }
  ConnForwarder* AsConnForwarder() override { return this; }
  void ForwardConn(kit::net::ConnPtr c) override {
    forwarded++;
    c->Close();
  }
  kit::async::Executor loop = kit::async::Runtime::Global().NextExecutor();
  std::atomic<int> opens{0}, forwarded{0};
};

kit::Result<std::string> ThroughForwarder(const ForwarderPtr& f, std::string text) {
  return Sync([](kit::net::Socksaddr addr, std::string text) -> Task<kit::Result<std::string>> {
    KIT_CO_ASSIGN_OR_RETURN(auto c, co_await kit::net::DialTcp(Timeout(), addr));
    co_return co_await Exchange(c, std::move(text));
  }(f->Addr(), std::move(text)));
}

TEST(Forwarder, HalfCloseCarriesTheAnswerBack) {
  Env env;
  auto c = *Client::New(env.ClientConfig(), TestLoop());
  auto f = Listen(c, "127.0.0.1:0");
  ASSERT_TRUE(f) << f.error().Message();
  // The backend answers only after the local side has finished sending.
  auto r = ThroughForwarder(*f, "local bytes");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "got 11 bytes: local bytes");
  (*f)->Close();
  c->Close();
}

TEST(Forwarder, FailedOpenClosesTheLocalConnectionUnwritten) {
  Env env;
  auto cfg = env.ClientConfig();
  env.server->Stop();  // nothing listens any more
  auto c = *Client::New(std::move(cfg), TestLoop());
  auto f = Listen(c, "127.0.0.1:0");
  ASSERT_TRUE(f);
  // Closed without a byte: an end of stream or, since "x" was never read, a reset.
  auto r = ThroughForwarder(*f, "x");
  if (r) {
    EXPECT_EQ(*r, "");
  }
  (*f)->Close();
  c->Close();
}

TEST(Forwarder, WholeConnectionClientsGetTheConnection) {
  auto c = std::make_shared<WholeClient>();
  auto f = Listen(c, "127.0.0.1:0");
  ASSERT_TRUE(f);
  (void)ThroughForwarder(*f, "x");
  EXPECT_EQ(c->forwarded.load(), 1);
  EXPECT_EQ(c->opens.load(), 0);
  (*f)->Close();
  // A closed listener ends the loop; the address is refused afterwards.
  std::this_thread::sleep_for(50ms);
  auto again = Sync(kit::net::DialTcp(Timeout(), (*f)->Addr()));
  EXPECT_FALSE(again);
}

// Fails its first accepts with a passing error, then hands out one connection, then reports
// itself closed.
class FlakyListener final : public kit::net::TcpListener {
 public:
  explicit FlakyListener(int failures) : failures_(failures) {}
  Task<kit::Result<kit::net::ConnPtr>> Accept() override {
    const int n = ++accepts;
    if (n <= failures_) co_return kit::Fail(kit::Error("accept: too many open files"));
    if (n == failures_ + 1) co_return std::make_shared<qv::testing::MemConn>();
    co_return kit::Fail(kit::ErrClosed);
  }
  Task<kit::Result<kit::net::ConnPtr>> Accept(boost::asio::any_io_executor) override {
    return Accept();
  }
  kit::net::Socksaddr Addr() const override { return {}; }
  void Close() override {}
  std::atomic<int> accepts{0};

 private:
  const int failures_;
};

// Accept errors pause the loop and are retried; only a closed listener ends it, after which
// the loop lets go of the forwarder.
TEST(Forwarder, AcceptErrorsAreRetriedUntilTheListenerCloses) {
  auto c = std::make_shared<WholeClient>();
  auto ln = std::make_shared<FlakyListener>(4);
  std::weak_ptr<Forwarder> served = Serve(c, ln);
  for (int i = 0; i < 1000 && (!served.expired() || c->forwarded.load() == 0); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served.expired());
  EXPECT_EQ(c->forwarded.load(), 1);
  EXPECT_EQ(ln->accepts.load(), 6);
}

TEST(Forwarder, ListenErrorIsReturned) {
  auto c = std::make_shared<WholeClient>();
  auto f = Listen(c, "203.0.113.1:0");
  EXPECT_FALSE(f);
}

}  // namespace
}  // namespace qrvn
