// Runs a program (no shell) and collects what it prints.
#pragma once

#include <string>
#include <vector>

#include "kit/base/error.h"

namespace qv::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string output;  // standard output and error, interleaved
};

// Runs argv[0] (looked up in PATH) with the given arguments and waits for it.
kit::Result<CommandResult> RunCommand(const std::vector<std::string>& argv);
// Same, failing unless the program exits with 0.
kit::Result<std::string> RunChecked(const std::vector<std::string>& argv);

// True when `program` is found in PATH (or is an existing path).
bool HaveProgram(const std::string& program);

}  // namespace qv::testing
