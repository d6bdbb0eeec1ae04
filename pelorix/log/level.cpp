/*
 * Maps level numbers to words and back with two separate lists, which must change together for a
 * level's word to parse back to the same number.
 */
#include "pelorix/log/level.h"

namespace pelorix::log {

std::string_view FormatLevel(Level level) {
  switch (level) {
    case kLevelPanic:
      return "panic";
    case kLevelFatal:
      return "fatal";
    case kLevelError:
      return "error";
    case kLevelWarn:
      return "warn";
    case kLevelInfo:
      return "info";
    case kLevelDebug:
      return "debug";
    case kLevelTrace:
      return "trace";
    default:
      return "unknown";
  }
}

kit::Result<Level> ParseLevel(std::string_view text) {
  if (text == "panic") return kLevelPanic;
  if (text == "fatal") return kLevelFatal;
  if (text == "error") return kLevelError;
  // Both spellings give 3, but FormatLevel writes "warn", so "warning" does not survive a round
  // trip.
  if (text == "warn" || text == "warning") return kLevelWarn;
  if (text == "info") return kLevelInfo;
  if (text == "debug") return kLevelDebug;
  if (text == "trace") return kLevelTrace;
  return kit::Fail(kit::Errorf("unknown log level: {}", text));
}

}  // namespace pelorix::log
