// The BBR sender: its windows and gains at the edges of its modes, driven directly or over the
// simulated bottleneck when a mode needs real rounds to reach.
#include "qrvn/quic/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include "qrvn/quic/congestion/bottleneck_sim.h"
#include "qrvn/quic/congestion/install.h"

namespace qrvn::quic {
namespace {

using Mode = BbrSender::Mode;
using sim::kMs;
using sim::kSec;

BbrSender::RandomFunc Fixed(uint32_t v) {
  return [v] { return v; };
}

TEST(BbrSender, InitialWindowBeforeAnyAcknowledgement) {
  auto s = NewBbrSender(kInitialPacketSize, {}, Fixed(0));
  sim::SimRtt rtt;
  s->SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s->GetCongestionWindow(), 38400);
  EXPECT_TRUE(s->CanSend(38399));
  EXPECT_FALSE(s->CanSend(38400));
  EXPECT_TRUE(s->InSlowStart());
  EXPECT_FALSE(s->InRecovery());
  // Before any sample the pacing rate is the high gain over the initial window per 100 ms.
  EXPECT_EQ(s->PacingRate(), static_cast<Bandwidth>(2.885 * 38400 * 8 * 10));
}

TEST(BbrSender, WindowStaysWithinItsBounds) {
  // A maximum window below the path's needs: the window stops there.
  auto clock = sim::NewClock();
  BbrSender s(1200, 38400, 60000, Fixed(0));
  sim::Link link;
  link.rate_bps = 100'000'000;
  sim::Bottleneck b(link, s, clock);
  int64_t largest = 0, smallest = INT64_MAX;
  b.on_event = [&](int64_t) {
    largest = std::max(largest, s.GetCongestionWindow());
    smallest = std::min(smallest, s.GetCongestionWindow());
  };
  b.Run(12 * kSec);
  EXPECT_EQ(largest, 60000);
  EXPECT_EQ(smallest, 5120);  // RTT probing after 10 s
}

TEST(BbrSender, SmallerDatagramSizeIsLoggedAndIgnored) {
  std::vector<std::string> lines;
  BbrSender s(1200, 38400, 24'000'000, Fixed(0), [&](const std::string& l) { lines.push_back(l); });
  // The pacer starts at 1280 bytes whatever the sender was given.
  EXPECT_EQ(s.GetPacer().MaxDatagramSize(), 1280);
  s.SetMaxDatagramSize(1100);
  EXPECT_EQ(s.MaxDatagramSize(), 1200);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "congestion BUG: decreased max datagram size from 1200 to 1100");
  s.SetMaxDatagramSize(1350);
  EXPECT_EQ(s.MaxDatagramSize(), 1350);
  EXPECT_EQ(s.GetPacer().MaxDatagramSize(), 1350);
  EXPECT_EQ(lines.size(), 1u);
}

TEST(BbrPacer, BudgetBurstAndWait) {
  int64_t bw = 1'000'000;  // bytes per second
  Pacer p([&] { return bw; }, 1200, 12000, 2 * kMs);
  // Burst: the larger of 2 ms at the bandwidth (2,000) and ten datagrams.
  EXPECT_EQ(p.MaxBurstSize(), 12000);
  EXPECT_EQ(p.Budget(5 * kSec), 12000);  // before the first send: the whole burst
  p.SentPacket(5 * kSec, 11500);
  EXPECT_EQ(p.Budget(5 * kSec), 500);
  EXPECT_EQ(p.Budget(5 * kSec + kMs), 1500);
  // 700 bytes missing at 1 MB/s: 700 µs, raised to the 1 ms minimum.
  EXPECT_EQ(p.TimeUntilSend(), 5 * kSec + kMs);
  bw = 100'000;  // 700 bytes now take 7 ms
  EXPECT_EQ(p.TimeUntilSend(), 5 * kSec + 7 * kMs);
  bw = 3;  // rounded up to whole nanoseconds
  EXPECT_EQ(p.TimeUntilSend(), 5 * kSec + (700 * kSec + 2) / 3);
  p.SentPacket(6 * kSec, 100);
  EXPECT_EQ(p.TimeUntilSend(), 6 * kSec + (1200 - 403) * kSec / 3 + 1);
  // A huge bandwidth over a long time does not overflow: the budget is the burst.
  bw = INT64_MAX / 2;
  EXPECT_EQ(p.Budget(INT64_MAX / 4), p.MaxBurstSize());
}

TEST(BbrSender, PacerNeverBelowItsFloor) {
  auto clock = sim::NewClock();
  auto s = NewBbrSender(kInitialPacketSize, {}, Fixed(0));
  sim::Link link;
  link.rate_bps = 200'000;  // 25,000 bytes per second
  link.queue_bytes = 20 * 1200;
  sim::Bottleneck b(link, *s, clock);
  b.Run(20 * kSec);
  ASSERT_TRUE(s->IsAtFullBandwidth());
  // The link is slower than the floor: the pacer runs at 65,536 bytes per second anyway.
  EXPECT_LT(s->PacingRate() / 8, 65536u);
  EXPECT_EQ(s->PacerBandwidth(), 65536);
}

// Runs the sender over a lossless bottleneck with an unbounded queue until it leaves start-up.
TEST(BbrSender, StartupEndsAfterThreeRoundsWithoutGrowth) {
  auto clock = sim::NewClock();
  auto s = NewBbrSender(kInitialPacketSize, {}, Fixed(0));
  sim::Link link;
  link.queue_bytes = 1 << 30;
  sim::Bottleneck b(link, *s, clock);
  b.on_event = [&](int64_t) { b.stop = !s->InSlowStart(); };
  b.Run(10 * kSec);
  ASSERT_FALSE(s->InSlowStart());
  EXPECT_EQ(s->GetMode(), Mode::kDrain);
  EXPECT_EQ(s->RoundsWithoutBandwidthGain(), 3u);
  EXPECT_EQ(b.stats().declared_lost, 0);
  EXPECT_DOUBLE_EQ(s->PacingGain(), 1 / 2.885);
  EXPECT_DOUBLE_EQ(s->CongestionWindowGain(), 2.0);
  // The estimate is the bottleneck's rate.
  EXPECT_NEAR(static_cast<double>(s->BandwidthEstimate()), 10e6, 0.5e6);
}

TEST(BbrSender, StartupEndsOnLoss) {
  auto clock = sim::NewClock();
  auto s = NewBbrSender(kInitialPacketSize, {}, Fixed(0));
  sim::Link link;
  link.queue_bytes = 3 * 1200;  // a shallow queue: start-up overflows it heavily
  sim::Bottleneck b(link, *s, clock);
  b.on_event = [&](int64_t) { b.stop = !s->InSlowStart(); };
  b.Run(10 * kSec);
  ASSERT_FALSE(s->InSlowStart());
  EXPECT_LT(s->RoundsWithoutBandwidthGain(), 3u);
  EXPECT_GT(b.stats().declared_lost, 8);
}

TEST(BbrSender, FirstProbingPhaseIsNeverTheDrainingOne) {
  // random % 10000 % 7, plus one when not 0.
  const std::vector<std::pair<uint32_t, int>> cases = {
      {0, 0}, {1, 2}, {2, 3}, {6, 7}, {7, 0}, {13, 7}, {10000, 0}, {10001, 2}, {9999, 4}};
  for (const auto& [r, want] : cases) {
    auto clock = sim::NewClock();
    auto s = NewBbrSender(kInitialPacketSize, {}, Fixed(r));
    sim::Bottleneck b({}, *s, clock);
    b.on_event = [&](int64_t) { b.stop = s->GetMode() == Mode::kProbeBandwidth; };
    b.Run(10 * kSec);
    ASSERT_EQ(s->GetMode(), Mode::kProbeBandwidth) << r;
    EXPECT_EQ(s->CycleOffset(), want) << r;
    EXPECT_DOUBLE_EQ(s->PacingGain(), BbrSender::kPacingGain[want]) << r;
    EXPECT_DOUBLE_EQ(s->CongestionWindowGain(), 2.0);
  }
}

TEST(BbrSender, RttProbingHoldsTheMinimumWindow) {
  auto clock = sim::NewClock();
  auto s = NewBbrSender(kInitialPacketSize, {}, Fixed(3));
  sim::Bottleneck b({}, *s, clock);
  int64_t entered = 0, left = 0;
  bool window_held = true;
  b.on_event = [&](int64_t t) {
    if (s->GetMode() == Mode::kProbeRtt) {
      if (!entered) entered = t;
      window_held = window_held && s->GetCongestionWindow() == 5120 && !s->CanSend(5120);
    } else if (entered && !left) {
      left = t;
    }
  };
  b.Run(14 * kSec);
  ASSERT_GT(entered, 10 * kSec);  // the minimum RTT expires after 10 s
  EXPECT_TRUE(window_held);
  ASSERT_GT(left, entered);
  // At least 200 ms once in flight fell below the minimum window plus one packet, and a round.
  EXPECT_GE(left - entered, 200 * kMs);
  EXPECT_LT(left - entered, 400 * kMs);
  EXPECT_EQ(s->GetMode(), Mode::kProbeBandwidth);
}

TEST(BbrSender, LossOnlyEventInRecovery) {
  auto clock = sim::NewClock();
  auto s = NewBbrSender(kInitialPacketSize, {}, Fixed(0));
  sim::Link link;
  link.loss = 0.02;
  sim::Bottleneck b(link, *s, clock);
  b.on_event = [&](int64_t) {
    b.stop = s->GetRecovery() == BbrSender::Recovery::kGrowth && s->RecoveryWindow() > 20000;
  };
  b.Run(20 * kSec);
  ASSERT_EQ(s->GetRecovery(), BbrSender::Recovery::kGrowth);
  const int64_t events = s->NumLossEventsInRound();
  const int64_t lost_bytes = s->BytesLostInRound();
  const int64_t window = s->RecoveryWindow();
  // The newest packet is declared lost, with nothing acknowledged.
  const int64_t prior = b.BytesInFlight();
  const std::vector<kit::quic::LostPacketInfo> lost = {{b.stats().sent - 1, 1200}};
  s->OnCongestionEventEx(prior, b.Now() + kMs, {}, lost);
  EXPECT_EQ(s->BytesInFlight(), prior - 1200);
  EXPECT_EQ(s->NumLossEventsInRound(), events + 1);
  EXPECT_EQ(s->BytesLostInRound(), lost_bytes + 1200);
  EXPECT_EQ(s->RecoveryWindow(), std::max<int64_t>(window - 1200, prior - 1200));
  EXPECT_TRUE(s->InRecovery());
}

}  // namespace
}  // namespace qrvn::quic
