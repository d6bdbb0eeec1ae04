// The controllers over the simulated bottleneck: 10 Mbit/s, 40 ms of propagation round trip
// and a drop-tail queue of one bandwidth-delay product (50,000 bytes), with and without random
// loss. Simulated time: every run is exact and repeatable.
#include <gtest/gtest.h>

#include "qrvn/quic/congestion/bottleneck_sim.h"
#include "qrvn/quic/congestion/install.h"

namespace qrvn::quic {
namespace {

using sim::kMs;
using sim::kSec;

TEST(BottleneckSimulation, BbrKeepsTheLinkFullWithABoundedQueue) {
  struct Case {
    const char* name;
    double loss;
    double min_utilisation;
    double max_mean_queue_ms;
  };
  // 40 ms of queue is the whole buffer; BBR keeps the standing queue well below it. Random
  // loss barely matters to BBR (recovery holds the window only for a round).
  const std::vector<Case> cases = {
      {"no random loss", 0, 0.93, 20},
      {"1 % random loss", 0.01, 0.85, 20},
  };
  for (const auto& c : cases) {
    auto clock = sim::NewClock();
    auto s = NewBbrSender(kInitialPacketSize, {}, [] { return 5u; });
    sim::Link link;
    link.loss = c.loss;
    sim::Bottleneck b(link, *s, clock);
    b.Run(30 * kSec, 5 * kSec);
    const auto& st = b.stats();
    EXPECT_GE(b.Utilisation(), c.min_utilisation) << c.name;
    EXPECT_LE(b.Utilisation(), 1.0) << c.name;
    EXPECT_LE(st.MeanQueueDelay() / kMs, c.max_mean_queue_ms) << c.name;
    EXPECT_LE(st.queue_delay_max, 40 * kMs) << c.name;
    EXPECT_EQ(s->GetMode(), BbrSender::Mode::kProbeBandwidth) << c.name;
    EXPECT_NEAR(static_cast<double>(s->BandwidthEstimate()), 10e6, 1e6) << c.name;
    // In steady state the queue rarely overflows.
    EXPECT_LE(static_cast<double>(st.queue_drops), 0.01 * static_cast<double>(st.sent)) << c.name;
    std::printf("%s: utilisation %.3f, mean queue %.1f ms, max %.1f ms, drops %lld/%lld\n", c.name,
                b.Utilisation(), st.MeanQueueDelay() / kMs,
                static_cast<double>(st.queue_delay_max) / kMs,
                static_cast<long long>(st.queue_drops), static_cast<long long>(st.sent));
  }
}

TEST(BottleneckSimulation, BrutalDeliversItsRateDespiteLoss) {
  struct Case {
    const char* name;
    uint64_t bps;
    double loss;
    double want_delivered;  // bytes per second
    double want_ack_rate;
  };
  // Brutal sends at rate / ack rate so that its rate arrives; below an ack rate of 0.8 it stops
  // compensating.
  const std::vector<Case> cases = {
      {"no loss", 1'000'000, 0, 1'000'000, 1.0},
      {"10 % loss is made up", 1'000'000, 0.10, 1'000'000, 0.9},
      {"30 % loss is made up only to 0.8", 800'000, 0.30, 700'000, 0.8},
  };
  for (const auto& c : cases) {
    auto clock = sim::NewClock();
    BrutalSender s(c.bps, clock);
    s.ResetMaxDatagramSize(kInitialPacketSize);
    sim::Link link;
    link.loss = c.loss;
    sim::Bottleneck b(link, s, clock);
    b.Run(20 * kSec, 5 * kSec);
    EXPECT_NEAR(b.DeliveredRate(), c.want_delivered, 0.03 * c.want_delivered) << c.name;
    EXPECT_NEAR(s.AckRate(), c.want_ack_rate, 0.02) << c.name;
    EXPECT_EQ(b.stats().queue_drops, 0) << c.name;
  }
}

// Records every rate the ramp moves to, with its time.
struct RampTrace {
  std::vector<std::pair<int64_t, uint64_t>> steps;
  void Watch(sim::Bottleneck& b, const RateRamp& r) {
    steps = {{0, r.Current()}};
    b.on_event = [this, &r](int64_t t) {
      if (r.Current() != steps.back().second) steps.push_back({t, r.Current()});
    };
  }
};

TEST(BottleneckSimulation, RampClimbsToItsCapOnAWidePath) {
  auto clock = sim::NewClock();
  auto ramp = NewRamp(kInitialPacketSize, clock);
  sim::Link link;
  link.rate_bps = 400'000'000;  // wider than the cap (180 Mbit/s): no loss, no queue
  sim::Bottleneck b(link, *ramp, clock);
  RampTrace trace;
  trace.Watch(b, *ramp);
  b.Run(4 * kSec, 2 * kSec);
  std::vector<uint64_t> rates;
  for (const auto& s : trace.steps) rates.push_back(s.second);
  EXPECT_EQ(rates, (std::vector<uint64_t>{1'250'000, 2'500'000, 5'000'000, 10'000'000, 20'000'000,
                                          22'500'000}));
  ASSERT_EQ(trace.steps.size(), 6u);
  EXPECT_GE(trace.steps.back().first, 1250 * kMs);  // five adjustments, 250 ms apart at least
  for (size_t i = 1; i < trace.steps.size(); ++i) {
    EXPECT_GE(trace.steps[i].first - trace.steps[i - 1].first, 250 * kMs);
  }
  EXPECT_NEAR(b.DeliveredRate(), 22'500'000, 0.1 * 22'500'000);
}

TEST(BottleneckSimulation, RampOnTheBottleneckStaysBetweenFloorAndCap) {
  for (double loss : {0.0, 0.02}) {
    auto clock = sim::NewClock();
    auto ramp = NewRamp(kInitialPacketSize, clock);
    sim::Bottleneck b(sim::Link{.loss = loss}, *ramp, clock);
    RampTrace trace;
    trace.Watch(b, *ramp);
    b.Run(30 * kSec, 5 * kSec);
    ASSERT_GT(trace.steps.size(), 2u) << loss;
    bool cut = false;
    for (size_t i = 1; i < trace.steps.size(); ++i) {
      const uint64_t from = trace.steps[i - 1].second, to = trace.steps[i].second;
      // Every move is a doubling up to the cap or a cut to 7/10 down to the floor.
      const bool up = to == std::min<uint64_t>(2 * from, 22'500'000);
      const bool down = to == std::max<uint64_t>(from * 7 / 10, 625'000);
      EXPECT_TRUE(up || down) << from << " -> " << to;
      cut = cut || down;
      EXPECT_GE(trace.steps[i].first - trace.steps[i - 1].first, 250 * kMs);
      EXPECT_GE(to, 625'000u);
    }
    // Doubling past the link fills the queue, and the loss or the delay brings it back.
    EXPECT_TRUE(cut) << loss;
    EXPECT_GE(b.Utilisation(), 0.6) << loss;
    std::printf("ramp, loss %.2f: %zu moves, utilisation %.3f, queue drops %lld/%lld\n", loss,
                trace.steps.size() - 1, b.Utilisation(),
                static_cast<long long>(b.stats().queue_drops),
                static_cast<long long>(b.stats().sent));
  }
}

}  // namespace
}  // namespace qrvn::quic
