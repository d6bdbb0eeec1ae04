// Starting other programs. Every program this process starts goes through Spawn, so that none
// inherits the signals its threads block or handle.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/base/error.h"

namespace kit {

// A user's identity as a process takes it on (kit::BecomeUser): its groups, then its group,
// then its user id.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  // Supplementary groups; UserIdentity fills them from the user database.
  std::vector<gid_t> groups;
};

// `uid` with primary group `gid` and the groups the user database lists for that user (just
// `gid` when it has no entry).
RunAs UserIdentity(uid_t uid, gid_t gid);

struct SpawnOptions {
  // Start the child in a session of its own, away from this process's terminal.
  bool new_session = false;
  // Where the child's standard output goes (a descriptor of this process); -1: /dev/null.
  int stdout_fd = -1;
  // The child's whole environment. Unset: this process's.
  std::optional<std::vector<std::string>> environment;
  // The child keeps CAP_NET_ADMIN, as an ambient capability, when this process holds it. No other
  // child holds any capability: this process has none inheritable or ambient.
  bool network_admin = false;
};

// Starts `argv[0]` (looked up on PATH when it holds no slash) with the rest as its arguments,
// its standard streams on /dev/null, no other descriptor of this process, no signal blocked and
// every signal at its default handling. Returns the child's id; the error's message is the system's
// reason.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Runs the program as Spawn does (with `options`, its standard output taken here) and waits for
// it; returns what it wrote to its standard output. A start failure, or an end other than exit
// status 0, is an error ("exit status 1", "killed by signal 9").
Result<std::string> RunProgram(const std::vector<std::string>& argv,
                               const SpawnOptions& options = {});

// Reaps `pid` on a thread of its own, so that it never lingers as a zombie.
void ReapInBackground(pid_t pid);

}  // namespace kit
