// The process's log file: every line of the standard logger, the platform's second rendering
// and, in desktop mode, whatever is written to standard error end up in one file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace libvarko::varko_log {

enum class RunMode { kDefault, kDesktop };

// Set before SetupLog: in desktop mode the file takes the place of standard error.
void SetRunMode(RunMode mode);
// On at start: SetupLog keeps only the last `max_size` bytes of a longer file.
void SetTrim(bool on);
// On: the log writer drops everything.
void SetDisabled(bool on);

// Once per process (later calls change nothing and succeed). Opens `path` for appending,
// created with mode 0600 since it records destinations and addresses. A failure is written to
// standard error as "error open log: ..." and returned; writes then go nowhere.
kit::Status SetupLog(int64_t max_size, const std::string& path);

// Writes through the log writer: each file write under an exclusive advisory lock.
void Write(std::string_view bytes);
// The platform's second rendering: a line break is added unless present. Without a log writer
// the text goes to the standard logger.
void WriteMessage(std::string_view message);
// One line of the standard logger: "YYYY/MM/DD HH:MM:SS " (UTC) and the text.
void StdLog(std::string_view text);

// Empties the file (the log viewer's "clear").
kit::Status Truncate();

// Forgets the writer (tests).
void ResetForTesting();

}  // namespace libvarko::varko_log
