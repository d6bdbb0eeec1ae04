// The windowed maximum: a table of updates (sample, round) and the three entries after each.
#include "qrvn/quic/congestion/windowed_filter.h"

#include <gtest/gtest.h>

#include <functional>

#include "qrvn/quic/congestion/packet_queue.h"

namespace qrvn::quic {
namespace {

using Filter = WindowedMaxFilter<uint64_t, std::less<uint64_t>>;

TEST(WindowedMaxFilter, Updates) {
  struct Step {
    uint64_t sample, round;
    uint64_t best, second, third;
  };
  // Window 10: a quarter is 2 rounds, a half 5.
  const std::vector<Step> steps = {
      {100, 0, 100, 100, 100},   // empty: all three
      {90, 1, 100, 100, 100},    // below all, second still fresh (1 - 0 <= 2)
      {80, 3, 100, 80, 80},      // second equal to best and 3 - 0 > 2: second and third renewed
      {70, 4, 100, 80, 80},      // below third, third not older than 5
      {85, 5, 100, 85, 85},      // at least the second: second and third
      {60, 11, 85, 85, 60},      // best expired (11 - 0 > 10): shift
      {200, 12, 200, 200, 200},  // a new maximum resets
      {150, 30, 150, 150, 150},  // the third expired too (30 - 12 > 10): reset
  };
  Filter f(10);
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    f.Update(s.sample, s.round);
    EXPECT_EQ(f.Best(), s.best) << "step " << i;
    EXPECT_EQ(f.Second(), s.second) << "step " << i;
    EXPECT_EQ(f.Third(), s.third) << "step " << i;
  }
}

TEST(WindowedMaxFilter, DoubleShiftWhenTheSecondExpiredToo) {
  Filter f(10);
  f.Update(100, 0);
  f.Update(90, 3);  // second equal to best and older than 2: (90,3) twice
  f.Update(80, 9);  // third equal to second and 9 - 3 > 5: third (80,9)
  EXPECT_EQ(f.Second(), 90u);
  EXPECT_EQ(f.Third(), 80u);
  f.Update(10, 14);  // best (0) and second (3) expired: best takes the third
  EXPECT_EQ(f.Best(), 80u);
  EXPECT_EQ(f.Second(), 10u);
}

TEST(PacketNumberIndexedQueue, GapsGrowthAndRemoval) {
  PacketNumberIndexedQueue<int> q;
  EXPECT_TRUE(q.Emplace(5, 50));
  EXPECT_FALSE(q.Emplace(5, 51));  // not above the last
  EXPECT_FALSE(q.Emplace(3, 30));
  EXPECT_TRUE(q.Emplace(8, 80));  // 6 and 7 absent
  EXPECT_EQ(q.Size(), 4u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 2u);
  EXPECT_EQ(*q.Get(8), 80);
  EXPECT_EQ(q.Get(6), nullptr);
  EXPECT_EQ(q.Get(9), nullptr);
  q.RemoveUpTo(6);  // forgets 5, then the absent 6 and 7 at the front
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.Get(5), nullptr);
  // Growth past the ring's first capacity keeps every entry.
  for (int64_t pn = 9; pn < 2000; ++pn) ASSERT_TRUE(q.Emplace(pn, static_cast<int>(pn)));
  EXPECT_EQ(*q.Get(1999), 1999);
  EXPECT_EQ(*q.Get(300), 300);
  // A jump beyond the gap bound restarts the queue instead of filling millions of entries.
  EXPECT_TRUE(q.Emplace(1999 + PacketNumberIndexedQueue<int>::kMaxGap + 1, 7));
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.Get(1999), nullptr);
}

}  // namespace
}  // namespace qrvn::quic
