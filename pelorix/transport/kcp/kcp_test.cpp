// mKCP's wire and session: segments and packets round-trip and damaged ones are refused; two
// sessions over a link that loses packets move a megabyte each way intact and close in order.
#include <gtest/gtest.h>

#include <random>

#include "pelorix/transport/kcp/session.h"
#include "pelorix/transport/kcp/wire.h"

namespace pelorix::transport::kcp {
namespace {

// Segments are appended back to back with nothing between them, so the parser must find each end
// from the segment itself.
std::vector<uint8_t> Encode(const std::vector<Segment>& segments) {
  std::vector<uint8_t> out;
  for (const auto& s : segments) AppendSegment(s, out);
  return out;
}

Segment Data(uint32_t number, std::vector<uint8_t> payload) {
  Segment s;
  s.conv = 0x1234;
  s.command = Command::kData;
  s.timestamp = 77;
  s.number = number;
  s.sending_next = 3;
  s.payload = std::move(payload);
  return s;
}

TEST(KCPWire, SegmentsRoundTrip) {
  Segment ack;
  ack.conv = 0x1234;
  ack.command = Command::kAck;
  ack.option = kOptionClose;
  ack.receiving_window = 900;
  ack.receiving_next = 5;
  // Values near the top of the range show that all 32 bits survive the trip.
  ack.timestamp = 0xfffffff0;
  ack.numbers = {5, 7, 0xffffffff};
  Segment ping;
  ping.conv = 0x1234;
  ping.command = Command::kPing;
  ping.sending_next = 1;
  ping.receiving_next = 2;
  ping.peer_rto = 300;
  // Mixing the kinds checks that each segment uses up exactly its own bytes, since a wrong length
  // would spoil the next one. The last segment has no payload, which is valid.
  const std::vector<Segment> in = {Data(9, {1, 2, 3}), ack, ping, Data(10, {})};
  const auto bytes = Encode(in);
  // Big-endian conversation and data header.
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[1], 0x34);
  EXPECT_EQ(bytes[2], 1);
  // The acknowledgement's 12 bytes are three numbers of four bytes each; the ping adds only its
  // fixed size.
  EXPECT_EQ(bytes.size(), kDataOverhead + 3 + kAckOverhead + 12 + kCommandSize + kDataOverhead);
  auto out = ReadSegments(bytes);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 4u);
  EXPECT_EQ((*out)[0].payload, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ((*out)[0].number, 9u);
  EXPECT_EQ((*out)[1].numbers, ack.numbers);
  EXPECT_EQ((*out)[1].option, kOptionClose);
  EXPECT_EQ((*out)[1].timestamp, 0xfffffff0u);
  EXPECT_EQ((*out)[2].peer_rto, 300u);
  EXPECT_EQ((*out)[3].payload.size(), 0u);
}

TEST(KCPWire, DamagedSegmentsAreRefused) {
  const auto data = Encode({Data(1, {1, 2, 3, 4})});
  Segment ack;
  ack.command = Command::kAck;
  ack.numbers = {1, 2};
  const auto acks = Encode({ack});
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Each case stops in a different part of a segment. Three bytes do not fill the common start,
  // dropping one payload byte leaves three of the four announced, and dropping two from the
  // acknowledgement halves its last number. The unknown command has no body, so it must be refused
  // by its command byte alone.
  const std::vector<Case> cases = {
      {"empty", {}, "a packet without segments"},
      {"three bytes", {1, 2, 1}, "a segment cut short"},
      {"data header cut", std::vector<uint8_t>(data.begin(), data.begin() + 10),
       "a data segment cut short"},
      {"data payload cut", std::vector<uint8_t>(data.begin(), data.end() - 1),
       "a data segment cut short"},
      {"ack numbers cut", std::vector<uint8_t>(acks.begin(), acks.end() - 2),
       "an acknowledgement segment cut short"},
      {"command cut", {0, 1, 3, 0, 0, 0, 0}, "a command segment cut short"},
      {"unknown command", {0, 1, 9, 0}, "unknown command 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadSegments(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "mkcp: " + c.error);
  }
}

TEST(KCPWire, PacketsOpenWithEachHeaderAndSeed) {
  const auto plain = Encode({Data(1, std::vector<uint8_t>(1000, 0x5a))});
  struct Case {
    std::string header;
    size_t size;
    // Empty where the test expects no fixed bytes; the comparison below then passes trivially.
    std::vector<uint8_t> first;  // the header's fixed bytes
  };
  const std::vector<Case> cases = {
      {"none", 0, {}},
      {"srtp", 4, {0xb5, 0xe8}},
      {"utp", 4, {}},
      {"wechat-video", 13, {0xa1, 0x08}},
      {"dtls", 13, {23, 254, 253}},
      {"wireguard", 4, {4, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    for (const std::string seed : {"", "a seed"}) {
      SCOPED_TRACE(c.header + " seed=" + seed);
      auto sender = PacketCodec::New(c.header, seed);
      auto receiver = PacketCodec::New(c.header, seed);
      ASSERT_TRUE(sender && receiver);
      // The header's size plus 6 bytes without a seed or 28 with one: srtp takes 10 or 32.
      EXPECT_EQ((*sender)->Overhead(), c.size + (seed.empty() ? 6 : 28));
      auto packet = (*sender)->Seal(plain);
      ASSERT_EQ(packet.size(), plain.size() + (*sender)->Overhead());
      EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), packet.begin()));
      // Open works on a copy, so the sealed packet stays intact for the checks that follow.
      auto copy = packet;
      auto opened = (*receiver)->Open(copy);
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end()));
      // One flipped bit past the header, or a wrong seed, and the packet is refused.
      copy = packet;
      // Without a header or seed this is byte 9, the fourth byte of the segment after 6 bytes of
      // overhead. With a seed it falls within the 28 bytes of overhead.
      copy[c.size + 9] ^= 0x10;
      EXPECT_FALSE((*receiver)->Open(copy));
      // Pairs a packet sealed without a seed with a seeded receiver, and the other way round.
      auto other = PacketCodec::New(c.header, seed.empty() ? "other" : "");
      copy = packet;
      EXPECT_FALSE((*other)->Open(copy));
      // Two bytes past the header are fewer than the smallest overhead, so Open must refuse by
      // length.
      std::vector<uint8_t> tiny(c.size + 2);
      EXPECT_FALSE((*receiver)->Open(tiny));
    }
  }
  EXPECT_FALSE(PacketCodec::New("quic", ""));
}

// Two sessions joined by a link that loses every `loss`-th packet in each direction.
struct Link {
  Settings settings;
  uint32_t loss = 0;
  uint32_t now = 0;
  std::vector<Segment> to_b, to_a;
  // One counter serves both directions: with a loss of 7, the 7th, 14th and 21st segments sent by
  // either side are dropped.
  uint32_t sent = 0;
  std::unique_ptr<Session> a, b;

  // Both sessions use conversation 7, since they must agree on it, and start at time 0 like now.
  // Their callbacks hold this, so a Link must stay where it was built.
  Link(Settings s, uint32_t loss_every) : settings(s), loss(loss_every) {
    a = std::make_unique<Session>(
        7, settings, 6, [this](const Segment& s) { Send(s, to_b); }, 0);
    b = std::make_unique<Session>(
        7, settings, 6, [this](const Segment& s) { Send(s, to_a); }, 0);
  }
  void Send(const Segment& s, std::vector<Segment>& q) {
    // A loss of 0 drops nothing and skips the remainder, which would divide by zero.
    if (loss && ++sent % loss == 0) return;
    // Through the codec's bytes, as on the wire.
    std::vector<uint8_t> bytes;
    AppendSegment(s, bytes);
    auto back = ReadSegments(bytes);
    ASSERT_TRUE(back);
    q.push_back(std::move((*back)[0]));
  }
  void Step() {
    now += settings.tti;
    // Delivery comes before the flushes, so what one step flushes arrives in the next, one TTI
    // later. The queue is swapped out first, so the loop never walks a vector that a callback may
    // extend.
    for (auto& s : std::exchange(to_b, {})) b->Input(s, now);
    for (auto& s : std::exchange(to_a, {})) a->Input(s, now);
    a->Flush(now);
    b->Flush(now);
  }
};

// The fixed seed makes every run use the same bytes, and different seeds keep the two directions
// from being mistaken for each other.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& x : v) x = static_cast<uint8_t>(rng());
  return v;
}

TEST(KCPSession, MovesAMegabyteEachWayThroughLossAndCloses) {
  for (uint32_t loss : {0u, 7u}) {
    for (bool congestion : {false, true}) {
      SCOPED_TRACE("loss every " + std::to_string(loss) + " congestion " +
                   std::to_string(congestion));
      Settings s;
      s.congestion = congestion;
      s.read_buffer_size = 1;
      Link link(s, loss);
      const auto up = Pattern(1 << 20, 1), down = Pattern(1 << 20, 2);
      std::vector<uint8_t> got_up, got_down;
      size_t put_up = 0, put_down = 0;
      std::vector<uint8_t> buf(40000);
      // The step limit turns a stalled transfer into a failed comparison instead of an endless
      // loop. Time is simulated, so no step waits for real.
      for (int i = 0; i < 20000 && (got_up.size() < up.size() || got_down.size() < down.size());
           ++i) {
        // Write may take only part of the data or nothing; the offset moves by what it took and
        // the rest is offered in the next step.
        put_up += link.a->Write(std::span(up).subspan(put_up));
        put_down += link.b->Write(std::span(down).subspan(put_down));
        link.Step();
        for (size_t n; (n = link.b->Read(buf)) > 0;)
          got_up.insert(got_up.end(), buf.begin(), buf.begin() + n);
        for (size_t n; (n = link.a->Read(buf)) > 0;)
          got_down.insert(got_down.end(), buf.begin(), buf.begin() + n);
        // Unread data never exceeds the receive window.
        ASSERT_LE(link.b->Unacknowledged(), 2u * 1024 * 1024 / link.b->Mss() + 1);
      }
      // Comparing inside EXPECT_TRUE keeps a failure from printing a megabyte of values.
      EXPECT_TRUE(got_up == up);
      EXPECT_TRUE(got_down == down);
      // A closes: B reads the end once A has told it, and both sessions end.
      link.a->Close(link.now);
      EXPECT_EQ(link.a->Write(up), 0u);
      // At 50 ms a step, 200 steps are 10 s, less than the 30 s idle limit, so the sessions must
      // end through the close and not through silence.
      for (int i = 0; i < 200 && !(link.a->Ended() && link.b->Ended()); ++i) link.Step();
      EXPECT_TRUE(link.b->AtEnd());
      EXPECT_TRUE(link.a->Ended());
      EXPECT_TRUE(link.b->Ended());
      // An empty failure text tells an orderly close from a session that broke off.
      EXPECT_TRUE(link.a->failure().empty());
    }
  }
}

TEST(KCPSession, WindowsFollowTheSettings) {
  Settings s;  // 5 MiB/s up, 20 down, 50 ms, 1350 bytes
  Session x(
      1, s, 6, [](const Segment&) {}, 0);
  EXPECT_EQ(x.Mss(), 1350u - 6 - kDataOverhead);
  // Bytes per second times the TTI, divided by the packet size, rounded down: 262144000 / 1350000
  // gives 194 segments. The download rate is four times higher and gives 776.
  EXPECT_EQ(x.SendBudget(), 5u * 1024 * 1024 * 50 / (1350 * 1000));
  EXPECT_EQ(x.ReceiveWindow(), 20u * 1024 * 1024 * 50 / (1350 * 1000));
  s.read_buffer_size = 0;  // at least eight segments
  Session y(
      1, s, 6, [](const Segment&) {}, 0);
  // A buffer of 0 would leave no window at all, and the sender could never start; the lower bound
  // prevents that.
  EXPECT_EQ(y.ReceiveWindow(), 8u);
  s.mtu = 100;
  EXPECT_FALSE(CheckSettings(s));
}

TEST(KCPSession, ASilentPeerEndsTheSession) {
  Session x(
      1, Settings{}, 6, [](const Segment&) {}, 0);
  // No segment is ever fed in, so the silence counts from the start time 0. The limit itself
  // already ends the session: it lives at 29999 ms and is over at 30000.
  x.Flush(kIdleTimeoutMs - 1);
  EXPECT_FALSE(x.Ended());
  x.Flush(kIdleTimeoutMs);
  EXPECT_TRUE(x.Ended());
  EXPECT_EQ(x.failure(), "mkcp: no packet from the peer for 30 s");
}

}  // namespace
}  // namespace pelorix::transport::kcp
