/*
 * Runs a program in a forked child whose output comes back through one pipe: the parent reads the
 * pipe to its end, then collects the exit status. RunChecked adds a success check on top of that.
 * HaveProgram stands apart and only searches folders.
 */
#include "tests/support/command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "tests/support/admitted_fork.h"

namespace qv::testing {

namespace {

// The pointers borrow from args, which must outlive the result unchanged. execvp finds the end by
// the trailing null.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

kit::Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                      const CommandOptions& options) {
  if (argv.empty()) return kit::Fail(kit::Error("empty command"));
  auto args = Argv(argv);
  int fds[2];
  // Both pipe ends close at exec, while the copies dup2 makes lack that flag and stay open as the
  // program's output.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return kit::Fail(kit::Error("pipe", std::error_code(errno, std::system_category())));
  }
  auto pid = ForkAdmitted(
      [&] {
        ::dup2(fds[1], 1);
        if (options.with_stderr) ::dup2(fds[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        if (options.before_exec && !options.before_exec()) ::_exit(126);
        ::execvp(args[0], args.data());
      },
      options.admit);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return kit::Fail(pid.error());
  }
  CommandResult r;
  char buf[4096];
  // End of file comes only when every write end is closed, hence the parent's own close above.
  // Waiting for the child first could hang: a program that fills the pipe blocks until someone
  // reads.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal gives -1, which RunChecked also reports as a failure.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

kit::Result<std::string> RunChecked(const std::vector<std::string>& argv) {
  KIT_ASSIGN_OR_RETURN(CommandResult r, RunCommand(argv));
  if (r.exit_code != 0) {
    std::ostringstream cmd;
    for (const auto& a : argv) cmd << a << ' ';
    return kit::Fail(kit::Errorf("{}exited with {}: {}", cmd.str(), r.exit_code, r.output));
  }
  return r.output;
}

bool HaveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  p += ":/usr/sbin:/sbin";
  std::stringstream ss(p);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty entry would turn "sh" into "/sh", so it is skipped.
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace qv::testing
