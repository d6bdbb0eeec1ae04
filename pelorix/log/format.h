// Rendering of one log line: level word, time, connection identifier, tag and message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pelorix/log/level.h"

namespace pelorix::log {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// The log identifier of one connection.
struct ID {
  uint32_t id = 0;
  TimePoint created_at;
};

// What a caller's context contributes to a log line: the connection identifier and an override
// level that can only make messages less severe. Cheap to copy; "child" contexts are copies.
struct Context {
  std::optional<ID> id;
  std::optional<Level> override_level;
};

// A child context carrying a random identifier created now.
Context ContextWithNewID(Context ctx);
Context ContextWithID(Context ctx, ID id);
std::optional<ID> IDFromContext(const Context& ctx);
Context ContextWithOverrideLevel(Context ctx, Level level);
// The override when it is numerically >= level, else level.
Level OverrideLevelFromContext(Level level, const Context& ctx);

// strftime layout of the full timestamp: "+0300 2025-01-31 09:05:07".
inline constexpr std::string_view kDefaultTimestampFormat = "%z %Y-%m-%d %H:%M:%S";

struct Formatter {
  TimePoint base_time;
  bool disable_colors = false;
  bool disable_timestamp = false;
  bool full_timestamp = false;
  std::string timestamp_format;
  bool disable_line_break = false;

  std::string Format(const Context& ctx, Level level, std::string_view tag,
                     std::string_view message, TimePoint now) const;
  // The line (line break always ensured) and the short form: the body without colours, level,
  // time or line break.
  std::pair<std::string, std::string> FormatWithSimple(const Context& ctx, Level level,
                                                       std::string_view tag,
                                                       std::string_view message,
                                                       TimePoint now) const;
};

// "45ms", "1.05s", "2m5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The 256-colour palette index used for a connection identifier (16..231).
int IDColor(uint32_t id);

}  // namespace pelorix::log
