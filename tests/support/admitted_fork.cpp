#include "tests/support/admitted_fork.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qv::testing {

kit::Result<pid_t> ForkAdmitted(const std::function<void()>& child,
                                const std::function<bool(pid_t)>& admit, bool own_group) {
  const auto sys_error = [](const char* what) {
    return kit::Fail(kit::Error(what, std::error_code(errno, std::system_category())));
  };
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The child goes on once a byte has come on `go`; the pipe closed without one ends it.
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return sys_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int e = errno;
      ::close(go[0]);
      ::close(go[1]);
      errno = e;
      return sys_error("fork");
    }
    if (pid == 0) {
      ::close(go[1]);
      char c = 0;
      ssize_t got;
      do {
        got = ::read(go[0], &c, 1);
      } while (got < 0 && errno == EINTR);
      if (got != 1) ::_exit(125);
      if (own_group) ::setpgid(0, 0);
      child();
      ::_exit(127);
    }
    ::close(go[0]);
    if (own_group) ::setpgid(pid, pid);  // also here: the group exists before either goes on
    const bool admitted = !admit || admit(pid);
    if (admitted) {
      const char c = 1;
      while (::write(go[1], &c, 1) < 0 && errno == EINTR) {
      }
    }
    ::close(go[1]);
    if (admitted) return pid;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return kit::Fail(kit::Error("no child process was admitted in 50 tries"));
}

}  // namespace qv::testing
