// Log levels of the platform: a smaller number is more severe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace pelorix::log {

using Level = uint8_t;

inline constexpr Level kLevelPanic = 0;
inline constexpr Level kLevelFatal = 1;
inline constexpr Level kLevelError = 2;
inline constexpr Level kLevelWarn = 3;
inline constexpr Level kLevelInfo = 4;
inline constexpr Level kLevelDebug = 5;
inline constexpr Level kLevelTrace = 6;

// "panic" ... "trace"; "unknown" for any other value.
std::string_view FormatLevel(Level level);

// Exact, case-sensitive; "warning" is accepted for warn. Fails with
// "unknown log level: <text>".
kit::Result<Level> ParseLevel(std::string_view text);

}  // namespace pelorix::log
