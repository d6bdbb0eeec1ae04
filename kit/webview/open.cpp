#include "kit/webview/open.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace kit::webview {

Status OpenWithDesktop(const std::string& target) {
  // An argument that looks like an option would be read as one.
  if (!target.empty() && target[0] == '-') return Fail("refusing to open " + target);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The program may keep signals blocked for a signal thread; the opened program must not
  // inherit that.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  std::string prog = "xdg-open";
  std::vector<char*> argv = {prog.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Fail(Error("start xdg-open: " + std::string(std::strerror(rc)),
                      std::error_code(rc, std::generic_category())));
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

}  // namespace kit::webview
