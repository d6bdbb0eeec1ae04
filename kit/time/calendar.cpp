/*
 * Turns nanosecond time points into calendar fields and fixed text layouts. The formatting
 * functions all go through ToCivil, which splits off the nanoseconds, adds the zone's offset and
 * converts the resulting day number to a date. Divisions that may see negative values round down,
 * so times before 1970 get valid fields.
 */
#include "kit/time/calendar.h"

#include <fmt/format.h>

#include <ctime>

namespace kit::time {
namespace {

// C++ division truncates toward zero, so the quotient is lowered by one when the signs differ and
// a remainder is left: -1 / 86400 gives -1 instead of 0. The divisor must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  // Moves day 0 to 1 March of year 0. With years starting in March the leap day comes last, so
  // month lengths follow a fixed pattern. Day 0 of 1970 becomes 719468: era 4, year 369 of the
  // era, day 306, which is 1 January 1970.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end the March-based year, so they belong to the next calendar year.
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// The offset is looked up for this very instant, as it can change with daylight saving. A failed
// conversion counts as offset 0.
int LocalOffset(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string OffsetText(int offset, bool colon) {
  const char sign = offset < 0 ? '-' : '+';
  // Dividing the magnitude keeps the minus sign out of the fields: -19800 gives 5 hours and 30
  // minutes, "-0530".
  const int a = offset < 0 ? -offset : offset;
  return colon ? fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60)
               : fmt::format("{}{:02}{:02}", sign, a / 3600, a / 60 % 60);
}

}  // namespace

TimePoint FromUnixSeconds(int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

TimePoint FromUnixNanos(int64_t nanos) { return TimePoint(std::chrono::nanoseconds(nanos)); }

int64_t UnixNanos(TimePoint t) { return t.time_since_epoch().count(); }

int64_t UnixSeconds(TimePoint t) { return FloorDiv(UnixNanos(t), 1'000'000'000); }

Civil ToCivil(TimePoint t, Zone zone) {
  Civil c;
  const int64_t secs = UnixSeconds(t);
  // Not negative, because the seconds were rounded down: -1 ns is second -1 plus 999999999 ns.
  c.nanos = UnixNanos(t) - secs * 1'000'000'000;
  c.offset_seconds = zone == Zone::kLocal ? LocalOffset(secs) : 0;
  const int64_t local = secs + c.offset_seconds;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::string FormatDayMonthYear(TimePoint t, Zone zone) {
  const Civil c = ToCivil(t, zone);
  return fmt::format("{:02}.{:02}.{:04}", c.day, c.month, c.year);
}

std::string FormatSlashDateTime(TimePoint t, Zone zone) {
  const Civil c = ToCivil(t, zone);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string FormatOffsetDateTime(TimePoint t, Zone zone) {
  const Civil c = ToCivil(t, zone);
  return fmt::format("{} {:04}-{:02}-{:02} {:02}:{:02}:{:02}", OffsetText(c.offset_seconds, false),
                     c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string FormatRfc3339(TimePoint t, Zone zone, bool nanos) {
  const Civil c = ToCivil(t, zone);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // The zero check is also what stops the loop below, which needs a digit other than 0 to end on.
  if (nanos && c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += c.offset_seconds == 0 ? "Z" : OffsetText(c.offset_seconds, true);
  return out;
}

}  // namespace kit::time
