/*
 * Pins the duration text format and the rounding helpers with tables of literal inputs and
 * expected results. Accepted texts are compared as nanosecond counts, rejected ones by their whole
 * error message. The formatting table is used twice, since each expected output is parsed again
 * and must give back the count it came from. Many rows sit at the int64 limits, where the negative
 * side reaches one nanosecond further than the positive side.
 */
#include "kit/time/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace kit::time {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Comparing raw counts makes a failure print plain integers, with the input text beside them.
TEST(Duration, ParsesEveryUnitAndForm) {
  struct Case {
    std::string in;
    Duration want;
  };
  // Two rows fix how a long fraction becomes nanoseconds. 0.3333333333333333333h is about
  // 1199999999999.9999999 ns and must give 1200000000000, while 0.830103483285477580700h is about
  // 2988372539827.72 ns and must give 2988372539827. Plain integer truncation would break the
  // first and rounding to nearest the second.
  const Case cases[] = {
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"5m", minutes(5)},
      {"300s", minutes(5)},
      {"1d", hours(24)},
      {"1.5d", hours(36)},
      {"1h30m", minutes(90)},
      {"1h2m3.5s", hours(1) + minutes(2) + milliseconds(3500)},
      {"-1.5h", -minutes(90)},
      {"+2s", seconds(2)},
      {"1ns", nanoseconds(1)},
      {"1us", microseconds(1)},
      {"1\xC2\xB5s", microseconds(1)},  // U+00B5
      {"1\xCE\xBCs", microseconds(1)},  // U+03BC
      {"2ms", milliseconds(2)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.000000001s", nanoseconds(1000000001)},
      {"1.0000000000000000000001s", seconds(1)},  // digits beyond precision ignored
      {"0.3333333333333333333h", nanoseconds(1200000000000)},
      {"1s1s", seconds(2)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9223372036854775.807us", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"9223372036.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036.854775808s", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // Stops at the first rejected row, because the next check reads a value that a failed result
    // does not have.
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

TEST(Duration, ErrorTexts) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Every row fixes which of the three messages wins. "00" is not the special "0", so it lacks a
  // unit. A sign is taken only at the start, so in "1h-2m" the unit runs up to the next digit and
  // reads "h-". 106752d is 9223372800 s, just past the limit of about 9223372036.85 s.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"1h-2m", R"(time: unknown unit "h-" in duration "1h-2m")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"106752d", R"(time: invalid duration "106752d")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"9223372036.854775808s", R"(time: invalid duration "9223372036.854775808s")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"1h10", R"(time: missing unit in duration "1h10")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"5mn", R"(time: unknown unit "mn" in duration "5mn")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"3w", R"(time: unknown unit "w" in duration "3w")"},
      {"1\"x", R"(time: unknown unit "\"x" in duration "1\"x")"},
      {"5мс", R"(time: unknown unit "\xd0\xbc\xd1\x81" in duration "5\xd0\xbc\xd1\x81")"},
      {"1\ns", R"(time: unknown unit "\x0as" in duration "1\x0as")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    // An accepted input has no error to read, so the test must stop here before the message is
    // compared.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.error) << c.in;
  }
}

TEST(Duration, Formats) {
  struct Case {
    Duration in;
    std::string out;
  };
  // The last row has no positive counterpart in int64, so a formatter that simply negates its
  // input would overflow on it.
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {microseconds(1), "1\xC2\xB5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(850), "850ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(2345), "2.345s"},
      {seconds(90), "1m30s"},
      {minutes(2), "2m0s"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {hours(72), "72h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {-minutes(90), "-1h30m0s"},
      {-milliseconds(1), "-1ms"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.out);
    // The output is parsed rather than the input text, so a unit or fraction that the formatter
    // writes and the parser refuses fails here.
    auto back = ParseDuration(c.out);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(back->count(), c.in.count()) << c.out;
  }
}

TEST(Duration, RoundsAndTruncates) {
  // 2345678901 ns is 2345.678901 ms, which goes up to 2346. The next two rows are exact halves and
  // move away from zero on both sides.
  EXPECT_EQ(RoundDuration(nanoseconds(2345678901), milliseconds(1)), milliseconds(2346));
  EXPECT_EQ(RoundDuration(microseconds(1500), milliseconds(1)), milliseconds(2));
  EXPECT_EQ(RoundDuration(-microseconds(1500), milliseconds(1)), -milliseconds(2));
  EXPECT_EQ(RoundDuration(microseconds(1499), milliseconds(1)), milliseconds(1));
  EXPECT_EQ(RoundDuration(seconds(7), Duration(0)), seconds(7));
  // The maximum is 2562047h47m16.85s, so the nearest hour would be 2562048h, which does not fit.
  // The result stays at the limit, and the minimum mirrors it.
  EXPECT_EQ(RoundDuration(nanoseconds(std::numeric_limits<int64_t>::max()), hours(1)),
            nanoseconds(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(RoundDuration(nanoseconds(std::numeric_limits<int64_t>::min()), hours(1)),
            nanoseconds(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(FormatDuration(RoundDuration(nanoseconds(849600000), milliseconds(1))), "850ms");
  EXPECT_EQ(TruncateDuration(microseconds(1999), milliseconds(1)), milliseconds(1));
  // A floor division would give -2 ms here; cutting toward zero gives -1 ms.
  EXPECT_EQ(TruncateDuration(-microseconds(1999), milliseconds(1)), -milliseconds(1));
}

}  // namespace
}  // namespace kit::time
