#include "qrvn/internal/raknet/guard.h"

#include <gtest/gtest.h>

namespace qrvn::raknet {
namespace {

Bytes GuardDatagram(const Frame& f) {
  Bytes d{kFlagData, 0, 0, 0};
  f.Write(d);
  return d;
}

Frame GuardFragment(uint32_t count, uint32_t index, uint16_t id) {
  Frame f;
  f.split = true;
  f.split_count = count;
  f.split_index = index;
  f.split_id = id;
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
  };
  for (const auto& c : cases) {
    DatagramGuard g;
    EXPECT_EQ(g.Valid(c.d, GuardT0()), c.ok) << c.name;
  }
}

TEST(RaknetGuard, TracksAtMost64SplitsAndForgetsCompletedOnes) {
  DatagramGuard g;
  TimePoint now = GuardT0();
  for (uint16_t id = 0; id < 64; ++id)
    ASSERT_TRUE(g.Valid(GuardDatagram(GuardFragment(2, 0, id)), now));
  EXPECT_FALSE(g.Valid(GuardDatagram(GuardFragment(2, 0, 64)), now));
  // A count that differs from the tracked one.
  EXPECT_FALSE(g.Valid(GuardDatagram(GuardFragment(3, 1, 0)), now));
  // Completing one frees its slot; its late duplicates pass without taking one.
  ASSERT_TRUE(g.Valid(GuardDatagram(GuardFragment(2, 1, 0)), now));
  EXPECT_EQ(g.Tracked(), 63u);
  EXPECT_TRUE(g.Valid(GuardDatagram(GuardFragment(2, 1, 0)), now));
  EXPECT_EQ(g.Tracked(), 63u);
  EXPECT_TRUE(g.Valid(GuardDatagram(GuardFragment(2, 0, 64)), now));
  EXPECT_FALSE(g.Valid(GuardDatagram(GuardFragment(2, 0, 65)), now));
  // Entries older than 10 s make room.
  now += std::chrono::seconds(11);
  EXPECT_TRUE(g.Valid(GuardDatagram(GuardFragment(2, 0, 65)), now));
  EXPECT_EQ(g.Tracked(), 1u);
}

}  // namespace
}  // namespace qrvn::raknet
