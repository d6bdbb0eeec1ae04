#include "kit/base/bytes.h"

#include <gtest/gtest.h>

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

TEST(Bytes, SecureBufferKeepsContentAcrossGrowthAndMoves) {
  SecureBuffer a(4);
  for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(i + 1);
  a.Resize(1000);
  EXPECT_EQ(a[3], 4);
  EXPECT_EQ(a[999], 0);
  SecureBuffer b = std::move(a);
  EXPECT_EQ(b.size(), 1000u);
  SecureBuffer c = b.Clone();
  b.Clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c[0], 1);
  c.Resize(2);
  EXPECT_EQ(c.size(), 2u);
}

}  // namespace
}  // namespace kit
