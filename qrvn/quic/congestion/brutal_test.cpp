// Brutal's window, ack rate and pacer, and the rate ramp's adjustments, at the numbers the
// controllers are built with.
#include "qrvn/quic/congestion/brutal.h"

#include <gtest/gtest.h>

#include "qrvn/quic/congestion/bottleneck_sim.h"
#include "qrvn/quic/congestion/install.h"

namespace qrvn::quic {
namespace {

using sim::kMs;

class FixedRtt final : public kit::quic::RTTStats {
 public:
  int64_t MinRTT() const override { return min; }
  int64_t SmoothedRTT() const override { return smoothed; }
  int64_t LatestRTT() const override { return smoothed; }
  int64_t MeanDeviation() const override { return 0; }
  int64_t min = 0, smoothed = 0;
};

std::vector<kit::quic::AckedPacketInfo> Acked(int n) {
  return std::vector<kit::quic::AckedPacketInfo>(static_cast<size_t>(n), {1, 1200, 0});
}
std::vector<kit::quic::LostPacketInfo> Lost(int n) {
  return std::vector<kit::quic::LostPacketInfo>(static_cast<size_t>(n), {1, 1200});
}

TEST(Brutal, Window) {
  auto clock = std::make_shared<kit::async::ManualClock>();
  BrutalSender b(1'250'000, clock);
  FixedRtt rtt;
  b.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(b.GetCongestionWindow(), 10240);  // no RTT sample yet
  EXPECT_TRUE(b.CanSend(10239));
  EXPECT_FALSE(b.CanSend(10240));
  rtt.smoothed = 100 * kMs;
  EXPECT_EQ(b.GetCongestionWindow(), 250000);
  EXPECT_FALSE(b.InSlowStart());
  EXPECT_FALSE(b.InRecovery());
  b.SetBandwidth(0);
  EXPECT_EQ(b.GetBandwidth(), 1u);
}

TEST(Brutal, AckRate) {
  struct Case {
    const char* name;
    uint64_t acked, lost;
    double want;
  };
  const std::vector<Case> cases = {
      {"49 samples keep 1.0", 40, 9, 1.0},
      {"50 samples count", 45, 5, 0.9},
      {"100 acked 40 lost is raised to 0.8", 100, 40, 0.8},
      {"no loss", 200, 0, 1.0},
  };
  for (const auto& c : cases) {
    BrutalSender b(1'000'000, std::make_shared<kit::async::ManualClock>());
    const int64_t t = 1'700'000'000LL * kNanosPerSecond;
    b.OnWallEvent(t, c.acked, c.lost);
    EXPECT_DOUBLE_EQ(b.AckRate(), c.want) << c.name;
  }
}

TEST(Brutal, AckRateSlotsFollowTheWallClockSeconds) {
  BrutalSender b(1'000'000, std::make_shared<kit::async::ManualClock>());
  const int64_t s = 1'700'000'000LL * kNanosPerSecond;
  b.OnWallEvent(s, 30, 30);                       // second 0
  b.OnWallEvent(s + 999 * kMs, 0, 0);             // same slot, same second
  EXPECT_DOUBLE_EQ(b.AckRate(), 0.8);             // 30 of 60, raised to 0.8
  b.OnWallEvent(s + 3 * kNanosPerSecond, 60, 0);  // second 3: 90 of 120
  EXPECT_DOUBLE_EQ(b.AckRate(), 0.8);
  b.OnWallEvent(s + 5 * kNanosPerSecond, 0, 0);  // second 5 reuses slot 0: second 0 gone
  EXPECT_DOUBLE_EQ(b.AckRate(), 1.0);
  b.OnWallEvent(s + 9 * kNanosPerSecond, 10, 0);  // second 3 is older than 5 s: 10 samples
  EXPECT_DOUBLE_EQ(b.AckRate(), 1.0);
}

TEST(Brutal, EventTimesBecomeWallSeconds) {
  // The wall clock sits 0.5 s into a second; an event 0.6 s ahead of the monotonic now lands
  // in the next second, one 0.4 s ahead in this one.
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                    std::chrono::milliseconds(500);
  auto clock = std::make_shared<kit::async::ManualClock>(wall);
  BrutalSender b(1'000'000, clock);
  const int64_t now = MonoNanos(*clock);
  b.OnCongestionEventEx(0, now + 400 * kMs, Acked(30), Lost(30));
  b.OnCongestionEventEx(0, now + 600 * kMs, Acked(0), Lost(0));  // next second's slot
  EXPECT_DOUBLE_EQ(b.AckRate(), 0.8);
  // Five seconds later the same slot is reused for the new second.
  b.OnCongestionEventEx(0, now + 5400 * kMs, Acked(1), Lost(0));
  EXPECT_DOUBLE_EQ(b.AckRate(), 1.0);
}

TEST(Brutal, PacerUsesTheCompensatedRate) {
  auto clock = std::make_shared<kit::async::ManualClock>();
  BrutalSender b(1'000'000, clock);
  // Burst: the larger of 4 ms at 1 MB/s (4,000) and ten datagrams of 1252 bytes.
  const int64_t t0 = 10 * kNanosPerSecond;
  EXPECT_TRUE(b.HasPacingBudget(t0));
  b.OnPacketSent(t0, 0, 1, 12520, true);
  EXPECT_FALSE(b.HasPacingBudget(t0));
  EXPECT_EQ(b.TimeUntilSend(0), t0 + 1252 * kMs / 1000);  // 1252 bytes at 1 MB/s
  EXPECT_TRUE(b.HasPacingBudget(t0 + 1252 * kMs / 1000));
  // At an ack rate of 0.8 the pacer runs at the rate divided by it, truncated.
  b.OnWallEvent(1'700'000'000LL * kNanosPerSecond, 100, 40);
  const auto bw = static_cast<int64_t>(1'000'000 / 0.8);
  EXPECT_EQ(b.TimeUntilSend(0), t0 + (1252 * kNanosPerSecond + bw - 1) / bw);
  // The window grows by the same factor: 2 x 1 MB/s x 100 ms / 0.8.
  FixedRtt rtt;
  rtt.smoothed = 100 * kMs;
  b.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(b.GetCongestionWindow(), static_cast<int64_t>(2.0 * 1e6 * 1e8 / 1e9 / 0.8));
}

TEST(Brutal, SmallerDatagramSizeIsLoggedAndIgnored) {
  std::vector<std::string> lines;
  BrutalSender b(1'000'000, std::make_shared<kit::async::ManualClock>(),
                 [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(b.MaxDatagramSize(), 1252);
  b.SetMaxDatagramSize(1200);
  EXPECT_EQ(b.MaxDatagramSize(), 1252);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "congestion BUG: decreased max datagram size from 1252 to 1200");
  b.SetMaxDatagramSize(1300);
  EXPECT_EQ(b.MaxDatagramSize(), 1300);
}

struct RampFixture {
  std::shared_ptr<kit::async::ManualClock> clock = std::make_shared<kit::async::ManualClock>();
  FixedRtt rtt;
  std::unique_ptr<RateRamp> ramp = NewRamp(kInitialPacketSize, clock);
  int64_t t = MonoNanos(*clock);
  RampFixture() { ramp->SetRTTStatsProvider(&rtt); }
  void Event(int64_t after, int acked, int lost) {
    t += after;
    ramp->OnCongestionEventEx(0, t, Acked(acked), Lost(lost));
  }
};

TEST(RateRamp, StartsAtTenMegabitsWithTheSessionPacketSize) {
  RampFixture f;
  EXPECT_EQ(f.ramp->Current(), 1'250'000u);
  EXPECT_EQ(f.ramp->Brutal().GetBandwidth(), 1'250'000u);
  EXPECT_EQ(f.ramp->Brutal().MaxDatagramSize(), 1200);
  EXPECT_EQ(RateRamp(1'000'000, f.clock).Current(), 1'000'000u);
}

TEST(RateRamp, Adjustments) {
  struct Case {
    const char* name;
    uint64_t start;
    int acked, lost;
    int64_t min_rtt, srtt;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"26 % loss cuts to 7/10", 1'250'000, 74, 26, 0, 0, 875'000},
      {"20 % loss doubles", 1'250'000, 80, 20, 0, 0, 2'500'000},
      {"22 % loss keeps", 1'250'000, 78, 22, 0, 0, 1'250'000},
      {"25 % loss keeps", 1'250'000, 75, 25, 0, 0, 1'250'000},
      {"cut stops at the floor", 800'000, 50, 50, 0, 0, 625'000},
      {"doubling stops at the cap", 16'000'000, 100, 0, 0, 0, 22'500'000},
      {"smoothed RTT above 2 x min + 20 ms cuts", 1'250'000, 100, 0, 40 * kMs, 101 * kMs, 875'000},
      {"smoothed RTT of exactly 2 x min + 20 ms does not", 1'250'000, 100, 0, 40 * kMs, 100 * kMs,
       2'500'000},
      {"no minimum RTT: no slow path", 1'250'000, 100, 0, 0, 500 * kMs, 2'500'000},
  };
  for (const auto& c : cases) {
    RampFixture f;
    f.ramp = std::make_unique<RateRamp>(RateRamp::kTarget, f.clock, CongestionLog{}, c.start);
    f.ramp->SetRTTStatsProvider(&f.rtt);
    f.rtt.min = c.min_rtt;
    f.rtt.smoothed = c.srtt;
    f.Event(250 * kMs, c.acked, c.lost);
    EXPECT_EQ(f.ramp->Current(), c.want) << c.name;
    EXPECT_EQ(f.ramp->Brutal().GetBandwidth(), c.want) << c.name;
  }
}

TEST(RateRamp, WaitsForTwentyPacketsAndTwoHundredFiftyMilliseconds) {
  RampFixture f;
  f.Event(10'000 * kMs, 10, 0);
  f.Event(10'000 * kMs, 9, 0);  // 19 packets, however long: nothing
  EXPECT_EQ(f.ramp->Current(), 1'250'000u);
  f.Event(kMs, 1, 0);  // the 20th: adjusts
  EXPECT_EQ(f.ramp->Current(), 2'500'000u);
  f.Event(249 * kMs, 100, 0);  // too soon after the adjustment
  EXPECT_EQ(f.ramp->Current(), 2'500'000u);
  f.Event(kMs, 0, 0);  // the counters kept growing: 100 clean packets at 250 ms
  EXPECT_EQ(f.ramp->Current(), 5'000'000u);
}

}  // namespace
}  // namespace qrvn::quic
