// The program's self-check (`--check`) run to its end from a test. The check listens on a local
// port taken from its process number, and the sidecar on the port above it, so checks and peers
// of tests running side by side would meet there unless each run holds its pair.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "tests/support/command.h"

namespace qv::testing {

// The check ports of one run of the program, held from its admission until this object goes:
// make it before the program's run, so that it outlives the program.
class CheckPortHold {
 public:
  CheckPortHold() = default;
  ~CheckPortHold();
  CheckPortHold(const CheckPortHold&) = delete;
  CheckPortHold& operator=(const CheckPortHold&) = delete;

  // The admission of a process about to start the program (as Program's and RunCommand's
  // `admit`): true when the check port of `pid` and the port above it were free and are now
  // reserved and held here. One process per hold: later ones are refused.
  bool Admit(pid_t pid);
  // The local port held, once a process was admitted.
  std::optional<uint16_t> Port() const { return port_; }

 private:
  std::optional<uint16_t> port_;
};

struct CheckRunOptions {
  // Runs in the child just before the program starts (environment, identity): false ends the
  // child with status 126.
  std::function<bool()> before_exec;
  // Standard error goes to the output too; else it stays the test's own.
  bool with_stderr = true;
  // Called with the run's local port once it is reserved, before the program starts.
  std::function<void(uint16_t)> taken;
};

// Runs argv[0] (looked up in PATH) with the given arguments and waits for it, collecting its
// output. The program starts only in a process whose check port and the port above it are free
// and reserved for this run; they are released once it has ended.
kit::Result<CommandResult> RunCheck(const std::vector<std::string>& argv,
                                    const CheckRunOptions& options = {});

}  // namespace qv::testing
