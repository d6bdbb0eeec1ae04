// Vision blocks: their layout, the padding lengths the flow asks for, and unpadding of a stream
// cut at any point.
#include "pelorix/common/vmess/vision.h"

#include <gtest/gtest.h>

namespace pelorix::common::vmess {
namespace {

std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s)); }

Bytes16 User() {
  Bytes16 u{};
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(0xa0 + i);
  return u;
}

TEST(Vision, BlockLayoutAndPaddingLengths) {
  const Bytes16 user = User();
  struct Case {
    size_t content;
    bool long_padding;
    size_t min_padding, max_padding;
  };
  // Long padding brings short content to 900..1399 bytes; otherwise up to 255 bytes of padding;
  // a block never passes 8192 bytes with its header.
  const Case cases[] = {{0, true, 900, 1399}, {100, true, 800, 1299}, {899, true, 1, 500},
                        {900, true, 0, 255},  {100, false, 0, 255},   {8171, false, 0, 0},
                        {8000, true, 0, 171}};
  for (const auto& c : cases) {
    for (int round = 0; round < 20; ++round) {
      const std::string content(c.content, 'c');
      std::string out;
      AppendVisionBlock(out, B(content), kVisionEnd, round == 0 ? &user : nullptr, c.long_padding);
      const size_t head = round == 0 ? 16 : 0;
      ASSERT_GE(out.size(), head + 5 + c.content);
      const auto* h = reinterpret_cast<const uint8_t*>(out.data()) + head;
      EXPECT_EQ(h[0], kVisionEnd);
      EXPECT_EQ(size_t(h[1] << 8 | h[2]), c.content);
      const size_t padding = h[3] << 8 | h[4];
      EXPECT_GE(padding, c.min_padding) << c.content;
      EXPECT_LE(padding, c.max_padding) << c.content;
      EXPECT_EQ(out.size(), head + 5 + c.content + padding);
      if (round == 0) {
        EXPECT_EQ(std::memcmp(out.data(), user.data(), 16), 0);
      }
    }
  }
}

TEST(Vision, UnpaddingSurvivesAnyCut) {
  const Bytes16 user = User();
  std::string wire;
  AppendVisionBlock(wire, B(std::string("hello ")), kVisionContinue, &user, true);
  AppendVisionBlock(wire, B(std::string("")), kVisionContinue, nullptr, false);
  AppendVisionBlock(wire, B(std::string("world")), kVisionDirect, nullptr, false);
  wire += "plain after";
  for (size_t cut = 1; cut <= 64; cut += 7) {
    VisionUnpadder unpad(user);
    std::string out;
    for (size_t at = 0; at < wire.size(); at += cut) {
      // The user id must arrive whole in the first read (21 bytes at least).
      const size_t n = at == 0 ? std::max<size_t>(cut, 21) : cut;
      unpad.Feed(B(wire.substr(at, n)), out);
      if (at == 0 && n > cut) at += n - cut;
    }
    EXPECT_EQ(out, "hello worldplain after") << cut;
    EXPECT_FALSE(unpad.WithinBlocks());
    EXPECT_EQ(unpad.Command(), kVisionDirect);
  }
}

TEST(Vision, BytesWithoutTheUserIdPassThrough) {
  VisionUnpadder unpad(User());
  std::string out;
  const std::string plain = "\x17\x03\x03 not a block at all, long enough";
  unpad.Feed(B(plain), out);
  EXPECT_EQ(out, plain);
  EXPECT_TRUE(unpad.WithinBlocks());  // no block has ended the padding
}

}  // namespace
}  // namespace pelorix::common::vmess
