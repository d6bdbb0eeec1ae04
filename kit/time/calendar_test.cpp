/*
 * Checks the calendar texts in UTC and under several local time zones. Local cases depend on the
 * process-wide TZ variable, so they set it through a scoped object that puts the old value back.
 * Most expectations share one fixed instant with half a second, which shows where the fraction is
 * dropped.
 */
#include "kit/time/calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kit::time {
namespace {

// Sets TZ for the life of the object and restores it afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied into a string, since the pointer from getenv may become invalid once setenv runs.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the changed TZ.
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, so that the destructor removes it rather than leaving an empty
  // value.
  std::optional<std::string> old_;
};

// 2025-01-31 06:05:07.5 UTC
const TimePoint kT = FromUnixNanos(1738303507'500000000);

TEST(Calendar, UtcTexts) {
  EXPECT_EQ(FormatSlashDateTime(kT, Zone::kUtc), "2025/01/31 06:05:07");
  EXPECT_EQ(FormatDayMonthYear(kT, Zone::kUtc), "31.01.2025");
  EXPECT_EQ(FormatOffsetDateTime(kT, Zone::kUtc), "+0000 2025-01-31 06:05:07");
  EXPECT_EQ(FormatRfc3339(kT, Zone::kUtc), "2025-01-31T06:05:07Z");
  EXPECT_EQ(FormatRfc3339(kT, Zone::kUtc, true), "2025-01-31T06:05:07.5Z");
  EXPECT_EQ(FormatRfc3339(FromUnixSeconds(0), Zone::kUtc, true), "1970-01-01T00:00:00Z");
  // One nanosecond before 1970 must borrow from the date, which fails if division truncates toward
  // zero.
  EXPECT_EQ(FormatRfc3339(FromUnixNanos(-1), Zone::kUtc, true), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(FormatSlashDateTime(FromUnixSeconds(951782400), Zone::kUtc),
            "2000/02/29 00:00:00");  // leap day
  EXPECT_EQ(UnixSeconds(FromUnixNanos(-1)), -1);
}

TEST(Calendar, LocalTextsFollowTheZone) {
  {
    // POSIX TZ strings count west of UTC as positive, so -3 means three hours ahead.
    ScopedTz tz("MSK-3");  // UTC+3, no daylight saving
    EXPECT_EQ(FormatOffsetDateTime(kT), "+0300 2025-01-31 09:05:07");
    EXPECT_EQ(FormatRfc3339(kT), "2025-01-31T09:05:07+03:00");
    EXPECT_EQ(FormatRfc3339(kT, Zone::kLocal, true), "2025-01-31T09:05:07.5+03:00");
    // 22:00 UTC on the 31st is already the next day at UTC+3.
    EXPECT_EQ(FormatDayMonthYear(FromUnixSeconds(1738360800)), "01.02.2025");
  }
  {
    ScopedTz tz("XYZ+5:30");  // UTC-5:30
    EXPECT_EQ(FormatOffsetDateTime(kT), "-0530 2025-01-31 00:35:07");
    EXPECT_EQ(FormatRfc3339(kT), "2025-01-31T00:35:07-05:30");
  }
  {
    ScopedTz tz("UTC0");
    // A local zone with offset zero is written as Z as well.
    EXPECT_EQ(FormatRfc3339(kT), "2025-01-31T06:05:07Z");
  }
}

}  // namespace
}  // namespace kit::time
