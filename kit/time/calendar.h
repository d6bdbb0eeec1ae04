// Calendar texts of points in time, in UTC or in the local time zone (the process's TZ).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kit::time {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

enum class Zone { kUtc, kLocal };

// Broken-down time in a zone.
struct Civil {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;       // 0..999999999
  int offset_seconds = 0;  // east of UTC
};

Civil ToCivil(TimePoint t, Zone zone);
TimePoint FromUnixSeconds(int64_t seconds);
TimePoint FromUnixNanos(int64_t nanos);
int64_t UnixSeconds(TimePoint t);  // rounded toward negative infinity
int64_t UnixNanos(TimePoint t);

// "31.01.2025"
std::string FormatDayMonthYear(TimePoint t, Zone zone = Zone::kLocal);
// "2025/01/31 09:05:07"
std::string FormatSlashDateTime(TimePoint t, Zone zone = Zone::kUtc);
// "+0300 2025-01-31 09:05:07": the UTC offset as a sign and four digits, then date and time.
std::string FormatOffsetDateTime(TimePoint t, Zone zone = Zone::kLocal);
// RFC 3339: "2025-01-31T09:05:07+03:00", "Z" for a zero offset. With `nanos` the fraction of
// the second up to nine digits, trailing zeros dropped ("…07.5Z"; none when it is zero).
std::string FormatRfc3339(TimePoint t, Zone zone = Zone::kLocal, bool nanos = false);

}  // namespace kit::time
