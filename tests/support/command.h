// Runs a program (no shell) and collects what it prints.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/base/error.h"

namespace qv::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string output;  // standard output and (unless left out) error, interleaved
};

struct CommandOptions {
  // Called in this process with the child's process number before the program starts in it:
  // false ends that child unstarted and another is made (at most 50 times), for a program whose
  // behaviour depends on its process number.
  std::function<bool(pid_t)> admit;
  // Runs in the child just before the program starts (environment, identity): false ends the
  // child with status 126.
  std::function<bool()> before_exec;
  // Standard error goes to the output too; else it stays the test's own.
  bool with_stderr = true;
};

// Runs argv[0] (looked up in PATH) with the given arguments and waits for it.
kit::Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                      const CommandOptions& options = {});
// Same, failing unless the program exits with 0.
kit::Result<std::string> RunChecked(const std::vector<std::string>& argv);

// True when `program` is found in PATH (or is an existing path).
bool HaveProgram(const std::string& program);

}  // namespace qv::testing
