/*
 * Checks UTF-8 decoding and the text functions built on it, mostly through tables of inputs and
 * expected results. Malformed input appears in several tables, because the count, the replacement
 * and the comparison must agree that one bad byte is one U+FFFD. Many inputs are written as byte
 * escapes to fix the exact encoding. The last test changes the process environment, while the
 * others depend on their arguments alone.
 */
#include "kit/text/text.h"

#include <gtest/gtest.h>

#include "kit/text/utf8.h"

namespace kit::text {
namespace {

// The count, the validity and the sanitized text are checked on the same input, so the three
// functions cannot drift apart. A malformed sequence is not treated as a unit: the three bytes of
// an encoded surrogate give three replacements.
TEST(Utf8, CountsEachInvalidByteAsOne) {
  struct Case {
    std::string in;
    size_t runes;
    bool valid;
    std::string sanitized;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", 0, true, ""},
      {"abc", 3, true, "abc"},
      {"Привет", 6, true, "Привет"},
      {"\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA", 2, true, "\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA"},  // flag
      {"a\xFFz", 3, false, "a" + fffd + "z"},
      {"\xC0\x80", 2, false, fffd + fffd},                        // overlong NUL
      {"\xED\xA0\x80", 3, false, fffd + fffd + fffd},             // surrogate
      {"\xE2\x82", 2, false, fffd + fffd},                        // truncated
      {"\xF4\x90\x80\x80", 4, false, fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80x", 2, false, fffd + "x"},                            // stray continuation
      {fffd, 1, true, fffd},
  };
  // The input is printed with a failure to show which row it came from.
  for (const auto& c : cases) {
    EXPECT_EQ(CountRunes(c.in), c.runes) << c.in;
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << c.in;
    EXPECT_EQ(Sanitize(c.in), c.sanitized) << c.in;
  }
}

TEST(Utf8, ClipsByCodePoints) {
  EXPECT_EQ(ClipRunes("Привет, мир", 6), "Привет");
  EXPECT_EQ(ClipRunes("abc", 3), "abc");
  EXPECT_EQ(ClipRunes("abc", 10), "abc");
  EXPECT_EQ(ClipRunes("abc", 0), "");
  // The first two code points end after byte 2. The text is really cut there, so the kept 0xFF is
  // replaced.
  EXPECT_EQ(ClipRunes("a\xFF\xFFz", 2), "a\xEF\xBF\xBD");
  EXPECT_EQ(ClipRunes("a\xFFz", 5), "a\xFFz");  // not cut: unchanged
  // Two letters of two bytes each give 4: the result is a byte offset, not a count of code points.
  EXPECT_EQ(RunePrefixLength("äöü", 2), 4u);
}

// The first four values cover the encoded lengths of one to four bytes. The last two cannot be
// encoded, a surrogate and the first value past U+10FFFF, and give the bytes of U+FFFD.
TEST(Utf8, EncodesRunes) {
  EXPECT_EQ(EncodeRune(U'A'), "A");
  EXPECT_EQ(EncodeRune(0xB5), "\xC2\xB5");
  EXPECT_EQ(EncodeRune(0x20AC), "\xE2\x82\xAC");
  EXPECT_EQ(EncodeRune(0x1F600), "\xF0\x9F\x98\x80");
  EXPECT_EQ(EncodeRune(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(EncodeRune(0x110000), "\xEF\xBF\xBD");
}

TEST(Text, TrimsExactlyTheWhiteSpaceSet) {
  const char32_t spaces[] = {'\t',   '\n',   '\v',   '\f',   '\r',   ' ',    0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t r : spaces) {
    const std::string s = EncodeRune(r);
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
    // One copy in front and two behind show that trimming repeats, while the space between x and y
    // must survive.
    EXPECT_EQ(TrimSpace(s + "x y" + s + s), "x y") << std::hex << static_cast<uint32_t>(r);
  }
  // Near misses: U+200B comes right after the last space of the U+2000 range, and U+FEFF is a
  // zero-width character outside the set.
  const char32_t not_spaces[] = {0x200B, 0xFEFF, 0x1C, 0x180E, 0x00, 'a'};
  for (char32_t r : not_spaces) {
    const std::string s = EncodeRune(r);
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
    EXPECT_EQ(TrimSpace(s + "x" + s), s + "x" + s);
  }
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");  // invalid bytes are not space
  EXPECT_EQ(TrimLeftSpace("  a "), "a ");
  EXPECT_EQ(TrimRightSpace("  a "), "  a");
  // A trailing U+00A0 whose lead byte is preceded by a stray continuation byte.
  EXPECT_EQ(TrimRightSpace("x\x80\xC2\xA0"), "x\x80");
}

// Both directions are listed because simple mappings do not always reverse: the long s uppers to
// S, yet S lowers to the ordinary s.
TEST(Text, CaseMappingIsSimpleUnicode) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"Hello", "hello", "HELLO"},
      {"ПрИвЕт", "привет", "ПРИВЕТ"},
      {"ǅ", "ǆ", "Ǆ"},                        // title case letter
      {"ß", "ß", "ß"},                        // no simple upper mapping
      {"İ", "i", "İ"},                        // U+0130 simple lower is "i"
      {"\xE2\x84\xAA", "k", "\xE2\x84\xAA"},  // Kelvin sign lowers to k
      {"ſ", "ſ", "S"},                        // long s
      {"µ", "µ", "Μ"},                        // micro sign uppers to Greek capital mu
      {"a\xFF", "a\xEF\xBF\xBD", "A\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(Text, EqualFoldUsesSimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Host", "host", true},
      {"HOST", "host", true},
      {"\xE2\x84\xAA", "k", true},  // Kelvin sign
      {"\xE2\x84\xAA", "K", true},
      {"ſ", "s", true},  // long s
      {"ſ", "S", true},
      {"ΣΑΣ", "σας", true},  // final sigma folds to sigma
      {"ẞ", "ß", true},      // capital sharp s folds to sharp s
      {"ß", "ss", false},    // full folding is not used
      {"Straße", "STRASSE", false},
      {"ab", "abc", false},
      {"", "", true},
      {"\xFF", "\xFE", true},  // both invalid: U+FFFD each
      {"привет", "ПРИВЕТ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Swapping the arguments must not change the result, even where the two sides differ in byte
    // length.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

// Non-ASCII letters pass through unchanged and match only byte for byte, so the two cases of Ä are
// different here, unlike in EqualFold.
TEST(Text, AsciiVariantsTouchOnlyAsciiLetters) {
  EXPECT_EQ(ToLowerAscii("Server_PORT-Ä"), "server_port-Ä");
  EXPECT_EQ(ToUpperAscii("server_port-ä"), "SERVER_PORT-ä");
  EXPECT_TRUE(EqualFoldAscii("Server_Port", "server_port"));
  EXPECT_FALSE(EqualFoldAscii("\xE2\x84\xAA", "k"));  // Kelvin sign is not ASCII
  EXPECT_FALSE(EqualFoldAscii("Ä", "ä"));
  EXPECT_FALSE(EqualFoldAscii("a", "ab"));
}

// White space and printability are separate questions: U+00A0, U+2028 and U+3000 are spaces for
// IsSpace but not printable, and the ASCII space is both.
TEST(Text, PrintableClassification) {
  const char32_t printable[] = {' ',
                                'a',
                                '~',
                                0xE9,
                                0x44F,
                                0x301 /* mark */,
                                0x20AC /* Sc */,
                                0x1F600,
                                0x4E00 /* CJK range */,
                                0xFFFD,
                                0xAC00 /* Hangul */};
  for (char32_t r : printable) EXPECT_TRUE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  const char32_t other[] = {0x00,          0x1F,     0x7F,   0x85,   0xA0,
                            0xAD /* Cf */, 0x200B,   0x2028, 0xFEFF, 0xE000 /* private use */,
                            0xD800,        0x10FFFF, 0x3000};
  for (char32_t r : other) EXPECT_FALSE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
}

TEST(Text, PaddingCountsCodePoints) {
  EXPECT_EQ(PadRight("abc", 6), "abc   ");
  // Six letters in twelve bytes: a width counted in bytes would add no padding at all.
  EXPECT_EQ(PadRight("Москва", 8), "Москва  ");
  EXPECT_EQ(PadRight("🇷🇺 RU", 7), "🇷🇺 RU  ");  // five code points
  EXPECT_EQ(PadRight("abcdef", 3), "abcdef");
  EXPECT_EQ(PadLeft("Москва", 8), "  Москва");
  EXPECT_EQ(ZeroPad(42, 4), "0042");
  EXPECT_EQ(ZeroPad(12345, 4), "12345");
  EXPECT_EQ(ZeroPad(-5, 4), "-005");
  EXPECT_EQ(ZeroPad(0, 4), "0000");
  // The magnitude of INT64_MIN does not fit in int64_t, so this row fails if the number is negated
  // as a signed value.
  EXPECT_EQ(ZeroPad(INT64_MIN, 4), "-9223372036854775808");
}

}  // namespace
TEST(TextTest, ExpandEnv) {
  setenv("QV_HOSTS_DIR", "/etc", 1);
  // Clears a value inherited from the environment, which would otherwise change the third
  // expectation.
  unsetenv("QV_HOSTS_UNSET");
  EXPECT_EQ(ExpandEnv("$QV_HOSTS_DIR/hosts"), "/etc/hosts");
  // The braces end the name before the x. Without them the x would count as part of the variable's
  // name.
  EXPECT_EQ(ExpandEnv("${QV_HOSTS_DIR}x/hosts"), "/etcx/hosts");
  EXPECT_EQ(ExpandEnv("/a/$QV_HOSTS_UNSET/b"), "/a//b");
  EXPECT_EQ(ExpandEnv("/plain/$"), "/plain/$");
}

}  // namespace kit::text
