/*
 * Runs a self-check in a child whose process number maps to a port pair that could be reserved,
 * and keeps the pair until the command has ended.
 */
#include "tests/support/program_check.h"

#include "app/probe/selfcheck.h"
#include "tests/support/ports.h"

namespace qv::testing {

CheckPortHold::~CheckPortHold() {
  if (port_) ReleasePortPair(*port_);
}

bool CheckPortHold::Admit(pid_t pid) {
  const auto port = static_cast<uint16_t>(app::checkPort(pid));
  // Testing port_ first matters: a second pair reserved here could not be recorded, so the
  // destructor would not release it.
  if (port_ || !ReservePortPair(port)) return false;
  port_ = port;
  return true;
}

kit::Result<CommandResult> RunCheck(const std::vector<std::string>& argv,
                                    const CheckRunOptions& options) {
  CheckPortHold hold;
  CommandOptions command;
  command.before_exec = options.before_exec;
  command.with_stderr = options.with_stderr;
  command.admit = [&](pid_t pid) {
    if (!hold.Admit(pid)) return false;
    if (options.taken) options.taken(*hold.Port());
    return true;
  };
  return RunCommand(argv, command);
}

}  // namespace qv::testing
