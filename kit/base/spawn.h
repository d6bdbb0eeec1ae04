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
  // Where the child's standard output goes (a descriptor of this process); -1: /dev/null.
  int stdout_fd = -1;
};

// Starts `argv[0]` (looked up on PATH when it holds no slash) with the rest as its arguments,
// its standard streams on /dev/null, no signal blocked and every signal at its default
// handling. Returns the child's id; the error's message is the system's reason.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Runs the program as Spawn does and waits for it; returns what it wrote to its standard output.
// A start failure, or an end other than exit status 0, is an error ("exit status 1", "killed by
// signal 9").
Result<std::string> RunProgram(const std::vector<std::string>& argv);

// Reaps `pid` on a thread of its own, so that it never lingers as a zombie.
void ReapInBackground(pid_t pid);

}  // namespace kit
