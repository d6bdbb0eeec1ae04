// The core's records: the sent-packet ring against the ordered map it stands for, and the
// frame list of a packet across its inline and heap storage.
#include "kit/quic/state.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace kit::quic {
namespace {

std::vector<uint64_t> Keys(SentPackets& s) {
  std::vector<uint64_t> k;
  for (auto& [pn, p] : s) {
    EXPECT_EQ(p.size, pn + 1) << "packet " << pn << " lost its record";
    k.push_back(pn);
  }
  return k;
}

std::vector<uint64_t> Keys(const std::map<uint64_t, uint32_t>& m) {
  std::vector<uint64_t> k;
  for (const auto& [pn, size] : m) k.push_back(pn);
  return k;
}

// Random sends, acknowledged ranges (with holes), losses from the front, out-of-order
// records and clears: the ring holds what a std::map would, in the same order.
TEST(SentPacketsTest, BehavesAsAnOrderedMap) {
  std::mt19937_64 rng(7);
  SentPackets s;
  std::map<uint64_t, uint32_t> want;
  uint64_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 100);
    if (op < 50) {
      // Sent: mostly the next number, some numbers skipped (packets that only acknowledge).
      next += rng() % 3 == 0 ? 2 : 1;
      SentPacket p;
      p.size = static_cast<uint32_t>(next + 1);
      s.emplace(next, std::move(p));
      want.emplace(next, static_cast<uint32_t>(next + 1));
    } else if (op < 80) {
      // An acknowledged range.
      const uint64_t lo = next > 40 ? next - rng() % 40 : rng() % (next + 1);
      const uint64_t hi = lo + rng() % 8;
      for (auto it = s.lower_bound(lo); it != s.end() && it->first <= hi;) it = s.erase(it);
      for (auto it = want.lower_bound(lo); it != want.end() && it->first <= hi;) {
        it = want.erase(it);
      }
    } else if (op < 90) {
      // Losses: the oldest ones.
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n && !s.empty(); ++i) {
        ASSERT_EQ(s.begin()->first, want.begin()->first);
        s.erase(s.begin());
        want.erase(want.begin());
      }
    } else if (op < 97) {
      // A single number, present or not.
      const uint64_t pn = next - rng() % (next + 1);
      s.erase(pn);
      want.erase(pn);
    } else if (op < 99) {
      // Recorded out of order, or again (kept as first recorded).
      const uint64_t pn = next - rng() % (next + 1);
      SentPacket p;
      p.size = static_cast<uint32_t>(pn + 1);
      s.emplace(pn, std::move(p));
      want.emplace(pn, static_cast<uint32_t>(pn + 1));
    } else {
      s.clear();
      want.clear();
    }
    ASSERT_EQ(s.size(), want.size()) << "step " << step;
    ASSERT_EQ(s.empty(), want.empty());
    if (step % 97 == 0) {
      ASSERT_EQ(Keys(s), Keys(want)) << "step " << step;
    }
  }
  EXPECT_EQ(Keys(s), Keys(want));
}

TEST(RetxListTest, KeepsItsFramesAcrossStorage) {
  for (size_t n : {0u, 1u, 2u, 3u, 9u}) {
    RetxList l;
    for (size_t i = 0; i < n; ++i) l.push_back({Retx::kStream, i, i * 10, 5, i == n - 1});
    const RetxList copy = l;
    RetxList moved = std::move(l);
    EXPECT_TRUE(l.empty());  // NOLINT(bugprone-use-after-move): a moved list is left empty
    for (const RetxList* list : {&copy, static_cast<const RetxList*>(&moved)}) {
      ASSERT_EQ(list->size(), n);
      size_t i = 0;
      for (const Retx& r : *list) {
        EXPECT_EQ(r.id, i);
        EXPECT_EQ(r.offset, i * 10);
        EXPECT_EQ(r.fin, i == n - 1);
        ++i;
      }
    }
  }
}

}  // namespace
}  // namespace kit::quic
