/*
 * Pins the frame code to exact bytes. Headers are encoded, compared as hex and decoded again; long
 * data is walked frame by frame and joined back together; settings are checked in each direction
 * on their own.
 */
#include "pelorix/protocol/anytls/frame.h"

#include <gtest/gtest.h>

namespace pelorix::protocol::anytls {
namespace {

// Iterates as unsigned char, because a negative char would shift to a negative index into kHex.
std::string Hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Big-endian order shows in the multi-byte cases: length 300 is 0x012c and has to appear as "012c"
// at the end. Decoding the same bytes must return the original header.
TEST(Frame, HeadersOnTheWire) {
  struct Case {
    FrameHeader header;
    std::string hex;
  };
  const Case cases[] = {
      {{kCmdWaste, 0, 0}, "00000000000000"},
      {{kCmdSYN, 1, 0}, "01000000010000"},
      {{kCmdPSH, 0x01020304, 0x0506}, "02010203040506"},
      {{kCmdFIN, 0xffffffff, 0xffff}, "03ffffffffffff"},
      {{kCmdSettings, 0, 12}, "0400000000000c"},
      {{kCmdAlert, 0, 1}, "05000000000001"},
      {{kCmdUpdatePaddingScheme, 0, 300}, "0600000000012c"},
      {{kCmdSYNACK, 7, 0}, "07000000070000"},
      {{kCmdHeartRequest, 0, 0}, "08000000000000"},
      {{kCmdHeartResponse, 0, 0}, "09000000000000"},
      {{kCmdServerSettings, 0, 3}, "0a000000000003"},
  };
  for (const auto& c : cases) {
    uint8_t out[kHeaderSize];
    EncodeHeader(c.header, out);
    EXPECT_EQ(Hex(std::string_view(reinterpret_cast<char*>(out), kHeaderSize)), c.hex);
    EXPECT_EQ(DecodeHeader(out), c.header) << c.hex;
  }
}

// Sizes sit on both sides of the 65535 limit. 140000 needs two full frames, 131070 bytes, and a
// third with the remaining 8930. Size 0 still expects one frame.
TEST(Frame, LongDataSpreadsOverFrames) {
  struct Case {
    size_t size;
    std::vector<size_t> frames;  // data lengths
  };
  const Case cases[] = {
      {0, {0}}, {1, {1}}, {65535, {65535}}, {65536, {65535, 1}}, {140000, {65535, 65535, 8930}},
  };
  for (const auto& c : cases) {
    std::string data(c.size, '\0');
    // Neighbouring bytes differ and the pattern repeats every 256 bytes. As 65535 is not a
    // multiple of 256, swapped full frames would not compare equal.
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>(i * 31);
    std::string out;
    AppendFrame(out, kCmdPSH, 9, data);
    std::string joined;
    size_t at = 0;
    for (size_t len : c.frames) {
      // Stops the test before DecodeHeader could read past the end of a short output.
      ASSERT_LE(at + kHeaderSize, out.size()) << c.size;
      const FrameHeader h = DecodeHeader(reinterpret_cast<const uint8_t*>(out.data() + at));
      EXPECT_EQ(h, (FrameHeader{kCmdPSH, 9, static_cast<uint16_t>(len)})) << c.size;
      joined += out.substr(at + kHeaderSize, len);
      at += kHeaderSize + len;
    }
    // Catches surplus frames after the expected ones.
    EXPECT_EQ(at, out.size()) << c.size;
    EXPECT_TRUE(joined == data) << c.size;
  }
}

// Encoding keeps the caller's order, here "v" before "client", while parsing fills a sorted map.
// The parse cases cover a repeated key, a trailing newline, a line without "=", an empty key and
// an empty value.
TEST(Frame, Settings) {
  EXPECT_EQ(EncodeSettings({{"v", "2"}, {"client", "x/1"}, {"padding-md5", "ab"}}),
            "v=2\nclient=x/1\npadding-md5=ab");
  EXPECT_EQ(EncodeSettings({}), "");
  struct Case {
    std::string text;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"v=2", {{"v", "2"}}},
      {"v=1\nv=2\n", {{"v", "2"}}},
      {"a=b=c\nnoequals\n=empty", {{"a", "b=c"}, {"", "empty"}}},
      {"padding-md5=\nclient=anytls/0", {{"padding-md5", ""}, {"client", "anytls/0"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSettings(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace pelorix::protocol::anytls
