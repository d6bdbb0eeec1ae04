#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qv::testing {

// Xvfb picks a free display itself and writes its number to the pipe (-displayfd), so tests
// that start displays at the same time never share one.
bool VirtualDisplay::Start() {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    const std::string fd = std::to_string(fds[1]);
    // -noreset: by default the server resets when its last client leaves, and a program
    // started while it resets (tests kill and restart the program) cannot open the display.
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return false;
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 10000) == 1) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  pid_ = pid;
  display_ = ":" + number;
  return true;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

ProgramDisplay::ProgramDisplay(const char* lsan_suppressions) {
  if (display_.Start()) ::setenv("DISPLAY", display_.Display().c_str(), 1);
  ::setenv("LSAN_OPTIONS", (std::string("suppressions=") + lsan_suppressions).c_str(), 1);
}

}  // namespace qv::testing
