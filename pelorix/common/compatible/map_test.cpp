/*
 * Checks the map's results one operation at a time, then under eight threads competing for the
 * same keys.
 */
#include "pelorix/common/compatible/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace pelorix::common::compatible {
namespace {

TEST(MapTest, Operations) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Load("a"), std::make_pair(0, false));
  m.Store("a", 1);
  EXPECT_EQ(m.LoadOrStore("a", 2), std::make_pair(1, true));
  EXPECT_EQ(m.LoadOrStore("b", 3), std::make_pair(3, false));
  EXPECT_EQ(m.Len(), 2u);
  int visited = 0;
  // The visitor returns false on its first call (1 < 1), so the second entry must not be visited.
  m.Range([&](const std::string&, const int&) { return ++visited < 1; });
  EXPECT_EQ(visited, 1);
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(1, true));
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(0, false));
  m.Delete("b");
  EXPECT_EQ(m.Len(), 0u);
}

TEST(MapTest, LoadOrStoreElectsOneWinner) {
  Map<int, int> m;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        // False means this thread's value was stored. Of 1600 attempts on 200 keys, exactly one
        // per key may win, whatever the timing.
        if (!m.LoadOrStore(k, t).second) ++winners;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(winners.load(), 200);
  EXPECT_EQ(m.Len(), 200u);
}

}  // namespace
}  // namespace pelorix::common::compatible
