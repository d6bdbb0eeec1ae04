#include "kit/netstack/byte_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kit::netstack {
namespace {

std::vector<uint8_t> RingBytes(size_t n, uint8_t from) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

std::vector<uint8_t> RingRead(const ByteRing& r, size_t off, size_t n) {
  auto [a, b] = r.Read(off, n);
  std::vector<uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The ring against a plain vector through appends and consumes that wrap, grow while wrapped,
// empty and start again: every read of every range gives the same bytes.
TEST(ByteRing, KeepsTheBytesInOrderAcrossWrapsAndGrowth) {
  ByteRing r;
  std::vector<uint8_t> model;
  uint8_t next = 0;
  const struct {
    size_t append, consume;
  } steps[] = {{1000, 0},  {1500, 900}, {1800, 0},  {100, 2000},  // wraps within 2048
               {5000, 0},  {3000, 4000}, {0, 10000},               // grows while wrapped, empties
               {300, 0},   {70000, 70000}, {2000, 0}};
  for (const auto& s : steps) {
    auto add = RingBytes(s.append, next);
    next = static_cast<uint8_t>(next + s.append);
    r.Append(add);
    model.insert(model.end(), add.begin(), add.end());
    const size_t c = std::min(s.consume, model.size());
    r.Consume(s.consume);
    model.erase(model.begin(), model.begin() + static_cast<ptrdiff_t>(c));
    ASSERT_EQ(r.size(), model.size());
    for (size_t off : {size_t{0}, model.size() / 3, model.size() / 2}) {
      const size_t n = model.size() - off;
      EXPECT_EQ(RingRead(r, off, n),
                std::vector<uint8_t>(model.begin() + static_cast<ptrdiff_t>(off), model.end()));
      std::vector<uint8_t> copied(n);
      r.CopyOut(off, n, copied.data());
      EXPECT_EQ(copied, RingRead(r, off, n));
    }
  }
}

// An emptied ring holds no memory, and comes back at the size it had reached.
TEST(ByteRing, GivesItsMemoryBackWhenEmptied) {
  ByteRing r;
  r.Append(RingBytes(100000, 0));
  EXPECT_EQ(r.Capacity(), 131072u);
  r.Consume(100000);
  EXPECT_EQ(r.Capacity(), 0u);
  EXPECT_TRUE(r.empty());
  r.Append(RingBytes(10, 0));
  EXPECT_EQ(r.Capacity(), 131072u);
  r.Consume(5);
  EXPECT_EQ(RingRead(r, 0, 5), RingBytes(5, 5));
}

}  // namespace
}  // namespace kit::netstack
