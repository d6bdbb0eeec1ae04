/*
 * Table-driven checks of the two escaping functions against exact expected texts. Rows pair raw
 * input bytes with the output, and a mismatch prints the input of its row. The Quote rows expect
 * surrounding quotes and escaped backslashes, while the EscapeControls rows expect both characters
 * untouched.
 */
#include "kit/text/quote.h"

#include <gtest/gtest.h>

namespace kit::text {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in, out;
  };
  // The control row passes a length of 4, because a std::string built from the bare literal would
  // end at its leading zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"Привет, мир", "\"Привет, мир\""},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"a\xFFz", R"("a\xffz")"},
      {"\xC0\x80", R"("\xc0\x80")"},
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space is not printable
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero-width space
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte order mark
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"😀", "\"😀\""},
      {"QRVN-V9", R"("QRVN-V9")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

// Expected texts are raw literals, so \r\n there means four visible characters, not a line break.
TEST(EscapeControls, KeepsTextAndEscapesWhatCouldForgeALine) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {R"(dial "a\b": refused)", R"(dial "a\b": refused)"},  // quotes and backslashes kept
      {"Привет 😀", "Привет 😀"},
      {"evil.com\r\n2024/01/01 ERROR forged", R"(evil.com\r\n2024/01/01 ERROR forged)"},
      {std::string("a\x00z", 3), R"(a\x00z)"},
      {"\x1b[31mred", R"(\x1b[31mred)"},
      {"a\xFFz", R"(a\xffz)"},
      {"\xE2\x80\xAE"
       "rtl",
       R"(\u202ertl)"},  // a right-to-left override hides text
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kit::text
