// The test server's RakNet: wire forms checked against hand-written bytes, and the reliability
// session driven datagram by datagram on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "tests/qrvn-server/rak_session.h"
#include "tests/qrvn-server/rak_wire.h"

namespace qv::qrvnserver::rak {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(RakWire, Addresses) {
  struct Case {
    kit::net::Socksaddr addr;
    std::string_view hex;
  } cases[] = {
      {kit::net::Socksaddr(), "04 FF FF FF FF 00 00"},
      {kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 19132), "04 80 FF FF FE 4A BC"},
      {kit::net::Socksaddr(*kit::net::IpAddr::Parse("::1"), 443),
       "06 17 00 01 BB 00 00 00 00 00000000000000000000000000000001 00 00 00 00"},
  };
  for (const auto& c : cases) {
    Bytes b;
    PutAddress(b, c.addr);
    EXPECT_EQ(b, Hex(c.hex)) << c.addr.ToString();
    if (!c.addr.IsValid()) continue;
    Reader r(b);
    kit::net::Socksaddr back;
    ASSERT_TRUE(ReadAddress(r, back));
    EXPECT_EQ(back, c.addr);
    EXPECT_EQ(r.Left(), 0u);
  }
}

TEST(RakWire, OfflineHandshake) {
  // A request 1 padded to 1172 bytes stands for an MTU of 1200.
  Bytes req1{kOpenRequest1};
  req1.insert(req1.end(), kMagic.begin(), kMagic.end());
  req1.push_back(11);
  req1.resize(1172);
  auto q1 = ParseOpenRequest1(req1);
  ASSERT_TRUE(q1);
  EXPECT_EQ(q1->protocol, 11);
  EXPECT_EQ(q1->mtu, 1200);
  req1[5] ^= 1;  // a broken magic
  EXPECT_FALSE(ParseOpenRequest1(req1));

  const Bytes reply1 = OpenReply1(0x0102030405060708, 1200);
  EXPECT_EQ(reply1, Hex("06 00FFFF00FEFEFEFEFDFDFDFD12345678 0102030405060708 00 04B0"));

  Bytes req2 = Hex("07 00FFFF00FEFEFEFEFDFDFDFD12345678 0480FFFFFE4ABC 04B0 FFFFFFFFFFFFFFF0");
  auto q2 = ParseOpenRequest2(req2);
  ASSERT_TRUE(q2);
  EXPECT_EQ(q2->server, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 19132));
  EXPECT_EQ(q2->mtu, 1200);
  EXPECT_EQ(q2->client_guid, 0xFFFFFFFFFFFFFFF0);
  req2.pop_back();
  EXPECT_FALSE(ParseOpenRequest2(req2));

  EXPECT_EQ(OpenReply2(7, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 19132), 576),
            Hex("08 00FFFF00FEFEFEFEFDFDFDFD12345678 0000000000000007 0480FFFFFE4ABC 0240 00"));
  EXPECT_EQ(IncompatibleProtocol(7),
            Hex("19 0B 00FFFF00FEFEFEFEFDFDFDFD12345678 0000000000000007"));

  // The pong echoes the ping's time; its length field counts the text after it.
  const Bytes ping = Hex("01 00000000DEADBEEF 00FFFF00FEFEFEFEFDFDFDFD12345678 1122334455667788");
  auto pong = UnconnectedPong(ping, 9, "MCPE;x");
  ASSERT_TRUE(pong);
  ASSERT_EQ(pong->size(), 35u + 6);
  EXPECT_EQ(Bytes(pong->begin(), pong->begin() + 9), Hex("1C 00000000DEADBEEF"));
  EXPECT_TRUE(std::equal(kMagic.begin(), kMagic.end(), pong->begin() + 17));
  EXPECT_EQ((*pong)[33] << 8 | (*pong)[34], 6);
  EXPECT_FALSE(UnconnectedPong(std::span(ping).first(32), 9, "x"));
}

TEST(RakWire, ConnectedHandshake) {
  auto q = ParseConnectionRequest(Hex("09 0000000000000005 0000000000000102 00"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->client_guid, 5u);
  EXPECT_EQ(q->time, 0x102);
  EXPECT_FALSE(ParseConnectionRequest(Hex("09 0000000000000005 0000000000000102")));

  const Bytes accepted =
      ConnectionAccepted(kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 19132), 0x102, 0x203);
  // Identifier, client address, system index, 20 addresses, two times.
  ASSERT_EQ(accepted.size(), 1u + 7 + 2 + 20 * 7 + 16);
  EXPECT_EQ(Bytes(accepted.begin(), accepted.begin() + 10), Hex("10 0480FFFFFE4ABC 0000"));
  EXPECT_EQ(Bytes(accepted.end() - 16, accepted.end()), Hex("0000000000000102 0000000000000203"));

  // A new incoming connection with 20 empty system addresses is 164 bytes; fewer addresses
  // are accepted too, and a message cut inside its times is not.
  Bytes nic = Hex("13 0480FFFFFE4ABC");
  for (int i = 0; i < 20; ++i) PutAddress(nic, kit::net::Socksaddr());
  nic.resize(nic.size() + 16);
  EXPECT_EQ(nic.size(), 164u);
  EXPECT_TRUE(ParseNewIncomingConnection(nic));
  Bytes short_nic = Hex("13 0480FFFFFE4ABC 04FFFFFFFF0000");
  short_nic.resize(short_nic.size() + 16);
  EXPECT_TRUE(ParseNewIncomingConnection(short_nic));
  short_nic.pop_back();
  EXPECT_FALSE(ParseNewIncomingConnection(short_nic));
}

TEST(RakWire, AckRecords) {
  // 5, 6, 7 and 9: one range record and one single record.
  auto acks = BuildAcks(kDatagramAck, {9, 6, 5, 7, 6}, 1200);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0], Hex("C0 0002 00 050000 070000 01 090000"));
  auto back = ParseAckRecords(acks[0]);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<SeqRange>{{5, 7}, {9, 9}}));
  EXPECT_EQ(BuildAcks(kDatagramNack, {1}, 1200)[0], Hex("A0 0001 01 010000"));

  // Records that do not fit go on into a second datagram.
  std::vector<uint32_t> odd;
  for (uint32_t i = 0; i < 100; ++i) odd.push_back(i * 2);
  auto many = BuildAcks(kDatagramAck, odd, 3 + 4 * 60);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(ParseAckRecords(many[0])->size(), 60u);
  EXPECT_EQ(ParseAckRecords(many[1])->size(), 40u);

  for (std::string_view bad : {
           "C0 0001 00 070000 050000",  // descending range
           "C0 0001 02 070000",         // unknown record type
           "C0 0002 01 070000",         // fewer records than counted
           "C0 0001 01 070000 00",      // trailing bytes
           "C0 0001 00 000000 002000",  // 8193 numbers
           "C0",                        // no count
       }) {
    EXPECT_FALSE(ParseAckRecords(Hex(bad))) << bad;
  }
}

TEST(RakWire, Diff24WrapsAround) {
  EXPECT_EQ(Diff24(0, 5), 5);
  EXPECT_EQ(Diff24(5, 0), -5);
  EXPECT_EQ(Diff24(0xFFFFFE, 1), 3);
  EXPECT_EQ(Diff24(1, 0xFFFFFE), -3);
  EXPECT_EQ(Diff24(0, 0x7FFFFF), 0x7FFFFF);
  EXPECT_EQ(Diff24(0, 0x800000), -0x800000);
}

// A session with its output captured and a clock the test moves.
struct Fixture {
  std::vector<Bytes> out;
  Session s{1200, [this](Bytes d) { out.push_back(std::move(d)); }};
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  std::vector<Bytes> got;

  kit::Status Feed(const Bytes& d) { return s.Receive(d, now, got); }
  void Tick(milliseconds step = milliseconds(10)) {
    now += step;
    s.Tick(now);
  }
  std::vector<Bytes> Take(uint8_t flag) {
    std::vector<Bytes> r;
    for (auto& d : out) {
      if ((d[0] & (kDatagramAck | kDatagramNack)) == flag) r.push_back(d);
    }
    std::erase_if(out,
                  [&](const Bytes& d) { return (d[0] & (kDatagramAck | kDatagramNack)) == flag; });
    return r;
  }
};

// A data datagram of one reliable ordered frame, written out by hand from the frame layout:
// flags, bit length, message index, order index and channel, then the split fields.
Bytes Ordered(uint32_t seq, uint32_t message, uint32_t order, const Bytes& payload,
              std::optional<std::array<uint32_t, 3>> split = std::nullopt) {
  Bytes d{0x84};
  PutU24LE(d, seq);
  d.push_back(split ? 0x70 : 0x60);
  PutU16BE(d, static_cast<uint16_t>(payload.size() * 8));
  PutU24LE(d, message);
  PutU24LE(d, order);
  d.push_back(0);
  if (split) {
    PutU32BE(d, (*split)[0]);                         // count
    PutU16BE(d, static_cast<uint16_t>((*split)[1]));  // identifier
    PutU32BE(d, (*split)[2]);                         // index
  }
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

TEST(RakSession, OrderedFramesAreDeliveredInOrderOnce) {
  Fixture f;
  ASSERT_TRUE(f.Feed(Ordered(0, 0, 2, {'c'})));
  ASSERT_TRUE(f.Feed(Ordered(1, 1, 0, {'a'})));
  EXPECT_EQ(f.got, (std::vector<Bytes>{{'a'}}));
  ASSERT_TRUE(f.Feed(Ordered(2, 2, 1, {'b'})));
  ASSERT_TRUE(f.Feed(Ordered(3, 2, 1, {'b'})));  // resent under a new datagram number
  ASSERT_TRUE(f.Feed(Ordered(2, 2, 1, {'b'})));  // duplicated on the path
  EXPECT_EQ(f.got, (std::vector<Bytes>{{'a'}, {'b'}, {'c'}}));

  // Unreliable frames (no indices at all) go straight through, even between ordered ones.
  Bytes u = Hex("84 040000 00 0008 7A");
  ASSERT_TRUE(f.Feed(u));
  EXPECT_EQ(f.got.back(), Bytes{'z'});
}

TEST(RakSession, SplitMessagesAreReassembledFromAnyOrder) {
  Fixture f;
  Bytes message(3000);
  std::iota(message.begin(), message.end(), 0);
  // Five fragments sent in a shuffled order, one of them twice; each has its own message index
  // and the message's one order index.
  const std::vector<uint32_t> order = {3, 0, 4, 0, 2, 1};
  uint32_t seq = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const uint32_t i = order[k];
    const size_t from = i * 600;
    Bytes part(message.begin() + from, message.begin() + from + 600);
    ASSERT_TRUE(f.Feed(Ordered(seq++, i, 0, part, std::array<uint32_t, 3>{5, 77, i})));
    EXPECT_EQ(f.got.empty(), k + 1 < order.size()) << k;
  }
  ASSERT_EQ(f.got.size(), 1u);
  EXPECT_EQ(f.got[0], message);

  // Refused before anything is acknowledged: a fragment index past the count, a count of
  // zero, more fragments than a message may have.
  for (auto split : {std::array<uint32_t, 3>{2, 1, 2}, std::array<uint32_t, 3>{0, 1, 0},
                     std::array<uint32_t, 3>{Session::kMaxSplitCount + 1, 1, 0}}) {
    EXPECT_FALSE(f.Feed(Ordered(seq++, 10, 1, {1}, split)));
  }
  // A fragment whose count disagrees with the message it claims to belong to.
  ASSERT_TRUE(f.Feed(Ordered(seq++, 11, 1, {1}, std::array<uint32_t, 3>{3, 9, 0})));
  EXPECT_FALSE(f.Feed(Ordered(seq++, 12, 1, {2}, std::array<uint32_t, 3>{4, 9, 1})));
}

TEST(RakSession, RefusedDatagramsAreNotAcknowledged) {
  Fixture f;
  for (std::string_view bad : {
           "84 000000 A0 0008 000000 7A",            // reliability 5
           "84 000000 60 0000 000000 00000000",      // empty payload
           "84 000000 60 0010 000000 000000 00 7A",  // payload cut short
           "84 000000",                              // no frame
       }) {
    EXPECT_FALSE(f.Feed(Hex(bad))) << bad;
  }
  // A datagram number a whole window ahead.
  EXPECT_FALSE(f.Feed(Ordered(Session::kSequenceWindow, 0, 0, {1})));
  f.Tick();
  EXPECT_TRUE(f.Take(kDatagramAck).empty());
  EXPECT_TRUE(f.Take(kDatagramNack).empty());
  EXPECT_TRUE(f.got.empty());
}

TEST(RakSession, AcknowledgesRangesAndNacksGapsOnlyAfterTheirDelay) {
  Fixture f;
  for (uint32_t seq : {0u, 1u, 2u, 4u, 7u}) ASSERT_TRUE(f.Feed(Ordered(seq, seq, seq, {1})));
  f.Tick(milliseconds(1));
  auto acks = f.Take(kDatagramAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(*ParseAckRecords(acks[0]), (std::vector<SeqRange>{{0, 2}, {4, 4}, {7, 7}}));
  EXPECT_TRUE(f.Take(kDatagramNack).empty()) << "reordering may still fill the gaps";

  ASSERT_TRUE(f.Feed(Ordered(5, 5, 5, {1})));  // late, within the delay
  f.Tick();
  auto nacks = f.Take(kDatagramNack);
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(*ParseAckRecords(nacks[0]), (std::vector<SeqRange>{{3, 3}, {6, 6}}));
  f.Tick();
  EXPECT_TRUE(f.Take(kDatagramNack).empty()) << "each gap is NACKed once";
}

// The datagrams of our own sending, parsed back.
std::vector<DataDatagram> DataOf(std::vector<Bytes>& out) {
  std::vector<DataDatagram> r;
  for (auto& d : out) {
    if (d[0] & (kDatagramAck | kDatagramNack)) continue;
    auto dg = ParseDataDatagram(d);
    EXPECT_TRUE(dg) << dg.error().Message();
    if (dg) r.push_back(std::move(*dg));
  }
  out.clear();
  return r;
}

TEST(RakSession, SendingSplitsAtTheMtu) {
  Fixture f;
  // With MTU 1200 a frame of a reliable ordered message holds 1158 bytes: 1200 less the IP and
  // UDP headers (28), the datagram header (4) and the frame header (10); a split one 1148.
  f.s.Send(Bytes(1158, 1), kReliableOrdered, f.now);
  auto one = DataOf(f.out);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(one[0].frames.size(), 1u);
  EXPECT_FALSE(one[0].frames[0].split);

  f.s.Send(Bytes(1159, 2), kReliableOrdered, f.now);
  auto two = DataOf(f.out);
  ASSERT_EQ(two.size(), 2u);
  const auto& a = two[0].frames.at(0);
  const auto& b = two[1].frames.at(0);
  EXPECT_EQ(a.payload.size(), 1148u);
  EXPECT_EQ(b.payload.size(), 11u);
  EXPECT_TRUE(a.split && b.split);
  EXPECT_EQ(a.split_count, 2u);
  EXPECT_EQ(a.split_index, 0u);
  EXPECT_EQ(b.split_index, 1u);
  EXPECT_EQ(a.split_id, b.split_id);
  EXPECT_EQ(a.order_index, 1u);
  EXPECT_EQ(b.order_index, 1u);
  EXPECT_EQ(a.message_index, 1u);
  EXPECT_EQ(b.message_index, 2u);
  EXPECT_EQ(two[0].sequence + 1, two[1].sequence);

  // Unreliable messages go without indices.
  f.s.Send(Bytes{9}, kUnreliable, f.now);
  auto u = DataOf(f.out);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].frames.at(0).reliability, kUnreliable);
}

TEST(RakSession, ResendsOnNackAndTimeOutUntilAcknowledged) {
  Fixture f;
  f.s.Send(Bytes{1}, kReliableOrdered, f.now);
  f.s.Send(Bytes{2}, kReliableOrdered, f.now);
  auto first = DataOf(f.out);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(f.s.InFlight(), 2u);

  // A NACK of the second: it goes again at once under a new number.
  ASSERT_TRUE(f.Feed(BuildAcks(kDatagramNack, {first[1].sequence}, 1200)[0]));
  auto again = DataOf(f.out);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].sequence, 2u);
  EXPECT_EQ(again[0].frames.at(0).message_index, first[1].frames.at(0).message_index);
  EXPECT_EQ(again[0].frames.at(0).payload, Bytes{2});

  // Nothing is acknowledged: once both are overdue (the resent one waits twice as long) they
  // go again, together in one datagram.
  f.Tick(std::chrono::duration_cast<milliseconds>(f.s.Rto()) * 2 + milliseconds(1));
  auto late = DataOf(f.out);
  ASSERT_EQ(late.size(), 1u);
  ASSERT_EQ(late[0].frames.size(), 2u);
  EXPECT_EQ(late[0].frames[0].payload, Bytes{1});
  EXPECT_EQ(late[0].frames[1].payload, Bytes{2});

  // An ACK of everything in flight stops the resends.
  std::vector<uint32_t> all;
  for (const auto& d : late) all.push_back(d.sequence);
  for (auto& ack : BuildAcks(kDatagramAck, all, 1200)) ASSERT_TRUE(f.Feed(ack));
  EXPECT_EQ(f.s.InFlight(), 0u);
  f.Tick(milliseconds(5000));
  EXPECT_TRUE(DataOf(f.out).empty());
}

// Two sessions wired back to back through a lossy, reordering path: every message arrives
// whole, once and in order. Both ends are this server's, so this checks the recovery, not the
// wire form (the tests above do that).
TEST(RakSession, RecoversEverythingOverALossyPath) {
  std::mt19937 rng(7);
  std::vector<Bytes> a_out, b_out;
  Session a(1200, [&](Bytes d) { a_out.push_back(std::move(d)); });
  Session b(576, [&](Bytes d) { b_out.push_back(std::move(d)); });
  auto now = Clock::time_point() + std::chrono::hours(1);
  std::vector<Bytes> want, got, ignored;
  for (int i = 0; i < 300; ++i) {
    Bytes m(1 + (i * 397) % 5000);
    for (auto& x : m) x = static_cast<uint8_t>(rng());
    want.push_back(m);
    a.Send(m, kReliableOrdered, now);
  }
  auto carry = [&](std::vector<Bytes>& from, Session& to, std::vector<Bytes>& into) {
    std::shuffle(from.begin(), from.end(), rng);
    for (auto& d : from) {
      if (rng() % 10 == 0) continue;  // 10% lost
      (void)to.Receive(d, now, into);
    }
    from.clear();
  };
  for (int step = 0; step < 2000 && got.size() < want.size(); ++step) {
    carry(a_out, b, got);
    carry(b_out, a, ignored);
    now += milliseconds(10);
    a.Tick(now);
    b.Tick(now);
  }
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace qv::qrvnserver::rak
