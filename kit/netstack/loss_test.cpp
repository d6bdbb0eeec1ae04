#include "kit/netstack/loss.h"

#include <gtest/gtest.h>

#include <vector>

namespace kit::netstack {
namespace {

using namespace std::chrono_literals;
using net::Clock;

TcpHeader Ack(uint32_t ack, std::vector<SackBlock> sack = {}) {
  TcpHeader h;
  h.ack = ack;
  h.flags = kAck;
  h.opts.sack_count = static_cast<uint8_t>(sack.size());
  for (size_t i = 0; i < sack.size(); ++i) h.opts.sack[i] = sack[i];
  return h;
}

// One ACK after another on data [1000, 5000): what each newly SACKs and what is held after it.
TEST(SackScoreboardTest, MergesAndIgnoresWhatSaysNothing) {
  struct Step {
    const char* name;
    std::vector<SackBlock> sack;
    uint32_t newly;
    std::vector<SackBlock> held;
  };
  const Step steps[] = {
      {"first block", {{2000, 3000}}, 1000, {{2000, 3000}}},
      {"same block again", {{2000, 3000}}, 0, {{2000, 3000}}},
      {"overlap extends it", {{2500, 3500}}, 500, {{2000, 3500}}},
      {"D-SACK below the ACK", {{500, 900}}, 0, {{2000, 3500}}},
      {"beyond what was sent", {{4000, 6000}}, 0, {{2000, 3500}}},
      {"a second range", {{4000, 4500}}, 500, {{2000, 3500}, {4000, 4500}}},
      {"adjacent ranges join", {{3500, 4000}}, 500, {{2000, 4500}}},
  };
  SackScoreboard board;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(board.Update(Ack(1000, s.sack), 1000, 5000), s.newly);
    EXPECT_EQ(board.Blocks(), s.held);
  }
  EXPECT_EQ(board.HoleEnd(1000, 5000), 2000u);
  EXPECT_EQ(board.HoleEnd(2500, 5000), 2500u);
  EXPECT_EQ(board.HoleEnd(4500, 5000), 5000u);
  EXPECT_EQ(board.SkipSacked(1500), 1500u);
  EXPECT_EQ(board.SkipSacked(2500), 4500u);
  board.Prune(3000, 5000);
  EXPECT_EQ(board.Blocks(), (std::vector<SackBlock>{{3000, 4500}}));
  board.Prune(5000, 5000);
  EXPECT_TRUE(board.Blocks().empty());
}

// Three segments a millisecond apart; the last arrives (SACKed) 10 ms after it was sent. The
// first is lost at once (a round trip and the reordering window, min_rtt / 4, have passed), the
// second a millisecond later; a segment sent again is no longer lost.
TEST(RackTest, FindsLossesByTime) {
  const Clock::time_point t0{1s};
  const RoundTrips rtt{true, 10ms, 10ms};
  Rack rack;
  rack.Begin(0);
  rack.NoteSent(0, 1000, 0, t0);
  rack.NoteSent(1000, 1000, 1000, t0 + 1ms);
  rack.NoteSent(2000, 1000, 2000, t0 + 2ms);
  EXPECT_EQ(rack.Pipe(0), 3000u);

  SackScoreboard board;
  const TcpHeader h = Ack(0, {{2000, 3000}});
  board.Update(h, 0, 3000);
  rack.OnAck(h.ack, board, {}, rtt, t0 + 12ms);
  auto d = rack.DetectLoss(false, rtt, t0 + 12ms);
  EXPECT_TRUE(d.lost);
  ASSERT_TRUE(d.wait);
  EXPECT_EQ(*d.wait, 1ms);
  EXPECT_EQ(rack.Pipe(0), 1000u);  // the second segment only
  uint32_t seq = 0, n = 0;
  ASSERT_TRUE(rack.NextLost(0, 500, seq, n));
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(n, 500u);

  d = rack.DetectLoss(false, rtt, t0 + 13ms);
  EXPECT_TRUE(d.lost);
  EXPECT_FALSE(d.wait);
  EXPECT_EQ(rack.Pipe(0), 0u);

  rack.NoteSent(0, 1000, 3000, t0 + 14ms);  // the first again
  ASSERT_TRUE(rack.NextLost(0, 500, seq, n));
  EXPECT_EQ(seq, 1000u);
  EXPECT_EQ(rack.Pipe(0), 1000u);
  EXPECT_EQ(rack.Last().end, 3000u);

  rack.Prune(3000, 3000);
  EXPECT_TRUE(rack.Empty());
}

// Before any round trip, nothing is lost by time: RACK waits for one.
TEST(RackTest, NothingLostBeforeARoundTrip) {
  const Clock::time_point t0{1s};
  Rack rack;
  rack.NoteSent(0, 1000, 0, t0);
  rack.NoteSent(1000, 1000, 1000, t0);
  SackScoreboard board;
  const TcpHeader h = Ack(0, {{1000, 2000}});
  board.Update(h, 0, 2000);
  rack.OnAck(h.ack, board, {}, RoundTrips{}, t0 + 50ms);
  auto d = rack.DetectLoss(false, RoundTrips{}, t0 + 500ms);
  EXPECT_FALSE(d.lost);
  EXPECT_FALSE(d.wait);
}

TEST(TailLossProbeTest, TimeoutDsackAndRepair) {
  EXPECT_EQ(TailLossProbe::Timeout(RoundTrips{}, 3000, 1000), Clock::duration(1s));
  EXPECT_EQ(TailLossProbe::Timeout(RoundTrips{}, 1000, 1000), Clock::duration(1200ms));
  EXPECT_EQ(TailLossProbe::Timeout(RoundTrips{true, 5ms, 10ms}, 3000, 1000), Clock::duration(20ms));

  EXPECT_FALSE(TailLossProbe::HasDsack(Ack(3000)));
  EXPECT_TRUE(TailLossProbe::HasDsack(Ack(3000, {{2000, 3000}})));
  EXPECT_TRUE(TailLossProbe::HasDsack(Ack(1000, {{2000, 2500}, {2000, 3000}})));
  EXPECT_FALSE(TailLossProbe::HasDsack(Ack(1000, {{4000, 4500}, {2000, 3000}})));

  TailLossProbe probe;
  probe.Sent(3000, true);
  EXPECT_FALSE(probe.OnAck(Ack(2000)));
  EXPECT_TRUE(probe.Active());
  EXPECT_TRUE(probe.OnAck(Ack(3000)));  // a retransmission repaired a loss
  EXPECT_FALSE(probe.Active());
  probe.Sent(3000, true);
  EXPECT_FALSE(probe.OnAck(Ack(3000, {{2000, 3000}})));  // only a duplicate
  probe.Sent(3000, false);
  EXPECT_FALSE(probe.OnAck(Ack(3000)));  // new data repairs nothing
}

}  // namespace
}  // namespace kit::netstack
