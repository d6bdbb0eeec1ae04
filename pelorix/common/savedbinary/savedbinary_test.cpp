/*
 * Compares the saved records' bytes with literal arrays as well as reading them back, since a
 * round trip alone would still pass if writer and reader changed together. Damaged input must give
 * a failed status. Fields read before the failure are kept, which one case checks.
 */
#include "pelorix/common/savedbinary/savedbinary.h"

#include <gtest/gtest.h>

namespace pelorix::common::savedbinary {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SavedBinaryTest, Layout) {
  SavedBinary empty;
  empty.last_updated = Seconds(std::chrono::seconds(0));
  EXPECT_EQ(empty.MarshalBinary(), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The default time lies before 1970, so a negative count must survive the eight-byte field.
  SavedBinary never;
  SavedBinary read;
  ASSERT_TRUE(read.UnmarshalBinary(never.MarshalBinary()));
  EXPECT_EQ(read.last_updated, kZeroTime);

  SavedBinary full{std::string(128, 'x'), Seconds(std::chrono::seconds(1700000000)), "\"e1\""};
  Bytes wire = full.MarshalBinary();
  // 128 is the first length needing two uvarint bytes: its low seven bits are 0, plus the
  // continuation bit 0x80, then 128 >> 7 = 1.
  EXPECT_EQ(wire[1], 0x80);
  EXPECT_EQ(wire[2], 0x01);
  ASSERT_TRUE(read.UnmarshalBinary(wire));
  EXPECT_EQ(read.content, full.content);
  EXPECT_EQ(read.last_updated, full.last_updated);
  EXPECT_EQ(read.last_etag, full.last_etag);
}

TEST(SavedBinaryTest, RefusesOtherVersionsAndShortData) {
  SavedBinary r;
  auto st = r.UnmarshalBinary(Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), ErrUnknownVersion));
  // A length beyond the remaining data is an end-of-data error, without a large allocation.
  st = r.UnmarshalBinary(Bytes{1, 0xff, 0xff, 0xff, 0xff, 0x0f, 1});
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), kit::ErrEOF));
  // After the empty content only two of the eight time bytes remain.
  EXPECT_FALSE(r.UnmarshalBinary(Bytes{1, 0, 0, 0}));
}

TEST(FakeIPMetadataTest, Layout) {
  FakeIPMetadata m;
  m.inet4_range = *kit::url::ParsePrefix("198.18.0.0/15");
  m.inet4_current = *kit::url::ParseAddr("198.18.0.5");
  Bytes wire = m.MarshalBinary();
  // An IPv4 prefix is four address bytes plus the bit count, 0x0F for /15.
  Bytes expected = {0, 5, 0xC6, 0x12, 0, 0, 0x0F,  // inet4 range
                    0, 1, 0xFF,                    // unset inet6 range
                    0, 4, 198,  18,   0, 5,        // inet4 current
                    0, 0};                         // unset inet6 current
  EXPECT_EQ(wire, expected);
  FakeIPMetadata read;
  ASSERT_TRUE(read.UnmarshalBinary(wire));
  EXPECT_EQ(read.inet4_range, m.inet4_range);
  EXPECT_FALSE(read.inet6_range.IsValid());
  EXPECT_EQ(read.inet4_current, m.inet4_current);
  EXPECT_FALSE(read.inet6_current.IsValid());

  FakeIPMetadata cut;
  // The cut removes only the fourth entry's length, so the first three are already filled.
  auto st = cut.UnmarshalBinary(Bytes(wire.begin(), wire.end() - 2));
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), kit::ErrEOF));
  EXPECT_EQ(cut.inet4_current, m.inet4_current);
  EXPECT_FALSE(cut.UnmarshalBinary(Bytes{0, 3, 1, 2, 3}));
}

}  // namespace
}  // namespace pelorix::common::savedbinary
