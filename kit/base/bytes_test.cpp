/*
 * Checks the integer helpers, ByteReader and SecureBuffer on small inputs whose bytes can be
 * worked out by hand. The reader test runs a table: a row's reads are applied in turn to one
 * reader, so a failure in one read is seen by the next. The buffer test takes the same content
 * through growth, move, clone and shrinking.
 */
#include "kit/base/bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <vector>

namespace kit {
namespace {

TEST(Bytes, EndianRoundTrips) {
  uint8_t b[8] = {};
  PutU16BE(b, 0x1234);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(GetU16BE(b), 0x1234);
  PutU24BE(b, 0xABCDEF);
  EXPECT_EQ(b[0], 0xAB);
  EXPECT_EQ(b[2], 0xEF);
  EXPECT_EQ(GetU24BE(b), 0xABCDEFu);
  PutU32LE(b, 0x01020304);
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(GetU32LE(b), 0x01020304u);
  // The bytes are still 04 03 02 01 from the little-endian store, so reading them the other way
  // round gives 0x04030201.
  EXPECT_EQ(GetU32BE(b), 0x04030201u);
  PutU64BE(b, 0x0102030405060708ULL);
  EXPECT_EQ(b[7], 0x08);
  EXPECT_EQ(GetU64BE(b), 0x0102030405060708ULL);
  EXPECT_EQ(GetU64LE(b), 0x0807060504030201ULL);
  std::byte sb[3];
  PutU24LE(sb, 0x112233);
  EXPECT_EQ(sb[0], std::byte{0x33});
  EXPECT_EQ(GetU24LE(sb), 0x112233u);
  std::vector<uint8_t> out;
  AppendU16BE(out, 0xBEEF);
  AppendU32BE(out, 1);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xBE, 0xEF, 0, 0, 0, 1}));
}

// Each case reads fields in turn from its input: what the reads gave, and whether the reader is
// still good after them. A short field fails the reader and everything after it reads as zero.
TEST(Bytes, ReaderReadsWholeFieldsOnly) {
  using Read = std::function<uint64_t(ByteReader&)>;
  const Read u8 = [](ByteReader& r) { return r.U8(); };
  const Read u16 = [](ByteReader& r) { return r.U16(); };
  const Read u24 = [](ByteReader& r) { return r.U24(); };
  const Read u32 = [](ByteReader& r) { return r.U32(); };
  const Read u64 = [](ByteReader& r) { return r.U64(); };
  // A length-prefixed field: its first byte, or 0xff when empty.
  const auto vec = [](size_t len_bytes) -> Read {
    return [len_bytes](ByteReader& r) -> uint64_t {
      auto v = r.Vec(len_bytes);
      return v.empty() ? 0xff : v[0];
    };
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::vector<Read> reads;
    std::vector<uint64_t> got;
    bool ok;
    size_t left;
  };
  // In "field of its length" the prefix 0, 2 makes vec take 7, 8 and return 7, and u8 then gets 9.
  // In "largest length" 0xffffffff is compared with the one byte left, not added to the position.
  // In "short length" the prefix read fails and gives zero, and the reader stays failed although
  // zero bytes are then asked for.
  const std::vector<Case> cases = {
      {"every width",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {u8, u16, u24, u32},
       {1, 0x0203, 0x040506, 0x0708090a},
       true,
       0},
      {"eight bytes", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {u64}, {0x0102030405060708}, true, 1},
      {"nothing to read", {}, {u8, u8}, {0, 0}, false, 0},
      {"short integer", {1, 2, 3}, {u32, u8}, {0, 0}, false, 0},
      {"short after whole", {1, 2, 3}, {u16, u16, u8}, {0x0102, 0, 0}, false, 0},
      {"field of its length", {0, 2, 7, 8, 9}, {vec(2), u8}, {7, 9}, true, 0},
      {"empty field", {0, 9}, {vec(1), u8}, {0xff, 9}, true, 0},
      {"length past the end", {0, 3, 7, 8}, {vec(2), u8}, {0xff, 0}, false, 0},
      {"largest length", {0xff, 0xff, 0xff, 0xff, 1}, {vec(4)}, {0xff}, false, 0},
      {"short length", {0}, {vec(2)}, {0xff}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r{std::span<const uint8_t>(c.in)};
    std::vector<uint64_t> got;
    for (const auto& read : c.reads) got.push_back(read(r));
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.Left(), c.left);
    EXPECT_EQ(r.Empty(), c.left == 0);
    if (c.ok) {
      EXPECT_EQ(r.Pos(), c.in.size() - c.left);
    }
  }
}

TEST(Bytes, ReaderFailsOnAWrongField) {
  const std::string_view in("\x01\x02\x03", 3);
  ByteReader r(in);
  EXPECT_EQ(r.U8(), 1);
  EXPECT_EQ(r.Pos(), 1u);
  EXPECT_EQ(r.Rest().size(), 2u);
  r.Fail();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.U8(), 0);
  // Zero bytes would fit at the end of a good reader too, so the empty view alone doesn't show the
  // failure; ok() does.
  EXPECT_TRUE(r.Take(0).empty());
  EXPECT_FALSE(r.ok());
}

TEST(Bytes, SecureBufferKeepsContentAcrossGrowthAndMoves) {
  SecureBuffer a(4);
  for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(i + 1);
  // Growing past the capacity copies the four bytes into a new zero-filled block, so the tail
  // reads as 0.
  a.Resize(1000);
  EXPECT_EQ(a[3], 4);
  EXPECT_EQ(a[999], 0);
  SecureBuffer b = std::move(a);
  EXPECT_EQ(b.size(), 1000u);
  SecureBuffer c = b.Clone();
  b.Clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c[0], 1);
  // Shrinking stays in the same block: bytes 2 to 999 are wiped before the size drops.
  c.Resize(2);
  EXPECT_EQ(c.size(), 2u);
}

}  // namespace
}  // namespace kit
