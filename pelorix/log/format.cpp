/*
 * Lays out log lines and carries the per-connection identifier and level override in a Context.
 * The context functions take their argument by value and return the changed copy, leaving the
 * caller's untouched. Format joins level, time and body, and settles the final line break;
 * FormatWithSimple adds the bare body for subscribers.
 */
#include "pelorix/log/format.h"

#include <fmt/format.h>

#include <ctime>
#include <random>

namespace pelorix::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view LevelColor(Level level) {
  switch (level) {
    case kLevelPanic:
    case kLevelFatal:
    case kLevelError:
      return "\x1b[31m";
    case kLevelWarn:
      return "\x1b[33m";
    case kLevelInfo:
      return "\x1b[36m";
    case kLevelDebug:
    case kLevelTrace:
      return "\x1b[37m";
    // An empty view tells Format to leave the level uncoloured.
    default:
      return {};
  }
}

uint32_t RandomID() {
  // One generator per thread avoids a lock. Identifiers are random, so two may coincide.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// Builds the body: optional "[id elapsed] ", optional "tag: ", message.
std::string Body(const Context& ctx, std::string_view tag, std::string_view message, TimePoint now,
                 bool colors) {
  std::string body;
  if (auto id = IDFromContext(ctx)) {
    std::string elapsed = FormatDuration(now - id->created_at);
    if (colors) {
      body = fmt::format("[\x1b[38;5;{}m{}{} {}] ", IDColor(id->id), id->id, kReset, elapsed);
    } else {
      body = fmt::format("[{} {}] ", id->id, elapsed);
    }
  }
  if (!tag.empty()) {
    body.append(tag);
    body.append(": ");
  }
  body.append(message);
  return body;
}

std::string LocalTime(TimePoint t, const std::string& layout) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[128];
  // Yields 0, and so an empty string, when the text does not fit the buffer.
  size_t n = std::strftime(buf, sizeof(buf), layout.c_str(), &tm);
  return std::string(buf, n);
}

}  // namespace

Context ContextWithNewID(Context ctx) {
  ctx.id = ID{RandomID(), Clock::now()};
  return ctx;
}

Context ContextWithID(Context ctx, ID id) {
  ctx.id = id;
  return ctx;
}

std::optional<ID> IDFromContext(const Context& ctx) { return ctx.id; }

Context ContextWithOverrideLevel(Context ctx, Level level) {
  ctx.override_level = level;
  return ctx;
}

Level OverrideLevelFromContext(Level level, const Context& ctx) {
  // An override can only raise the number: with an override of 5, level 3 becomes 5 and level 6
  // stays 6.
  if (ctx.override_level && *ctx.override_level >= level) return *ctx.override_level;
  return level;
}

// Maps an identifier to the 6x6x6 colour cube, replacing dark colours by the opposite one. For
// 300, c is 44, giving r 51, g 51, b 102 and a luma near 54.7; that is below 60, so the result is
// 231 - 44 = 187.
int IDColor(uint32_t id) {
  int c = static_cast<int>((id % 256) % 215);
  int row = c / 36, column = c % 36;
  int r = row * 51, g = (column / 6) * 51, b = (column % 6) * 51;
  double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return luma < 60 ? 231 - c : c + 16;
}

// Truncates, never rounds: 59.999 seconds gives "59.99s" and 125 seconds "2m5s". There is no hour
// unit, so 3661 seconds gives "61m1s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < seconds(1)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  if (d < seconds(60)) {
    auto secs = duration_cast<seconds>(d);
    auto hundredths = duration_cast<milliseconds>(d - secs).count() / 10;
    return fmt::format("{}.{:02}s", secs.count(), hundredths);
  }
  auto mins = duration_cast<minutes>(d);
  return fmt::format("{}m{}s", mins.count(), duration_cast<seconds>(d - mins).count());
}

std::string Formatter::Format(const Context& ctx, Level level, std::string_view tag,
                              std::string_view message, TimePoint now) const {
  std::string level_text;
  for (char ch : FormatLevel(level))
    level_text.push_back(static_cast<char>(ch - 32 * (ch >= 'a' && ch <= 'z')));
  if (!disable_colors) {
    std::string_view color = LevelColor(level);
    if (!color.empty()) level_text = fmt::format("{}{}{}", color, level_text, kReset);
  }
  std::string body = Body(ctx, tag, message, now, !disable_colors);
  std::string line;
  if (disable_timestamp) {
    line = fmt::format("{} {}", level_text, body);
  } else if (full_timestamp) {
    line = fmt::format("{} {} {}", LocalTime(now, timestamp_format), level_text, body);
  } else {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - base_time).count();
    // A clock set back before the base time shows 0. The padding is a minimum: 7 prints as 0007,
    // 12345 in full.
    if (secs < 0) secs = 0;
    line = fmt::format("{}[{:04}] {}", level_text, secs, body);
  }
  // A break that ends the message is reused, not doubled; when breaks are disabled, only one is
  // removed.
  bool ends_with_break = !line.empty() && line.back() == '\n';
  if (disable_line_break) {
    if (ends_with_break) line.pop_back();
  } else if (!ends_with_break) {
    line.push_back('\n');
  }
  return line;
}

std::pair<std::string, std::string> Formatter::FormatWithSimple(const Context& ctx, Level level,
                                                                std::string_view tag,
                                                                std::string_view message,
                                                                TimePoint now) const {
  Formatter with_break = *this;
  // The first string ends in a break even if this formatter disables them. The second has no
  // level, time or colours, but keeps a break that the message brought.
  with_break.disable_line_break = false;
  return {with_break.Format(ctx, level, tag, message, now), Body(ctx, tag, message, now, false)};
}

}  // namespace pelorix::log
