// Starting other programs. Every program this process starts goes through Spawn, so that none
// inherits the signals its threads block or handle.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kit/base/error.h"

namespace kit {

struct SpawnOptions {
  // Start the child in a session of its own, away from this process's terminal.
  bool new_session = false;
};

// Starts `argv[0]` (looked up on PATH when it holds no slash) with the rest as its arguments,
// its standard streams on /dev/null, no signal blocked and every signal at its default
// handling. Returns the child's id; the error's message is the system's reason.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Reaps `pid` on a thread of its own, so that it never lingers as a zombie.
void ReapInBackground(pid_t pid);

}  // namespace kit
