// The process's log file: every line of the standard logger, the platform's log lines and, in
// desktop mode, whatever is written to standard error end up in one file, each line once.
// The file is capped: a write that would take it past its size limit first renames it to
// "<path>.1" (replacing the previous one) and starts a new file.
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
// created with mode 0600 since it records destinations and addresses (an existing file with a
// wider mode is narrowed to 0600); `max_size` (above 0) is the size limit of the file. The file
// is reached from its folder without following a link: a symbolic link, a file with a second
// name or anything but a regular file at `path` is refused (root often writes into a folder of
// another user, who could point such an entry at root's files). A failure is written to
// standard error as "error open log: ..." and returned; the lines then go to standard error.
kit::Status SetupLog(int64_t max_size, const std::string& path);

// Writes through the log writer: each file write under an exclusive advisory lock, after the
// size check. Bytes are written as given: callers escape outside input (StdLog does).
void Write(std::string_view bytes);
// One finished line (with its line break) from a logger of its own: through the log writer
// once it is set up, to standard error before.
void WriteLine(std::string_view line);
// One line of the standard logger: "YYYY/MM/DD HH:MM:SS " (UTC) and the text, its line breaks
// and other control characters escaped.
void StdLog(std::string_view text);

// Empties the file (the log viewer's "clear").
kit::Status Truncate();

// Forgets the writer (tests).
void ResetForTesting();

}  // namespace libvarko::varko_log
