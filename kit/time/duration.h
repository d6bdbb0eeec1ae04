// Durations as signed 64-bit nanosecond counts, with the text form used in configurations and
// messages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace kit::time {

using Duration = std::chrono::nanoseconds;

// An optional "+" or "-", then one or more pairs of a decimal number (digits, optionally "."
// and more digits) and a unit: "ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s", "m", "h",
// "d" (24 hours). "0" alone is zero. Errors, the texts in double quotes with non-ASCII and
// control bytes written as \xNN:
//   time: invalid duration "x"          (empty, sign alone, bad number, overflow)
//   time: missing unit in duration "x"
//   time: unknown unit "u" in duration "x"
Result<Duration> ParseDuration(std::string_view s);

// "0s"; under one second in "ns", "µs" or "ms" with the fraction's trailing zeros dropped
// ("1.5ms"); otherwise hours, minutes and seconds ("1h2m3.5s", "2m0s", "72h0m0s"); negative
// values start with "-". Days are never written.
std::string FormatDuration(Duration d);

// `d` rounded to the nearest multiple of `m`, halves away from zero, saturating at the
// int64 limits; `m` <= 0 returns `d` unchanged.
Duration RoundDuration(Duration d, Duration m);
// `d` rounded toward zero to a multiple of `m`; `m` <= 0 returns `d` unchanged.
Duration TruncateDuration(Duration d, Duration m);

}  // namespace kit::time
