/*
 * Pins down which texts parse, how failures are classed and how doubles print. The parse tables
 * run through ExpectOutcome, which compares the value on success and otherwise asks only whether
 * the error wraps ErrSyntax or ErrRange; exact messages and the payload have a test of their own.
 * Parsed NaN and negative zero are checked apart from the tables, because == cannot judge them.
 */
#include "kit/text/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kit::text {
namespace {

enum Outcome { kOk, kSyntax, kRange };

// Callers spell out T, since a plain 0 would deduce int and clash with the Result's type. The
// ASSERTs return from this helper alone, so a failed row does not stop the caller's loop. value is
// ignored for kSyntax and kRange.
template <class T>
void ExpectOutcome(const Result<T>& r, Outcome want, T value, std::string_view in) {
  switch (want) {
    case kOk:
      ASSERT_TRUE(r.has_value()) << in << ": " << r.error().Message();
      EXPECT_EQ(*r, value) << in;
      break;
    case kSyntax:
      ASSERT_FALSE(r.has_value()) << in;
      EXPECT_TRUE(Is(r.error(), ErrSyntax)) << in << ": " << r.error().Message();
      break;
    case kRange:
      ASSERT_FALSE(r.has_value()) << in;
      EXPECT_TRUE(Is(r.error(), ErrRange)) << in << ": " << r.error().Message();
      break;
  }
}

TEST(Number, ParseIntDecimalIsStrict) {
  struct Case {
    std::string in;
    Outcome outcome;
    int64_t value;
  };
  // "9223372036854775808" still fits 64 unsigned bits and is refused by the signed cutoff, whereas
  // the long row of nines already overflows in ParseUnsigned; both must be kRange. "007" is 7
  // because base 10 is fixed.
  const Case cases[] = {
      {"0", kOk, 0},
      {"443", kOk, 443},
      {"+443", kOk, 443},
      {"-443", kOk, -443},
      {"007", kOk, 7},
      {"9223372036854775807", kOk, INT64_MAX},
      {"-9223372036854775808", kOk, INT64_MIN},
      {"9223372036854775808", kRange, 0},
      {"-9223372036854775809", kRange, 0},
      {"99999999999999999999999", kRange, 0},
      {"", kSyntax, 0},
      {"+", kSyntax, 0},
      {"-", kSyntax, 0},
      {"44x", kSyntax, 0},
      {" 1", kSyntax, 0},
      {"1 ", kSyntax, 0},
      {"1_000", kSyntax, 0},
      {"0x10", kSyntax, 0},
      {"1.0", kSyntax, 0},
      {"--1", kSyntax, 0},
      {"١", kSyntax, 0},  // Arabic-Indic digit
  };
  for (const auto& c : cases) ExpectOutcome<int64_t>(ParseInt(c.in), c.outcome, c.value, c.in);
}

TEST(Number, ErrorsNameTheInputAndCarryThePayload) {
  auto r = ParseInt("44x");
  ASSERT_FALSE(r);
  // NumFail supplies the message up to the quoted input; the ending is the wrapped cause's text.
  EXPECT_EQ(r.error().Message(), R"(strconv.ParseInt: parsing "44x": invalid syntax)");
  const NumError* ne = As<NumError>(r.error());
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->input, "44x");
  EXPECT_FALSE(ne->range);

  // One above the 64-bit maximum. Before the last digit n is 1844674407370955161, over the limit
  // (max - 6) / 10 = 1844674407370955160.
  auto u = ParseUint("18446744073709551616");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  EXPECT_TRUE(As<NumError>(u.error())->range);

  auto f = ParseFloat("1e400");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
}

TEST(Number, ParseUintDecimal) {
  ExpectOutcome<uint64_t>(ParseUint("18446744073709551615"), kOk, UINT64_MAX, "max");
  // Even a plus is refused: ParseUint passes the text straight to ParseUnsigned, for which a sign
  // is no digit.
  ExpectOutcome<uint64_t>(ParseUint("+1"), kSyntax, 0, "+1");
  ExpectOutcome<uint64_t>(ParseUint("-1"), kSyntax, 0, "-1");
}

TEST(Number, PrefixedForms) {
  struct Case {
    std::string in;
    int bits;
    Outcome outcome;
    uint64_t value;
  };
  // With base 0, "017" is octal, 1 * 8 + 7 = 15, which makes "08" a syntax error. "0x100000000" is
  // 2^32, one past the 32-bit maximum.
  const Case cases[] = {
      {"0x2023", 32, kOk, 0x2023},
      {"0X2023", 32, kOk, 0x2023},
      {"8227", 32, kOk, 8227},
      {"0o17", 32, kOk, 15},
      {"0O17", 32, kOk, 15},
      {"017", 32, kOk, 15},
      {"0b101", 32, kOk, 5},
      {"0", 32, kOk, 0},
      {"1_000_000", 32, kOk, 1000000},
      {"0x_ff", 32, kOk, 255},
      {"0xff_ff", 32, kOk, 0xffff},
      {"0xFFFFFFFF", 32, kOk, 0xFFFFFFFF},
      {"0x100000000", 32, kRange, 0},
      {"4294967296", 32, kRange, 0},
      {"0xFFFFFFFFFFFFFFFF", 64, kOk, UINT64_MAX},
      {"08", 32, kSyntax, 0},
      {"0b102", 32, kSyntax, 0},
      {"0x", 32, kSyntax, 0},
      {"0x1g", 32, kSyntax, 0},
      {"_1", 32, kSyntax, 0},
      {"1_", 32, kSyntax, 0},
      {"1__0", 32, kSyntax, 0},
      {"-1", 32, kSyntax, 0},
      {"", 32, kSyntax, 0},
      {" 0x1", 32, kSyntax, 0},
  };
  for (const auto& c : cases) {
    ExpectOutcome<uint64_t>(ParseUintBase(c.in, 0, c.bits), c.outcome, c.value, c.in);
  }
  // Eight signed bits span -128 to 127, so the magnitude 0x80 passes with a minus and fails
  // without.
  ExpectOutcome<int64_t>(ParseIntBase("-0x80", 0, 8), kOk, -128, "-0x80");
  ExpectOutcome<int64_t>(ParseIntBase("0x80", 0, 8), kRange, 0, "0x80");
  ExpectOutcome<int64_t>(ParseIntBase("-1_0", 0), kOk, -10, "-1_0");
  ExpectOutcome<int64_t>(ParseIntBase("ff", 16), kOk, 255, "ff");
  // An explicit base turns underscores off, although "-1_0" passes with base 0.
  ExpectOutcome<int64_t>(ParseIntBase("1_0", 10), kSyntax, 0, "1_0 base 10");
}

TEST(Number, ParseFloatForms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string in;
    Outcome outcome;
    double value;
  };
  // "0x1.8p1" is 1.5 * 2 = 3. "1e99999" and "1e-99999" are beyond long double too, so they reach
  // the branch of ParseFloat that goes by the exponent's sign. "infx" matches no whole word and
  // then fails for want of a mantissa digit.
  const Case cases[] = {
      {"1", kOk, 1},
      {"1e1", kOk, 10},
      {"1E+1", kOk, 10},
      {".5", kOk, 0.5},
      {"5.", kOk, 5},
      {"-.5", kOk, -0.5},
      {"+2.5e-3", kOk, 0.0025},
      {"443.0", kOk, 443},
      {"Inf", kOk, inf},
      {"inf", kOk, inf},
      {"+INF", kOk, inf},
      {"-Infinity", kOk, -inf},
      {"iNfInItY", kOk, inf},
      {"0x1.8p1", kOk, 3},
      {"0X1P-2", kOk, 0.25},
      {"-0x10p0", kOk, -16},
      {"1e-400", kOk, 0},
      {"1.7976931348623157e308", kOk, std::numeric_limits<double>::max()},
      {"4.9e-324", kOk, std::numeric_limits<double>::denorm_min()},
      {"1e400", kRange, 0},
      {"-1e400", kRange, 0},
      {"1e99999", kRange, 0},
      {"1e-99999", kOk, 0},
      {"0x1p99999", kRange, 0},
      {"", kSyntax, 0},
      {".", kSyntax, 0},
      {"e1", kSyntax, 0},
      {"1e", kSyntax, 0},
      {"1e+", kSyntax, 0},
      {"0x1.8", kSyntax, 0},  // a hexadecimal float needs its "p" exponent
      {"0x", kSyntax, 0},
      {"infx", kSyntax, 0},
      {"Infin", kSyntax, 0},
      {"+NaN", kSyntax, 0},
      {" 1", kSyntax, 0},
      {"1,5", kSyntax, 0},
      {"1_000", kSyntax, 0},
  };
  for (const auto& c : cases) ExpectOutcome<double>(ParseFloat(c.in), c.outcome, c.value, c.in);
  // NaN differs from itself, so the EXPECT_EQ in ExpectOutcome would fail.
  for (const char* nan : {"NaN", "nan", "NAN"}) {
    auto r = ParseFloat(nan);
    ASSERT_TRUE(r) << nan;
    EXPECT_TRUE(std::isnan(*r)) << nan;
  }
  // -0.0 == 0.0 holds, so the sign bit has to be looked at.
  auto neg_zero = ParseFloat("-0");
  ASSERT_TRUE(neg_zero);
  EXPECT_TRUE(std::signbit(*neg_zero));
}

TEST(Number, FormatFloatIsShortestFixed) {
  struct Case {
    double in;
    std::string out;
  };
  // 0.1 + 0.2 is not the double nearest 0.3 and needs 17 digits to read back, while 0.1 needs one.
  const Case cases[] = {
      {0.5, "0.5"},
      {0.1, "0.1"},
      {443, "443"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.out) << c.out;
}

TEST(Number, FormatPlainSwitchesToExponentOutsideTheWindow) {
  struct Case {
    double in;
    std::string out;
  };
  // Rows sit on both edges: 999999 has exponent 5 and stays fixed, 1e6 has 6 and switches; 0.0001
  // has -4 and stays, 0.00001 has -5 and switches.
  const Case cases[] = {
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {999999, "999999"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {443, "443"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {-1e7, "-1e+07"},
      {0, "0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPlain(c.in), c.out) << c.out;
  EXPECT_EQ(kNilText, "<nil>");
}

TEST(Number, FormatNumberWritesIntegralDoublesAsIntegers) {
  EXPECT_EQ(FormatNumber(443.0), "443");
  // The path through int64 drops the sign of zero, which FormatPlain would keep.
  EXPECT_EQ(FormatNumber(-0.0), "0");
  EXPECT_EQ(FormatNumber(0.5), "0.5");
  EXPECT_EQ(FormatNumber(1e6), "1000000");
  EXPECT_EQ(FormatNumber(-9223372036854775808.0), "-9223372036854775808");
  EXPECT_EQ(FormatNumber(9223372036854775808.0), "9223372036854775808");  // beyond int64
  EXPECT_EQ(FormatNumber(1e21), "1000000000000000000000");
  EXPECT_EQ(ExactInt(443.0), 443);
  EXPECT_EQ(ExactInt(443.5), std::nullopt);
  // 2^63 is the first double past the range; FormatNumber still prints its digits above because
  // FormatFloat takes over.
  EXPECT_EQ(ExactInt(9223372036854775808.0), std::nullopt);
  EXPECT_EQ(ExactInt(std::nan("")), std::nullopt);
}

}  // namespace
}  // namespace kit::text
