// UDP records as datagram fragments: golden layouts, the validation table, and the router's
// reassembly, limits and queues on a manual clock.
#include "qrvn/quic/udp/router.h"

#include <gtest/gtest.h>

#include "kit/net/test_util.h"

namespace qrvn::quic {
namespace {

using namespace std::chrono_literals;
using kit::async::Task;

// Fills n bytes with a pattern that shows misplaced pieces: with salt 0, byte 0 is 0 but byte 1000
// is 24 (31000 mod 256), so swapping two 1000-byte fragments changes the record. Different salts
// tell records of equal size apart.
Bytes Record(size_t n, uint8_t salt = 0) {
  Bytes r(n);
  for (size_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(i * 31 + salt);
  return r;
}

TEST(UdpFragments, Golden) {
  auto f = EncodeFragments(0x0102030405060708, 1, Bytes{0xAA, 0xBB, 0xCC});
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 1u);
  // Big-endian fields: eight bytes of flow, four of packet number (1), two of total length (3),
  // then index 0, count 1 and the payload.
  EXPECT_EQ((*f)[0], (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1, 0, 3, 0, 1, 0xAA, 0xBB, 0xCC}));
  auto opening = EncodeControlOpening(2, Bytes{0, 9}, Bytes{0, 1, 0x42});
  ASSERT_TRUE(opening);
  // 1, the command 2, the header length 2 and the record length 3 in two bytes each, then the
  // header and the record unchanged.
  EXPECT_EQ(*opening, (Bytes{1, 2, 0, 2, 0, 3, 0, 9, 0, 1, 0x42}));
}

TEST(UdpFragments, Sizes) {
  struct Case {
    size_t total;
    std::vector<size_t> sizes;  // payload bytes per fragment; empty: refused
  };
  // The edges of the split: 1000 bytes still fit one fragment, 1001 need a second, and 8192 give
  // eight full ones plus 192. One byte more, or none at all, is refused.
  const std::vector<Case> cases = {
      {1, {1}},          {1000, {1000}},
      {1001, {1000, 1}}, {8192, {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 192}},
      {8193, {}},        {0, {}},
  };
  for (const auto& c : cases) {
    const Bytes rec = Record(c.total);
    auto f = EncodeFragments(7, 3, rec);
    if (c.sizes.empty()) {
      ASSERT_FALSE(f) << c.total;
      EXPECT_EQ(f.error().Message(), "qrvn-quic: invalid UDP record");
      continue;
    }
    ASSERT_TRUE(f) << c.total;
    ASSERT_EQ(f->size(), c.sizes.size()) << c.total;
    Bytes joined;
    for (size_t i = 0; i < f->size(); ++i) {
      auto p = ParseFragment((*f)[i]);
      ASSERT_TRUE(p) << c.total << " #" << i;
      EXPECT_EQ(p->payload.size(), c.sizes[i]);
      EXPECT_EQ(p->index, i);
      EXPECT_EQ(p->count, c.sizes.size());
      EXPECT_EQ(p->total, c.total);
      joined.insert(joined.end(), p->payload.begin(), p->payload.end());
    }
    EXPECT_EQ(joined, rec);
  }
}

TEST(UdpFragments, Validation) {
  // Builds a datagram by hand, so that it can carry headers EncodeFragments would not produce.
  // Flow and packet are both 1, the payload is zeros, and the total is split high byte first: 8193
  // becomes 32, 1.
  auto frag = [](uint16_t total, uint8_t index, uint8_t count, size_t payload) {
    Bytes d(16 + payload);
    d[7] = 1;
    d[11] = 1;
    d[12] = static_cast<uint8_t>(total >> 8);
    d[13] = static_cast<uint8_t>(total);
    d[14] = index;
    d[15] = count;
    return d;
  };
  struct Case {
    const char* name;
    Bytes d;
    bool valid;
  };
  // Count and payload size must both follow from the total: 800 bytes allow one fragment only, the
  // middle one of 2500 must hold 1000, and the last of 1500 exactly 500.
  const std::vector<Case> cases = {
      {"one fragment", frag(800, 0, 1, 800), true},
      {"count 2 for 800 bytes", frag(800, 0, 2, 800), false},
      {"index at the count", frag(1500, 2, 2, 500), false},
      {"middle fragment short", frag(2500, 1, 3, 999), false},
      {"last fragment long", frag(1500, 1, 2, 501), false},
      {"last fragment exact", frag(1500, 1, 2, 500), true},
      {"total 0", frag(0, 0, 0, 1), false},
      {"total 8193", frag(8193, 0, 9, 1000), false},
      {"header only", Bytes(16), false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFragment(c.d).has_value(), c.valid) << c.name;
}

// Datagrams sent are kept; receiving waits for nothing and fails (the connection ended).
class MemoryDatagrams final : public DatagramConn {
 public:
  std::vector<Bytes> sent;
  // Sending fails once this many datagrams are kept; the default never gets there.
  size_t fail_after = SIZE_MAX;
  Task<kit::Status> SendDatagram(std::span<const uint8_t> d) override {
    if (sent.size() >= fail_after) co_return kit::Fail(kit::Error("datagram refused"));
    sent.emplace_back(d.begin(), d.end());
    co_return kit::Ok();
  }
  Task<kit::Result<Bytes>> ReceiveDatagram() override { co_return kit::Fail(kit::ErrClosed); }
};

// Uses the constructor without a receive task, so a datagram reaches the router only through Feed,
// on the test's own thread.
struct RouterFixture {
  std::shared_ptr<kit::async::ManualClock> clock = std::make_shared<kit::async::ManualClock>();
  std::shared_ptr<MemoryDatagrams> dg = std::make_shared<MemoryDatagrams>();
  std::shared_ptr<PacketRouter> router = std::make_shared<PacketRouter>(dg, clock);

  // The result is dereferenced unchecked, so rec must hold 1 to 8192 bytes.
  std::vector<Bytes> Fragments(uint64_t flow, uint32_t packet, const Bytes& rec) {
    return *EncodeFragments(flow, packet, rec);
  }
  // `after` shifts only the arrival time handed to Accept; the manual clock itself stands still.
  void Feed(const Bytes& d, std::chrono::milliseconds after = 0ms) {
    router->Accept(d, clock->Now() + after);
  }
  // Empties the queue without waiting, oldest record first.
  static std::vector<Bytes> Drain(PacketFlow& f) {
    std::vector<Bytes> out;
    while (auto m = f.rx.TryPop()) out.push_back(m->data);
    return out;
  }
};

TEST(PacketRouter, Reassembly) {
  RouterFixture t;
  auto flow = *t.router->Register(4);
  const Bytes a = Record(2500, 1), b = Record(700, 2);
  auto fa = t.Fragments(4, 1, a);
  // Reverse order reassembles; a repeated fragment is ignored.
  t.Feed(fa[2]);
  t.Feed(fa[2]);
  t.Feed(fa[1]);
  EXPECT_EQ(t.router->PartialRecords(), 1u);
  // The full 2500 bytes are charged from the first fragment on, though only 1500 have arrived by
  // now.
  EXPECT_EQ(t.router->PartialBytes(), 2500u);
  t.Feed(fa[0]);
  EXPECT_EQ(t.router->PartialRecords(), 0u);
  EXPECT_EQ(t.router->PartialBytes(), 0u);
  t.Feed(t.Fragments(4, 2, b)[0]);  // one fragment: whole at once
  t.Feed(t.Fragments(5, 1, b)[0]);  // unknown flow
  EXPECT_EQ(RouterFixture::Drain(*flow), (std::vector<Bytes>{a, b}));
  // A record whose last fragment comes 300 ms after its first is lost.
  auto fc = t.Fragments(4, 3, Record(1500, 3));
  t.Feed(fc[0]);
  t.Feed(fc[1], 300ms);
  EXPECT_TRUE(RouterFixture::Drain(*flow).empty());
  EXPECT_EQ(t.router->PartialRecords(), 1u);  // the late fragment began a new partial record
  // A fragment disagreeing with its set (same packet, another total) is dropped.
  auto fd = t.Fragments(4, 9, Record(1500, 4));
  // Same flow and packet as fd, but 2500 bytes in 3 fragments against 1500 in 2. The set keeps the
  // values of its first fragment, so fe[1] is ignored and fd[1] still completes the record.
  auto fe = t.Fragments(4, 9, Record(2500, 5));
  t.Feed(fd[0], 300ms);
  t.Feed(fe[1], 300ms);
  t.Feed(fd[1], 300ms);
  EXPECT_EQ(RouterFixture::Drain(*flow), (std::vector<Bytes>{Record(1500, 4)}));
}

TEST(PacketRouter, PartialRecordLimits) {
  RouterFixture t;
  auto flow = *t.router->Register(1);
  // 128 partial records of 2 fragments each; the 129th is dropped.
  for (uint32_t p = 1; p <= 129; ++p) t.Feed(t.Fragments(1, p, Record(1500))[0]);
  EXPECT_EQ(t.router->PartialRecords(), 128u);
  // The second half finds no set and no room to start one. Had the first half been kept, this
  // would complete a record, which the empty queue below rules out.
  t.Feed(t.Fragments(1, 129, Record(1500))[1]);
  EXPECT_EQ(t.router->PartialRecords(), 128u);
  EXPECT_TRUE(RouterFixture::Drain(*flow).empty());
  // Removing the flow frees them.
  t.router->Remove(1);
  EXPECT_EQ(t.router->PartialRecords(), 0u);
  EXPECT_EQ(t.router->PartialBytes(), 0u);
  // The byte budget: 128 records of 8192 bytes would be 1 MiB exactly; the next is dropped.
  (void)*t.router->Register(2);
  for (uint32_t p = 1; p <= 128; ++p) t.Feed(t.Fragments(2, p, Record(8192))[0]);
  // One 1000-byte fragment per record is enough here, because each set reserves its record's full
  // 8192 bytes.
  EXPECT_EQ(t.router->PartialBytes(), 128u * 8192u);
  t.router->Remove(2);
  (void)*t.router->Register(3);
  for (uint32_t p = 1; p <= 127; ++p) t.Feed(t.Fragments(3, p, Record(8192))[0]);
  t.Feed(t.Fragments(3, 200, Record(8193 - 1))[0]);
  EXPECT_EQ(t.router->PartialBytes(), 128u * 8192u);
  t.Feed(t.Fragments(3, 201, Record(1001))[0]);  // 1 MiB + 1001: dropped
  EXPECT_EQ(t.router->PartialRecords(), 128u);
  // They expire 250 ms after their first fragment, at the next accepted datagram.
  t.Feed(t.Fragments(3, 300, Record(10))[0], 251ms);
  // The 10-byte record triggers the sweep but never becomes a partial record itself, as it is
  // whole in one fragment.
  EXPECT_EQ(t.router->PartialRecords(), 0u);
}

TEST(PacketRouter, QueueKeepsTheNewestEight) {
  RouterFixture t;
  auto flow = *t.router->Register(1);
  // The salt marks each record with its packet number. The ninth finds the queue full and pushes
  // out the first, leaving 2 to 9.
  for (uint32_t p = 1; p <= 9; ++p)
    t.Feed(t.Fragments(1, p, Record(10, static_cast<uint8_t>(p)))[0]);
  auto got = RouterFixture::Drain(*flow);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front(), Record(10, 2));
  EXPECT_EQ(got.back(), Record(10, 9));
}

TEST(PacketRouter, FlowsAreBounded) {
  RouterFixture t;
  // Takes the numbers 0, 4, up to 252, so 1000 below is new and can fail only for lack of room.
  for (uint64_t id = 0; id < 64; ++id) ASSERT_TRUE(t.router->Register(id * 4));
  auto extra = t.router->Register(1000);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().Message(), "qrvn-quic: UDP flow capacity");
  // Frees a slot first; with the table full, registering 4 again would report capacity instead of
  // the duplicate.
  t.router->Remove(0);
  auto dup = t.router->Register(4);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "qrvn-quic: duplicate flow");
  // The refused duplicate took no slot, so the one freed above is still there.
  EXPECT_TRUE(t.router->Register(1000));
}

Task<void> SendAndClose() {
  RouterFixture t;
  auto flow = *t.router->Register(8);
  const Bytes big = Record(1001), small = Record(5), huge = Record(8193);
  CO_ASSERT(co_await t.router->Send(8, flow, big));
  CO_ASSERT(co_await t.router->Send(8, flow, small));
  auto refused = co_await t.router->Send(8, flow, huge);
  CO_ASSERT(!refused);
  EXPECT_EQ(refused.error().Message(), "qrvn-quic: invalid UDP record");
  // Two datagrams for 1001 bytes, one for 5 and none for the refused 8193.
  CO_ASSERT(t.dg->sent.size() == 3);
  // Packet numbers count from 1 per flow.
  EXPECT_EQ(ParseFragment(t.dg->sent[0])->packet, 1u);
  EXPECT_EQ(ParseFragment(t.dg->sent[1])->index, 1u);
  EXPECT_EQ(ParseFragment(t.dg->sent[2])->packet, 2u);
  // A datagram error stops the record.
  t.dg->fail_after = 4;
  // Three datagrams are kept already, so this record's first fragment goes out as the fourth and
  // its second is refused.
  auto failed = co_await t.router->Send(8, flow, big);
  CO_ASSERT(!failed);
  EXPECT_EQ(failed.error().Message(), "datagram refused");
  // The receive task ends with the connection and closes the router.
  co_await t.router->Receive();
  // The memory connection fails its first receive, so Receive returns at once, having closed the
  // router.
  EXPECT_TRUE(t.router->Closed());
  auto after = t.router->Register(99);
  CO_ASSERT(!after);
  // Only one flow is registered, so this error comes from the closed flag, not from a full table.
  EXPECT_EQ(after.error().Message(), "qrvn-quic: UDP flow capacity");
}

TEST(PacketRouter, SendsFragmentsAndClosesWithTheConnection) {
  kit::net::testing::Loops loops(1);
  loops.Run(0, SendAndClose());
}

}  // namespace
}  // namespace qrvn::quic
