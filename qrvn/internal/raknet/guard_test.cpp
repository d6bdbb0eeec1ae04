#include "qrvn/internal/raknet/guard.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qrvn::raknet {
namespace {

Bytes GuardDatagram(const Frame& f, uint32_t seq = 0) {
  Bytes d{kFlagData, static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8),
          static_cast<uint8_t>(seq >> 16)};
  f.Write(d);
  return d;
}

// Fragment `index` of `count` of split `id`, carrying reliable message index `message`.
Frame GuardFragment(uint32_t count, uint32_t index, uint16_t id, uint32_t message = 0,
                    uint32_t order = 0) {
  Frame f;
  f.split = true;
  f.split_count = count;
  f.split_index = index;
  f.split_id = id;
  f.message_index = message;
  f.order_index = order;
  f.content = {1, 2, 3};
  return f;
}

TimePoint GuardT0() { return TimePoint{} + std::chrono::hours(1); }

TEST(RaknetGuard, RefusesMalformedAndAbusiveDatagrams) {
  Frame plain;
  plain.content = {9};
  Frame receipt = plain;
  receipt.reliability = 5;
  Bytes zero_len = GuardDatagram(plain);
  zero_len[5] = zero_len[6] = 0;
  Bytes short_payload = GuardDatagram(plain);
  short_payload.pop_back();
  Bytes trailing = GuardDatagram(plain);
  trailing.push_back(0);
  // As many frames as a datagram holds: unreliable, one byte each.
  Frame smallest;
  smallest.reliability = 0;
  smallest.content = {7};
  Bytes full = {kFlagData, 0, 0, 0};
  while (full.size() < kMaxDatagram) smallest.Write(full);
  Bytes full_then_split = full;
  full_then_split.resize(kMaxDatagram - 24);
  GuardFragment(65, 0, 1).Write(full_then_split);
  struct Case {
    const char* name;
    Bytes d;
    bool ok;
  } cases[] = {
      {"plain", GuardDatagram(plain), true},
      {"offline", {0x05, 1, 2}, true},
      {"ack", {0xC0, 0xFF}, true},
      {"empty", {}, false},
      {"over 1500", Bytes(1501, 0x84), false},
      {"no sequence", {0x84, 0, 0}, false},
      {"reliability 5", GuardDatagram(receipt), false},
      {"zero length", zero_len, false},
      {"payload cut", short_payload, false},
      {"trailing byte", trailing, false},
      {"count 65", GuardDatagram(GuardFragment(65, 0, 1)), false},
      {"index = count", GuardDatagram(GuardFragment(4, 4, 1)), false},
      {"count 0", GuardDatagram(GuardFragment(0, 0, 1)), false},
      {"most frames", full, true},
      {"split out of bounds after many frames", full_then_split, false},
  };
  for (const auto& c : cases) {
    DatagramGuard g;
    EXPECT_EQ(g.Valid(c.d, GuardT0()), c.ok) << c.name;
  }
}

// The guard keeps no count of splits: any number of well-formed splits pass it, whole or in
// part, in any order and in datagrams that mix them; bounding them is the connection's. A count
// of its own, kept from fragments, drifted from the connection's and refused what it needed.
TEST(RaknetGuard, PassesEveryWellFormedSplit) {
  const DatagramGuard g;
  const TimePoint now = GuardT0();
  for (uint16_t id = 0; id < 3 * kMaxSplits; ++id) {
    ASSERT_TRUE(g.Valid(GuardDatagram(GuardFragment(2, 0, id, id)), now)) << id;
  }
  // A fragment of a new split beside one of a split seen before, and the same count read
  // differently for an identifier seen before: the connection decides.
  Bytes mixed = GuardDatagram(GuardFragment(2, 1, 1, 500));
  GuardFragment(3, 0, 9999, 501).Write(mixed);
  EXPECT_TRUE(g.Valid(mixed, now));
  EXPECT_TRUE(g.Valid(GuardDatagram(GuardFragment(5, 4, 0, 502)), now));
}

// The guard in front of the engine, as the client reads its socket, on the engine's clock:
// late resends of fragments of splits completed long ago (their ACKs were lost) are
// acknowledged, however many there are, and new splits still get through.
TEST(RaknetGuard, LateCopiesOfCompletedSplitsAreAcknowledged) {
  TimePoint now = GuardT0();
  std::vector<Bytes> out, delivered;
  Engine e(1492,
           Engine::Hooks{
               .send =
                   [&](std::span<const uint8_t> head, std::span<const uint8_t> body) {
                     Bytes& d = out.emplace_back(head.begin(), head.end());
                     d.insert(d.end(), body.begin(), body.end());
                   },
               .handle = [](std::span<const uint8_t>) -> kit::Result<bool> { return false; },
               .deliver =
                   [&](Bytes& m) {
                     delivered.push_back(std::move(m));
                     return true;
                   },
           },
           now);
  const DatagramGuard g;
  uint32_t seq = 0;
  // One datagram through the guard and the engine, then a tick: true when it was acknowledged.
  auto feed = [&](const Frame& f) {
    const uint32_t s = seq++;
    const Bytes d = GuardDatagram(f, s);
    if (g.Valid(d, now)) {
      EXPECT_TRUE(e.Receive(d, now));
    }
    out.clear();
    e.Tick(now);
    for (const auto& a : out) {
      if (!(a[0] & kFlagACK)) continue;
      auto numbers = ReadAcknowledgement(std::span(a).subspan(1));
      if (numbers && std::find(numbers->begin(), numbers->end(), s) != numbers->end()) {
        return true;
      }
    }
    return false;
  };
  // Message k: split k of two fragments, message indices 2 k and 2 k + 1, order index k.
  constexpr uint16_t kSplits = 2 * kMaxSplits;
  for (uint16_t k = 0; k < kSplits; ++k) {
    ASSERT_TRUE(feed(GuardFragment(2, 0, k, 2 * k, k)));
    ASSERT_TRUE(feed(GuardFragment(2, 1, k, 2 * k + 1, k)));
  }
  ASSERT_EQ(delivered.size(), kSplits);
  for (int round = 0; round < 3; ++round) {
    now += std::chrono::seconds(3);
    for (uint16_t k = 0; k < kSplits; ++k) {
      EXPECT_TRUE(feed(GuardFragment(2, round % 2, k, 2 * k + round % 2, k)))
          << "round " << round << " split " << k;
    }
    EXPECT_EQ(e.OpenSplits(), 0u);
  }
  EXPECT_EQ(delivered.size(), kSplits);
  // A new split is delivered.
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(feed(GuardFragment(3, i, kSplits, 2 * kSplits + i, kSplits))) << i;
  }
  ASSERT_EQ(delivered.size(), kSplits + 1u);
  EXPECT_EQ(delivered.back(), Bytes({1, 2, 3, 1, 2, 3, 1, 2, 3}));
}

}  // namespace
}  // namespace qrvn::raknet
