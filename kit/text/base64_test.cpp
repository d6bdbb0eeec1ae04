/*
 * Checks the four base64 encodings and the hex codec against fixed texts, then round-trips
 * generated bytes. The decode tests are tables walked by one loop: a row's ok flag decides whether
 * its out field is compared with the decoded bytes or with the whole error message. Changing the
 * wording of an error, or the byte offset it reports, therefore breaks rows here.
 */
#include "kit/text/base64.h"

#include <gtest/gtest.h>

#include "kit/text/hex.h"

namespace kit::text {
namespace {

TEST(Base64, EncodesWithEachAlphabet) {
  // The first three bytes give the 6-bit values 62, 63, 62, 62, the two positions where the
  // alphabets differ. The literal is split because \xbe directly followed by "ab" would be read as
  // one longer hex escape.
  const std::string data =
      "\xfb\xff\xbe"
      "ab";
  EXPECT_EQ(base64::Std.Encode(data), "+/++YWI=");
  EXPECT_EQ(base64::Url.Encode(data), "-_--YWI=");
  EXPECT_EQ(base64::RawStd.Encode(data), "+/++YWI");
  EXPECT_EQ(base64::RawUrl.Encode(data), "-_--YWI");
  EXPECT_EQ(base64::Std.Encode(""), "");
  EXPECT_EQ(base64::Std.Encode("f"), "Zg==");
  EXPECT_EQ(base64::Std.Encode("fo"), "Zm8=");
  EXPECT_EQ(base64::Std.Encode("foo"), "Zm9v");
  EXPECT_EQ(base64::RawStd.Encode("f"), "Zg");
  EXPECT_EQ(base64::Std.EncodedLen(4), 8u);
  EXPECT_EQ(base64::RawStd.EncodedLen(4), 6u);
}

TEST(Base64, DecodeTable) {
  struct Case {
    const base64::Encoding* enc;
    std::string in;
    bool ok;
    std::string out;  // decoded bytes, or the error text
  };
  const auto* std_ = &base64::Std;
  const auto* url = &base64::Url;
  const auto* raw = &base64::RawStd;
  const auto* rawurl = &base64::RawUrl;
  // An incomplete last group is reported at its first character ("Zg" at 0, "Zm9vY" at 4), a
  // missing second "=" at the place it belongs, 3 for both "Zg=" and "Zg=x". "Zh==" still gives
  // "f": h is 33, binary 100001, and just its top two bits enter the byte.
  const Case cases[] = {
      {std_, "", true, ""},
      {std_, "Zm9vYmFy", true, "foobar"},
      {std_, "Zg==", true, "f"},
      {std_, "Zm8=", true, "fo"},
      {std_, "Zm9v\r\nYmFy\n", true, "foobar"},  // line breaks ignored
      {std_, "Z\ng=\r\n=", true, "f"},           // also inside the padding
      {std_, "Zh==", true, "f"},                 // unused bits not checked
      {std_, "Zm9=", true, "fo"},
      {std_, "Zg", false, "illegal base64 data at input byte 0"},   // padding missing
      {std_, "Zg=", false, "illegal base64 data at input byte 3"},  // half padding
      {std_, "Zg=x", false, "illegal base64 data at input byte 3"},
      {std_, "Z===", false, "illegal base64 data at input byte 1"},
      {std_, "=", false, "illegal base64 data at input byte 0"},
      {std_, "Zg==Zg==", false, "illegal base64 data at input byte 4"},  // data after padding
      {std_, "Zm9v Ym", false, "illegal base64 data at input byte 4"},   // blank
      {std_, "Zm9vY", false, "illegal base64 data at input byte 4"},     // lone character
      {std_, "-_8=", false, "illegal base64 data at input byte 0"},      // URL alphabet
      {url, "-_8=", true, "\xfb\xff"},
      {url, "+/8=", false, "illegal base64 data at input byte 0"},
      {raw, "Zg", true, "f"},
      {raw, "Zm8", true, "fo"},
      {raw, "Zh", true, "f"},
      {raw, "Zm9v\nYg", true, "foob"},
      {raw, "Zg==", false, "illegal base64 data at input byte 2"},  // unpadded refuses "="
      {raw, "Z", false, "illegal base64 data at input byte 0"},
      {rawurl, "-_8", true, "\xfb\xff"},
      {rawurl, "-_8=", false, "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto r = c.enc->Decode(c.in);
    if (c.ok) {
      // ASSERT leaves the test on a wrong outcome, so *r is read only when there is a value.
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.out) << c.in;
    }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  for (int n = 0; n < 70; ++n) {
    for (const auto* enc : {&base64::Std, &base64::Url, &base64::RawStd, &base64::RawUrl}) {
      auto back = enc->Decode(enc->Encode(data));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, data);
    }
    // Growing after the check covers lengths 0 to 69, and with them each remainder modulo 3. The
    // value wraps to one byte: n = 7 gives 270, stored as 14.
    data.push_back(static_cast<char>(n * 37 + 11));
  }
}

TEST(Hex, EncodeAndDecode) {
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(hex::Encode(std::string("\x00\xab\xff", 3)), "00abff");
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // A bad character wins over odd length: "g" reports the character, "a" and "abc" the length.
  const Case cases[] = {
      {"", true, ""},
      {"00abff", true, std::string("\x00\xab\xff", 3)},
      {"00ABFF", true, std::string("\x00\xab\xff", 3)},
      {"aBcD", true, "\xab\xcd"},
      {"abc", false, "encoding/hex: odd length hex string"},
      {"zz", false, "encoding/hex: invalid byte: U+007A 'z'"},
      {"a", false, "encoding/hex: odd length hex string"},
      {"g", false, "encoding/hex: invalid byte: U+0067 'g'"},
      {"0\n", false, "encoding/hex: invalid byte: U+000A"},
      {"0x10", false, "encoding/hex: invalid byte: U+0078 'x'"},
  };
  for (const auto& c : cases) {
    auto r = hex::Decode(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.out);
    }
  }
}

}  // namespace
}  // namespace kit::text
