// Loss recovery, pacing, the idle time-out and key updates on a manual clock: our client and
// server talk over a simulated path whose delay and losses are counted on the same clock, so
// every timer fires when the test moves time and never by the wall clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

#include "kit/async/clock.h"
#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/quic/connection.h"
#include "kit/quic/test_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server_config.h"

namespace kit::quic {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Clock = async::Clock;

// One end of a simulated path: what it writes reaches the other end `delay` later on the
// manual clock, unless the path's drop rule takes it.
class PathEnd;

struct Path {
  std::shared_ptr<async::ManualClock> clock;
  async::Executor ex;
  Clock::Duration delay;
  std::shared_ptr<PathEnd> ends[2];
  // Side 0 is the client's. Called with the side that writes and the index of the datagram
  // among those it wrote (from 0); true drops it.
  std::function<bool(int side, size_t index)> drop;
  // Every datagram written, per side: when, and whether it was dropped.
  struct Sent {
    Clock::TimePoint at;
    size_t size = 0;
    bool dropped = false;
  };
  std::vector<Sent> sent[2];
  // When each side last received a datagram.
  Clock::TimePoint last_delivery[2]{};
};

class PathEnd final : public net::PacketConn {
 public:
  PathEnd(std::shared_ptr<Path> path, int side) : path_(std::move(path)), side_(side) {}

  Task<Result<net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      if (closed_) co_return Fail(ErrClosed);
      if (!inbox_.empty()) {
        std::vector<uint8_t> d = std::move(inbox_.front());
        inbox_.pop_front();
        const size_t n = std::min(d.size(), buf.size());
        std::memcpy(buf.data(), d.data(), n);
        co_return net::Packet{n, Addr(1 - side_)};
      }
      (void)co_await ready_.Wait();
    }
  }

  Task<Status> WriteTo(std::span<const std::byte> buf, const net::Socksaddr&) override {
    auto path = path_.lock();
    if (closed_ || !path) co_return Fail(ErrClosed);
    auto& log = path->sent[side_];
    const bool dropped = path->drop && path->drop(side_, log.size());
    log.push_back({path->clock->Now(), buf.size(), dropped});
    if (dropped) co_return Ok();
    std::weak_ptr<PathEnd> to = path->ends[1 - side_];
    std::vector<uint8_t> d(reinterpret_cast<const uint8_t*>(buf.data()),
                           reinterpret_cast<const uint8_t*>(buf.data()) + buf.size());
    std::weak_ptr<Path> weak_path = path;
    path->clock->Schedule(path->clock->Now() + path->delay,
                          [to, weak_path, ex = path->ex, d = std::move(d)]() mutable {
                            asio::post(ex, [to, weak_path, d = std::move(d)]() mutable {
                              auto end = to.lock();
                              auto p = weak_path.lock();
                              if (!end || !p || end->closed_) return;
                              p->last_delivery[end->side_] = p->clock->Now();
                              end->inbox_.push_back(std::move(d));
                              end->ready_.Wake();
                            });
                          });
    co_return Ok();
  }

  void Close() override {
    closed_ = true;
    ready_.Wake();
  }
  net::Socksaddr LocalAddr() const override { return Addr(side_); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

  static net::Socksaddr Addr(int side) {
    return net::Socksaddr(net::IpAddr::Loopback4(), static_cast<uint16_t>(40000 + side));
  }

 private:
  std::weak_ptr<Path> path_;
  int side_;
  std::deque<std::vector<uint8_t>> inbox_;
  async::Notify ready_;
  bool closed_ = false;
};

// A client and a server on one loop, one manual clock and one simulated path.
class ManualClockTest : public QuicTlsTest {
 protected:
  // The shared configurations, on the test's clock.
  Config ServerConfig() {
    Config cfg = QuicTlsTest::ServerConfig();
    cfg.clock = clock_;
    return cfg;
  }
  Config ClientConfig() {
    Config cfg = QuicTlsTest::ClientConfig();
    cfg.clock = clock_;
    return cfg;
  }

  // Lets the loop run everything that is ready at the current time: it yields until nothing
  // was written on the path for a good number of turns.
  Task<void> Settle() {
    size_t quiet = 0, seen = Written();
    while (quiet < 64) {
      co_await asio::post(co_await asio::this_coro::executor,
                          asio::use_awaitable_t<async::Executor>());
      const size_t now = Written();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
  }
  size_t Written() const { return path_->sent[0].size() + path_->sent[1].size(); }

  // Moves time forward by `d` in steps, letting everything due run after each.
  Task<void> Advance(Clock::Duration d, Clock::Duration step = milliseconds(1)) {
    co_await Settle();
    for (Clock::Duration t{}; t < d; t += step) {
      clock_->Advance(step);
      co_await Settle();
    }
  }
  // Moves time forward in steps until `done` holds; false when `limit` passed first.
  Task<bool> AdvanceUntil(std::function<bool()> done, Clock::Duration limit,
                          Clock::Duration step = milliseconds(1)) {
    co_await Settle();
    for (Clock::Duration t{}; !done(); t += step) {
      if (t >= limit) co_return false;
      clock_->Advance(step);
      co_await Settle();
    }
    co_return true;
  }

  // Runs `body` once the handshake over a path with `one_way` delay is done.
  using Body = std::function<Task<void>()>;
  void Run(Config ccfg, Config scfg, Clock::Duration one_way, Body body) {
    auto st = async::RunSync(nullptr, [&]() -> Task<Status> {
      auto ex = co_await asio::this_coro::executor;
      path_ = std::make_shared<Path>();
      path_->clock = clock_;
      path_->ex = ex;
      path_->delay = one_way;
      path_->ends[0] = std::make_shared<PathEnd>(path_, 0);
      path_->ends[1] = std::make_shared<PathEnd>(path_, 1);
      KIT_CO_ASSIGN_OR_RETURN(listener_, Listener::Listen(ex, path_->ends[1], scfg));
      bool dialled = false;
      Status dial_status;
      asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            auto c = co_await Connection::Dial(nullptr, path_->ends[0], PathEnd::Addr(1), ccfg);
            if (c) client_ = *c;
            if (!c) dial_status = Fail(c.error());
            dialled = true;
          },
          asio::detached);
      asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            auto c = co_await listener_->Accept(nullptr);
            if (c) server_ = *c;
          },
          asio::detached);
      std::function<bool()> connected = [&] { return dialled && server_ != nullptr; };
      if (!co_await AdvanceUntil(connected, std::chrono::seconds(10))) {
        co_return Fail(Error("no handshake within 10 s of simulated time"));
      }
      if (!dial_status) co_return Fail(dial_status.error());
      co_await body();
      client_->Close();
      server_->Close();
      listener_->Close();
      co_await Advance(milliseconds(10));
      co_return Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
    client_.reset();
    server_.reset();
    listener_.reset();
    path_.reset();
  }

  // Writes `bytes` on a new client stream and closes it; the server reads it to its end while
  // time moves. The bytes the server got, or -1 when the transfer did not end in `limit`.
  Task<int64_t> Transfer(size_t bytes, Clock::Duration limit,
                         Clock::Duration step = milliseconds(1)) {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await client_->OpenStream(nullptr);
    if (!s) co_return -1;
    auto state = std::make_shared<std::pair<bool, int64_t>>(false, 0);
    std::vector<std::byte> data(bytes, std::byte{0x42});
    asio::co_spawn(
        ex,
        [s = *s, data = std::move(data)]() -> Task<void> {
          if (co_await s->Write(data)) (void)s->CloseWrite();
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [server = server_, state]() -> Task<void> {
          auto in = co_await server->AcceptStream(nullptr);
          if (!in) co_return;
          std::vector<std::byte> buf(65536);
          for (;;) {
            auto n = co_await (*in)->Read(buf);
            if (!n) break;
            for (size_t i = 0; i < *n; ++i) {
              if (buf[i] != std::byte{0x42}) co_return;
            }
            state->second += static_cast<int64_t>(*n);
          }
          state->first = true;
        },
        asio::detached);
    // Named: g++ 12 mishandles non-trivial temporaries inside a co_await's arguments.
    std::function<bool()> done = [state] { return state->first; };
    const bool finished = co_await AdvanceUntil(done, limit, step);
    const int64_t got = finished ? state->second : -1;
    co_return got;
  }

  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  std::shared_ptr<Path> path_;
  std::shared_ptr<Listener> listener_;
  ConnectionPtr client_, server_;
};

// Losses found by each rule: a packet followed by enough acknowledged ones is lost by the
// packet threshold at once; a lost tail is found only by the probe time-out, which cannot
// fire before a round trip has passed; lost acknowledgements make the sender probe until one
// gets through. Every transfer still arrives whole.
TEST_F(ManualClockTest, LossRecovery) {
  const struct {
    const char* name;
    size_t bytes;
    int side;            // whose datagrams are dropped (0: the client's)
    size_t first, last;  // which of them, counted from the start of the transfer
    bool tail;           // the client's last data datagram (found by a probe time-out)
  } cases[] = {
      {"one datagram in a flight", 64 * 1024, 0, 3, 3, false},
      {"a run of datagrams", 64 * 1024, 0, 2, 6, false},
      {"the tail", 1000, 0, 0, 0, true},
      {"the acknowledgements", 20 * 1024, 1, 0, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run(ClientConfig(), ServerConfig(), milliseconds(20), [&]() -> Task<void> {
      const size_t base[2] = {path_->sent[0].size(), path_->sent[1].size()};
      path_->drop = [&c, base](int side, size_t index) {
        if (side != c.side || index < base[side]) return false;
        const size_t i = index - base[side];
        return i >= c.first && i <= c.last;
      };
      const auto lost_before = client_->Stats().packets_lost;
      const int64_t got = co_await Transfer(c.bytes, std::chrono::seconds(5));
      const auto done_at = clock_->Now();
      EXPECT_EQ(got, static_cast<int64_t>(c.bytes));
      const auto& sent = path_->sent[0];
      if (c.tail) {
        // Only a probe time-out repairs it, which waits at least a round trip (40 ms); the
        // repair then takes one more way (20 ms) to the server.
        const auto dropped = std::find_if(sent.begin() + static_cast<long>(base[0]), sent.end(),
                                          [](const Path::Sent& s) { return s.dropped; });
        CO_ASSERT(dropped != sent.end());
        EXPECT_GE(done_at - dropped->at, milliseconds(60));
      }
      if (c.side == 0) {
        EXPECT_GE(client_->Stats().packets_lost - lost_before, c.last - c.first + 1);
      }
      EXPECT_EQ(client_->Stats().spurious_losses, 0u);
    });
  }
}

// The pacer spreads a window over the round trip: once the first round has gone, no instant
// of the clock sees more than the pacer's burst of datagrams leave, although the window grew
// well beyond it.
TEST_F(ManualClockTest, PacingSpreadsTheWindow) {
  Run(ClientConfig(), ServerConfig(), milliseconds(25), [&]() -> Task<void> {
    const size_t base = path_->sent[0].size();
    const int64_t got = co_await Transfer(4 << 20, std::chrono::seconds(20));
    EXPECT_EQ(got, int64_t{4} << 20);
    const auto& sent = path_->sent[0];
    CO_ASSERT(sent.size() > base + 100);
    // Datagrams per clock instant, after the first round trip of the transfer.
    const auto start = sent[base].at + milliseconds(50);
    std::map<Clock::TimePoint, int> per_instant;
    for (size_t i = base; i < sent.size(); ++i) {
      if (sent[i].at >= start) ++per_instant[sent[i].at];
    }
    int largest = 0;
    for (const auto& [at, n] : per_instant) largest = std::max(largest, n);
    // Ten datagrams of burst, and the acknowledgement-only one that may ride along.
    EXPECT_LE(largest, 11);
    EXPECT_GT(per_instant.size(), 50u);
    EXPECT_GT(client_->Stats().congestion_window, 40 * 1200);
  });
}

// The idle time-out on the clock: closed silently once the time-out has passed since the last
// packet received, not before; a keep-alive holds a quiet connection open indefinitely.
TEST_F(ManualClockTest, IdleTimeout) {
  const struct {
    const char* name;
    milliseconds keep_alive;
    bool closes;
  } cases[] = {
      {"quiet", milliseconds(0), true},
      {"kept alive", milliseconds(300), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config ccfg = ClientConfig(), scfg = ServerConfig();
    ccfg.idle_timeout = scfg.idle_timeout = milliseconds(1000);
    ccfg.keep_alive = c.keep_alive;
    Run(ccfg, scfg, milliseconds(10), [&]() -> Task<void> {
      Clock::TimePoint closed_at{};
      std::function<bool()> both_closed = [&] {
        if (client_->Closed().closed && closed_at == Clock::TimePoint{}) closed_at = clock_->Now();
        return client_->Closed().closed && server_->Closed().closed;
      };
      const bool closed =
          co_await AdvanceUntil(both_closed, std::chrono::seconds(6), milliseconds(5));
      EXPECT_EQ(closed, c.closes);
      if (!c.closes) {
        EXPECT_FALSE(server_->Closed().closed);
        co_return;
      }
      EXPECT_TRUE(client_->Closed().idle_timeout) << client_->Closed().reason;
      EXPECT_TRUE(server_->Closed().idle_timeout) << server_->Closed().reason;
      EXPECT_GE(closed_at - path_->last_delivery[0], milliseconds(1000));
      EXPECT_LE(closed_at - path_->last_delivery[0], milliseconds(1010));
      // Silently: nothing was sent at the end.
      EXPECT_LT(path_->sent[0].back().at, closed_at);
    });
  }
}

// A key update and the next: the second is refused until the peer has answered the first in
// the new phase, then both sides move on again; data flows whole throughout.
TEST_F(ManualClockTest, KeyUpdates) {
  Run(ClientConfig(), ServerConfig(), milliseconds(15), [&]() -> Task<void> {
    // Confirm the handshake by moving data first.
    {
      const int64_t got = co_await Transfer(10000, std::chrono::seconds(2));
      EXPECT_EQ(got, 10000);
    }
    CO_ASSERT(client_->InitiateKeyUpdate());
    EXPECT_FALSE(client_->InitiateKeyUpdate());
    {
      const int64_t got = co_await Transfer(20000, std::chrono::seconds(2));
      EXPECT_EQ(got, 20000);
    }
    EXPECT_EQ(server_->Stats().key_updates, 1u);
    // The old keys go after three probe time-outs; a second update then goes through too.
    co_await Advance(milliseconds(500), milliseconds(5));
    CO_ASSERT(client_->InitiateKeyUpdate());
    {
      const int64_t got = co_await Transfer(20000, std::chrono::seconds(2));
      EXPECT_EQ(got, 20000);
    }
    EXPECT_EQ(client_->Stats().key_updates, 2u);
    EXPECT_EQ(server_->Stats().key_updates, 2u);
    // The server may start one as well once the client acknowledged something it sent in
    // the current phase (until then it is refused), and the client follows.
    EXPECT_FALSE(server_->InitiateKeyUpdate());
    const std::vector<uint8_t> ping = {1, 2, 3};
    CO_ASSERT(server_->SendDatagram(ping));
    co_await Advance(milliseconds(100));
    CO_ASSERT(server_->InitiateKeyUpdate());
    {
      const int64_t got = co_await Transfer(20000, std::chrono::seconds(2));
      EXPECT_EQ(got, 20000);
    }
    EXPECT_EQ(client_->Stats().key_updates, 3u);
    EXPECT_FALSE(client_->Closed().closed) << client_->Closed().reason;
  });
}

// Stream deadlines are read on the connection's clock: a blocked Read or Write fails with
// ErrTimeout when that clock reaches the deadline, not a moment before, and the stream goes on
// working once the deadline is lifted.
TEST_F(ManualClockTest, StreamDeadlinesOnTheClock) {
  const struct {
    const char* name;
    bool write;
  } cases[] = {{"read", false}, {"write", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config ccfg = ClientConfig(), scfg = ServerConfig();
    // The server takes 16 KiB and never reads: a larger write blocks once the client has
    // buffered its own 16 KiB.
    scfg.initial_stream_window = scfg.max_stream_window = 16 * 1024;
    ccfg.stream_send_buffer = 16 * 1024;
    Run(ccfg, scfg, milliseconds(10), [&]() -> Task<void> {
      // Named first: g++ 12 mishandles non-trivial temporaries in a statement with a co_await.
      auto ex = co_await asio::this_coro::executor;
      auto opened = co_await client_->OpenStream(nullptr);
      CO_ASSERT(opened);
      StreamPtr s = *opened;
      const auto deadline = clock_->Now() + milliseconds(300);
      auto result = std::make_shared<std::optional<Status>>();
      if (c.write) {
        s->SetWriteDeadline(deadline);
        asio::co_spawn(
            ex,
            [s, result]() -> Task<void> {
              const std::vector<std::byte> data(256 * 1024, std::byte{1});
              *result = co_await s->Write(data);
            },
            asio::detached);
      } else {
        s->SetReadDeadline(deadline);
        asio::co_spawn(
            ex,
            [s, result]() -> Task<void> {
              std::vector<std::byte> buf(100);
              auto n = co_await s->Read(buf);
              *result = n ? Ok() : Status(Fail(n.error()));
            },
            asio::detached);
      }
      co_await Advance(milliseconds(299));
      EXPECT_FALSE(result->has_value()) << "ended before its deadline";
      co_await Advance(milliseconds(2));
      CO_ASSERT(result->has_value());
      CO_ASSERT(!**result);
      EXPECT_TRUE(Is((*result)->error(), ErrTimeout)) << (*result)->error().Message();
      // Without a deadline the stream is usable again.
      s->SetDeadline(net::kNoDeadline);
      const std::vector<std::byte> one(1, std::byte{2});
      if (!c.write) {
        auto wrote = co_await s->Write(one);
        EXPECT_TRUE(wrote);
      }
      EXPECT_FALSE(client_->Closed().closed);
    });
  }
}

// Waiting for the end takes a context: its end ends the wait with its error while the
// connection lives on; a wait without one returns how the connection ended.
TEST_F(ManualClockTest, WaitTakesAContext) {
  Run(ClientConfig(), ServerConfig(), milliseconds(10), [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ctx = async::WithCancel(async::Context::Background());
    auto by_ctx = std::make_shared<std::optional<Result<CloseInfo>>>();
    auto by_end = std::make_shared<std::optional<Result<CloseInfo>>>();
    asio::co_spawn(
        ex, [c = client_, ctx, by_ctx]() -> Task<void> { *by_ctx = co_await c->Wait(ctx); },
        asio::detached);
    asio::co_spawn(
        ex, [c = client_, by_end]() -> Task<void> { *by_end = co_await c->Wait(nullptr); },
        asio::detached);
    co_await Advance(milliseconds(5));
    EXPECT_FALSE(by_ctx->has_value());
    ctx->Cancel();
    co_await Advance(milliseconds(1));
    CO_ASSERT(by_ctx->has_value());
    CO_ASSERT(!**by_ctx);
    EXPECT_TRUE(Is((*by_ctx)->error(), ErrCanceled)) << (*by_ctx)->error().Message();
    EXPECT_FALSE(by_end->has_value());
    EXPECT_FALSE(client_->Closed().closed);
    server_->Close(9, "bye");
    co_await Advance(milliseconds(30));
    CO_ASSERT(by_end->has_value());
    CO_ASSERT(**by_end);
    EXPECT_TRUE((**by_end)->remote);
    EXPECT_EQ((**by_end)->code, 9u);
  });
}

}  // namespace
}  // namespace kit::quic
