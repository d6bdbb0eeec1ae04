#include "kit/netstack/loss.h"

#include <gtest/gtest.h>

#include <optional>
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

// Sendings, then ACKs, then a loss detection pass, on data given as offsets from a base: each
// case runs from 0 and across the wrap of sequence numbers. What was found lost is read through
// NextLost, sending each again; round trips are 10 ms, so the reordering window is 2 ms (a
// quarter of the minimum, in whole milliseconds) until three segments are SACKed.
TEST(RackTest, SendingOrderHolesAndWrap) {
  struct Sending {
    uint32_t seq, n;
    int at_us;
  };
  struct AckStep {
    uint32_t ack;
    std::vector<SackBlock> sack;
    int at_us;
  };
  struct Case {
    const char* name;
    std::vector<Sending> sent;
    std::vector<AckStep> acks;
    int detect_us;
    std::vector<uint32_t> lost;  // where each lost segment starts, as NextLost gives them
    std::optional<int> wait_us;
    uint32_t pipe;  // before anything is sent again
  };
  const Case cases[] = {
      {"a segment sent again after the delivered one is not lost; one sent before it waits",
       {{0, 1000, 0}, {1000, 1000, 1000}, {2000, 1000, 2000}, {0, 1000, 5000}},
       {{0, {{2000, 3000}}, 12000}},
       12000,
       {},
       1000,
       2000},
      {"and is lost once its time has passed",
       {{0, 1000, 0}, {1000, 1000, 1000}, {2000, 1000, 2000}, {0, 1000, 5000}},
       {{0, {{2000, 3000}}, 12000}},
       14000,
       {1000},
       std::nullopt,
       1000},
      {"the last one sent before the delivered one waits longest",
       {{0, 1000, 0}, {1000, 1000, 2500}, {2000, 1000, 3000}, {3000, 1000, 4000}},
       {{0, {{3000, 4000}}, 14000}},
       14000,
       {0},
       1000,
       2000},
      {"holes between SACKed ranges are lost, those sent later are not",
       {{0, 1000, 0},
        {1000, 1000, 1000},
        {2000, 1000, 2000},
        {3000, 1000, 3000},
        {4000, 1000, 4000}},
       {{0, {{1000, 2000}, {3000, 4000}}, 14000}},
       17000,
       {0, 2000},
       std::nullopt,
       1000},
      {"SACKed ranges reported over several ACKs",
       {{0, 1000, 0},
        {1000, 1000, 1000},
        {2000, 1000, 2000},
        {3000, 1000, 3000},
        {4000, 1000, 4000}},
       {{0, {{3000, 3500}}, 9000}, {0, {{1000, 2000}}, 10000}, {0, {{3500, 4000}}, 14000}},
       17000,
       {0, 2000},
       std::nullopt,
       1000},
      {"three segments SACKed: no reordering window",
       {{0, 1000, 0},
        {1000, 1000, 1000},
        {2000, 1000, 2000},
        {3000, 1000, 3000},
        {4000, 1000, 4000}},
       {{0, {{1000, 4000}}, 13000}},
       13000,
       {0},
       std::nullopt,
       1000},
      {"a partial ACK leaves the SACKed rest of a segment, delivered by the next ACK",
       {{0, 1000, 0}, {1000, 1000, 1000}, {2000, 1000, 2000}},
       {{0, {{500, 1000}}, 10000}, {500, {{500, 1000}}, 11000}, {500, {}, 12000}},
       12000,
       {},
       std::nullopt,
       2000},
      {"a segment sent again in one piece with new data",
       {{0, 1000, 0}, {1000, 1000, 1000}, {1000, 2000, 2000}, {3000, 1000, 3000}},
       {{0, {{3000, 4000}}, 13000}},
       13000,
       {0},
       1000,
       2000},
  };
  const RoundTrips rtt{true, 10ms, 10ms};
  const Clock::time_point t0{1s};
  for (const uint32_t base : {0u, 0xfffff800u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", from " << base);
      Rack rack;
      SackScoreboard board;
      rack.Begin(base);
      uint32_t snd_una = base, snd_max = base;
      for (const Sending& s : c.sent) {
        rack.NoteSent(base + s.seq, s.n, snd_max, t0 + std::chrono::microseconds(s.at_us));
        snd_max = SeqMax(snd_max, base + s.seq + s.n);
      }
      for (const AckStep& a : c.acks) {
        std::vector<SackBlock> sack;
        for (const SackBlock& b : a.sack) sack.push_back({base + b.start, base + b.end});
        const TcpHeader h = Ack(base + a.ack, sack);
        board.Update(h, snd_una, snd_max);
        rack.OnAck(h.ack, board, {}, rtt, t0 + std::chrono::microseconds(a.at_us));
        if (SeqGt(h.ack, snd_una)) {
          snd_una = h.ack;
          board.Prune(snd_una, snd_max);
          rack.Prune(snd_una, snd_max);
        }
      }
      const auto now = t0 + std::chrono::microseconds(c.detect_us);
      const Rack::Detection d = rack.DetectLoss(false, rtt, now);
      EXPECT_EQ(d.lost, !c.lost.empty());
      if (c.wait_us) {
        EXPECT_EQ(d.wait, Clock::duration(std::chrono::microseconds(*c.wait_us)));
      } else {
        EXPECT_FALSE(d.wait);
      }
      EXPECT_EQ(rack.Pipe(snd_una), c.pipe);
      std::vector<uint32_t> lost;
      uint32_t seq = 0, n = 0;
      while (lost.size() <= c.lost.size() && rack.NextLost(snd_una, 100000, seq, n)) {
        lost.push_back(seq - base);
        rack.NoteSent(seq, n, snd_max, now);
      }
      EXPECT_EQ(lost, c.lost);
    }
  }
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
