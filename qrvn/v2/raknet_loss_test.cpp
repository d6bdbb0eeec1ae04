// The client's RakNet (the engine behind its datagram guard) receiving a long download from the
// test server's independent RakNet over a path with loss, duplicates and reordering, as
// QRVN-V2 runs it: 32 KiB messages, at most 64 unread, a one-byte credit back for each one read.
// Once on a manual clock, where every seed replays exactly, and once over real sockets through
// the impairment shim (scripts/raknet-loss-soak runs that one many times).
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <random>

#include "qrvn/internal/raknet/dialer.h"
#include "qrvn/internal/raknet/engine.h"
#include "qrvn/internal/raknet/guard.h"
#include "qrvn/test_env.h"
#include "qrvn/v2/udp.h"
#include "tests/qrvn-server/rak_listener.h"
#include "tests/qrvn-server/rak_session.h"
#include "tests/qrvn-server/udp_shim.h"

namespace qrvn::v2 {
namespace {

using std::chrono::milliseconds;

// One direction of the path: each datagram is lost, doubled or delayed (the jitter reorders).
class LossyPath {
 public:
  struct Options {
    double loss = 0, duplicate = 0;
    milliseconds delay{20}, jitter{10};
  };
  LossyPath(Options o, uint64_t seed) : o_(o), rng_(seed) {}
  void Send(std::vector<uint8_t> d, raknet::TimePoint now) {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < o_.loss) return;
    const int copies = u(rng_) < o_.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      const auto jitter = milliseconds(
          std::uniform_int_distribution<int64_t>(0, static_cast<int64_t>(o_.jitter.count()))(rng_));
      queue_.emplace(now + o_.delay + jitter, d);
    }
  }
  // The datagrams due by `now`, in the order they arrive.
  std::vector<std::vector<uint8_t>> Due(raknet::TimePoint now) {
    std::vector<std::vector<uint8_t>> out;
    while (!queue_.empty() && queue_.begin()->first <= now) {
      out.push_back(std::move(queue_.begin()->second));
      queue_.erase(queue_.begin());
    }
    return out;
  }

 private:
  Options o_;
  std::mt19937_64 rng_;
  std::multimap<raknet::TimePoint, std::vector<uint8_t>> queue_;
};

struct Transfer {
  size_t received = 0;            // bytes the client's application read
  milliseconds longest_stall{0};  // the longest time without a byte read
  bool client_closed = false;
};

// Sends `total` bytes from the server to the client; ends when all arrived, the client closed,
// or nothing arrived for 15 s of the path's time.
Transfer Download(size_t total, LossyPath::Options path, uint64_t seed) {
  constexpr size_t kMessage = 32768;
  constexpr size_t kWindow = 64;  // messages the client may have unread
  raknet::TimePoint now = raknet::TimePoint() + std::chrono::hours(1);
  LossyPath down(path, seed), up(path, seed + 1);
  Transfer t;
  size_t credits = kWindow, sent = 0;
  std::deque<raknet::Bytes> inbox;  // delivered, not yet read
  raknet::Engine client(1400,
                        raknet::Engine::Hooks{
                            .send =
                                [&](std::span<const uint8_t> head, std::span<const uint8_t> body) {
                                  raknet::Bytes d(head.begin(), head.end());
                                  d.insert(d.end(), body.begin(), body.end());
                                  up.Send(std::move(d), now);
                                },
                            .handle = [](std::span<const uint8_t> m) -> kit::Result<bool> {
                              return !m.empty() && m[0] == raknet::kConnectedPing;
                            },
                            .deliver =
                                [&](raknet::Bytes& m) {
                                  if (inbox.size() >= raknet::kAppQueue) return false;
                                  inbox.push_back(std::move(m));
                                  return true;
                                },
                        },
                        now);
  raknet::DatagramGuard guard;
  qv::qrvnserver::rak::Session server(
      1400, [&](qv::qrvnserver::rak::Bytes d) { down.Send(std::move(d), now); });
  std::vector<uint8_t> message(kMessage + 1, 0xAB);
  message[0] = 0xFE;
  const uint8_t credit = 0xFF;
  auto last_progress = now;
  for (uint64_t step = 1; t.received < total; ++step) {
    now += milliseconds(1);
    while (credits > 0 && sent < total) {
      server.Send(message, qv::qrvnserver::rak::kReliableOrdered, now);
      --credits;
      sent += kMessage;
    }
    for (auto& d : down.Due(now)) {
      if (guard.Valid(d, now)) (void)client.Receive(d, now);
    }
    std::vector<qv::qrvnserver::rak::Bytes> delivered;
    for (auto& d : up.Due(now)) (void)server.Receive(d, now, delivered);
    for (const auto& m : delivered) {
      if (m.size() == 1 && m[0] == credit) ++credits;
    }
    // The application reads all it has, and gives a credit back for each message.
    while (!inbox.empty()) {
      if (inbox.front().size() > 1 && inbox.front()[0] == 0xFE) {
        t.received += inbox.front().size() - 1;
        client.Send(std::span(&credit, 1), raknet::kReliableOrdered, now);
        last_progress = now;
      }
      inbox.pop_front();
    }
    (void)client.Drain();
    if (step % 10 == 0) {
      if (client.Tick(now)) {
        t.client_closed = true;
        break;
      }
      server.Tick(now);
    }
    t.longest_stall =
        std::max(t.longest_stall, std::chrono::duration_cast<milliseconds>(now - last_progress));
    if (now - last_progress > std::chrono::seconds(15)) break;
  }
  return t;
}

// Seeds and impairments of the kind a lossy Wi-Fi or mobile path shows. Every download
// completes, and no stall lasts longer than a few resend rounds.
TEST(RakNetLossTest, DownloadsCompleteThroughLossAndReordering) {
  struct Case {
    const char* name;
    LossyPath::Options path;
    uint64_t seed;
  };
  const Case cases[] = {
      {"2% loss, 1% duplicates, 20+-10 ms", {0.02, 0.01, milliseconds(20), milliseconds(10)}, 1},
      {"5% loss, 2% duplicates, 20+-20 ms", {0.05, 0.02, milliseconds(20), milliseconds(20)}, 3},
      {"10% loss, 5 ms +- 5 ms", {0.10, 0.0, milliseconds(5), milliseconds(5)}, 5},
  };
  constexpr size_t kTotal = 4 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(c.seed));
    const Transfer t = Download(kTotal, c.path, c.seed);
    EXPECT_FALSE(t.client_closed);
    EXPECT_GE(t.received, kTotal);
    EXPECT_LT(t.longest_stall, std::chrono::seconds(3));
  }
}

// The server's side: 32 KiB messages while it holds credits, a credit back per message read.
kit::async::Task<kit::Status> Serve(std::shared_ptr<qv::qrvnserver::rak::Link> link, size_t total) {
  std::vector<uint8_t> message(32768 + 1, 0xAB);
  message[0] = 0xFE;
  size_t credits = 64;
  for (size_t sent = 0; sent < total;) {
    while (credits > 0 && sent < total) {
      KIT_CO_TRY(link->Send(message));
      --credits;
      sent += message.size() - 1;
    }
    KIT_CO_ASSIGN_OR_RETURN(auto m, co_await link->Receive());
    if (m.size() == 1 && m[0] == 0xFF) ++credits;
  }
  co_return kit::Ok();
}

// The client's side: reads until `total` bytes came, a credit back for each message.
kit::async::Task<kit::Result<size_t>> Receive(raknet::ConnPtr conn, size_t total) {
  const uint8_t credit = 0xFF;
  size_t got = 0;
  while (got < total) {
    KIT_CO_ASSIGN_OR_RETURN(auto m, co_await conn->ReadPacket());
    if (m.size() < 2 || m[0] != 0xFE) continue;
    got += m.size() - 1;
    KIT_CO_TRY(conn->Write(std::span(&credit, 1)));
  }
  co_return got;
}

TEST(RakNetLossTest, DownloadThroughTheImpairmentShim) {
  using qv::qrvnserver::UdpShim;
  auto loop = kit::async::Runtime::Global().NextExecutor();
  std::promise<std::shared_ptr<qv::qrvnserver::rak::Link>> linked;
  auto once = std::make_shared<std::once_flag>();
  auto server = qv::qrvnserver::rak::Listener::Listen(
      loop, 0, {}, [&linked, once](std::shared_ptr<qv::qrvnserver::rak::Link> l) {
        std::call_once(*once, [&] { linked.set_value(l); });
      });
  ASSERT_TRUE(server) << server.error().Message();
  UdpShim::Options so;
  so.loss = 0.02;
  so.duplicate = 0.01;
  so.delay = milliseconds(20);
  so.jitter = milliseconds(10);
  auto shim = UdpShim::Start(loop, (*server)->Port(), so);
  ASSERT_TRUE(shim) << shim.error().Message();
  raknet::Dialer d;
  d.upstream = PingDialer(raknet::PlainUdpDial);
  auto conn = qrvn::testing::SyncOn(
      loop,
      d.DialContext(qrvn::testing::Timeout(), "127.0.0.1:" + std::to_string((*shim)->Port())));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto link = linked.get_future().get();

  constexpr size_t kTotal = 20 << 20;
  auto served = boost::asio::co_spawn(loop, Serve(link, kTotal), boost::asio::use_future);
  auto received = boost::asio::co_spawn(loop, Receive(*conn, kTotal), boost::asio::use_future);
  // A few seconds of the path's pace; a stall ends the connection (by its silence time-out)
  // well within the limit.
  const bool done = received.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  (*conn)->Close();
  link->Close();
  EXPECT_TRUE(done) << "the download neither finished nor failed";
  auto got = received.get();
  EXPECT_TRUE(got) << got.error().Message();
  if (got) {
    EXPECT_EQ(*got, kTotal);
  }
  (void)served.wait_for(std::chrono::seconds(5));
  (*shim)->Close();
  (*server)->Close();
}

}  // namespace
}  // namespace qrvn::v2
