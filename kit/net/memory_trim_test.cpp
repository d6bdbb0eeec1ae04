/*
 * Tests memory trimming in three stages. The decision logic is fed a scripted clock and scripted
 * counts, so its cases need no sleeping. The background thread then runs with replaced count and
 * trim callbacks, which meet the test through atomics and a promise. Last, real loopback sockets
 * show that the process-wide live count follows object lifetime.
 */
#include "kit/net/memory_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kit/net/tcp.h"
#include "kit/net/udp.h"

namespace kit::net {
namespace {

using namespace std::chrono_literals;

struct Reading {
  int second;  // since the start
  size_t live;
  bool trim;  // expected
};

// The readings of one case go in order to a single TrimDecision, so each expectation depends on
// the peak and trim time left by the earlier ones.
struct TrimCase {
  std::string name;
  std::vector<Reading> readings;
};

// min_drop 100, min_interval 10 s, max_wait 30 s.
TEST(TrimDecisionTest, TrimsOnceAfterALargeFallHasEndedAndNotMoreOftenThanAllowed) {
  const TrimPolicy policy{100, 10s, 30s};
  // Several cases sit on a limit. A fall from 1000 to 901 is 99, one short of min_drop. In the
  // steady fall the wait starts at 1 s (110 below the peak), so 30 s is too early and 31 s trims.
  const std::vector<TrimCase> cases = {
      {"a rise alone never trims", {{0, 0, false}, {1, 500, false}, {2, 5000, false}}},
      {"a small fall does not trim", {{0, 1000, false}, {1, 901, false}, {2, 901, false}}},
      {"a fall ended by the next reading trims once",
       {{0, 1000, false}, {1, 0, false}, {2, 0, true}, {3, 0, false}, {20, 0, false}}},
      {"a rise after the fall also ends it", {{0, 1000, false}, {1, 200, false}, {2, 250, true}}},
      {"the trim waits while the count still falls",
       {{0, 1000, false}, {1, 800, false}, {2, 500, false}, {3, 100, false}, {4, 100, true}}},
      {"connections that come back take up what the fall freed",
       {{0, 1000, false}, {1, 800, false}, {2, 990, false}, {3, 990, false}}},
      {"a steady fall is trimmed after the longest wait",
       {{0, 1000, false}, {1, 890, false}, {10, 850, false}, {30, 500, false}, {31, 490, true}}},
      {"the peak starts again from the count at the trim",
       {{0, 1000, false}, {1, 0, false}, {2, 0, true},      // trimmed at 0
        {15, 1000, false}, {16, 950, false}, {17, 950, false},  // 50 below the new peak
        {18, 0, false}, {19, 0, true}}},
      {"a second fall soon after waits for the interval",
       {{0, 1000, false}, {1, 0, false}, {2, 0, true}, {4, 500, false}, {5, 0, false},
        {6, 0, false}, {11, 0, false}, {12, 0, true}, {13, 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrimDecision d(policy);
    // Any start will do, since Sample only compares differences between times.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    for (const auto& r : c.readings) {
      EXPECT_EQ(d.Sample(t0 + std::chrono::seconds(r.second), r.live), r.trim)
          << "at " << r.second << " s with " << r.live << " live";
    }
  }
}

TEST(MemoryTrimmerTest, TrimsOnItsThreadAfterTheCountFalls) {
  // 2,000 live at the first reading, none after.
  std::atomic<int> readings{0};
  std::promise<void> trimmed;
  std::atomic<int> trims{0};
  {
    MemoryTrimmerOptions o;
    // With no spacing between trims, only the peak's restart at zero keeps later readings from
    // trimming again.
    o.policy = {1000, 0s, 30s};
    o.interval = 1ms;
    o.live = [&]() -> size_t { return readings++ == 0 ? 2000 : 0; };
    o.trim = [&] {
      // Setting a promise twice throws, so only the first trim may do it.
      if (trims++ == 0) trimmed.set_value();
    };
    MemoryTrimmer trimmer(o);
    ASSERT_EQ(trimmed.get_future().wait_for(60s), std::future_status::ready);
  }  // stopped and joined here
  // Reading 2 sees the fall but the count is still dropping from 2000 to 0; reading 3 finds it
  // steady and trims.
  EXPECT_GE(readings.load(), 3);
  EXPECT_EQ(trims.load(), 1) << "the count held still after the fall: one trim";
}

TEST(LiveConnectionsTest, CountsSocketsFromTheirMakingUntilTheyAreDestroyed) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io(1);  // run only for what Close hands to the connections' loop
  // Other sockets in the process may be counted too, so only differences from here are checked.
  const size_t before = LiveConnections();
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket dialed(io), accepted(io);
  dialed.connect(acceptor.local_endpoint());
  acceptor.accept(accepted);
  ConnPtr client = NewTcpConn(std::move(dialed));
  ConnPtr server = NewTcpConn(std::move(accepted));
  auto udp = ListenUdp(io.get_executor(), Socksaddr(IpAddr::Loopback4(), 0));
  ASSERT_TRUE(udp) << udp.error().Message();
  // Two TCP ends and one UDP socket; the acceptor is not counted.
  EXPECT_EQ(LiveConnections(), before + 3);
  // Closed but still held: their memory is not free yet.
  client->Close();
  (*udp)->Close();
  io.run();
  EXPECT_EQ(LiveConnections(), before + 3);
  client.reset();
  server.reset();
  udp->reset();
  EXPECT_EQ(LiveConnections(), before);
}

}  // namespace
}  // namespace kit::net
