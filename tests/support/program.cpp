/*
 * Runs a child program with its standard error in a pipe and its other standard streams on
 * /dev/null, and follows it without blocking. Running, Wait and the destructor learn of its end
 * through Poll, which reaps it and stores the result in status_ once. SignalsTaken and CpuSeconds
 * instead read a process's figures from /proc, so they work on any process number.
 */
#include "tests/support/program.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/admitted_fork.h"

namespace qv::testing {

using namespace std::chrono_literals;

Program::Program(const std::string& path, const std::vector<std::string>& args,
                 std::function<bool()> before_exec, const std::function<bool(pid_t)>& admit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  auto pid = ForkAdmitted(
      [&] {
        ::dup2(fds[1], STDERR_FILENO);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        if (before_exec && !before_exec()) ::_exit(126);
        std::vector<char*> argv = {const_cast<char*>(path.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(path.c_str(), argv.data());
      },
      admit, /*own_group=*/true);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return;
  }
  pid_ = *pid;
  err_fd_ = fds[0];
}

Program::~Program() {
  // Once Poll has reaped the child its number may be reused, so the kill depends on status_ still
  // being kRunning.
  if (pid_ > 0 && status_ == kRunning) {
    // The whole group, while its leader is not yet reaped: whatever the program started goes
    // with it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Program::Running() {
  Poll();
  return status_ == kRunning;
}

int Program::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

void Program::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string Program::Terminal() {
  std::string out;
  char buf[4096];
  int flags = ::fcntl(err_fd_, F_GETFL);
  ::fcntl(err_fd_, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    ssize_t n = ::read(err_fd_, buf, sizeof buf);
    // Ends at end of file as well as on an empty pipe; the text so far is kept in terminal_, so
    // later calls return it again.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  terminal_ += out;
  return terminal_;
}

void Program::Poll() {
  // With pid_ at -1, waitpid would reap any child of the test process, so a failed start must stop
  // here.
  if (status_ != kRunning || pid_ <= 0) return;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return;
  // Exit 3 gives 3 and a SIGKILL gives -9; exit statuses end at 255, so none collides with
  // kRunning.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

bool EnterNetNs(const std::string& name) {
  int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

std::string ProgramUnderTest(const char* built) {
  const char* chosen = std::getenv("QV_PROGRAM");
  return chosen && *chosen ? chosen : built;
}

bool SignalsTaken(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  bool blocked = false, caught = false;
  for (std::string line; std::getline(in, line);) {
    const bool blk = line.rfind("SigBlk:", 0) == 0, cgt = line.rfind("SigCgt:", 0) == 0;
    if (!blk && !cgt) continue;
    // The masks are hexadecimal with signal n at bit n - 1: SIGTERM, 15, is bit 14, so a mask of
    // 4000 has it set.
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    (blk ? blocked : caught) = (mask >> (SIGTERM - 1)) & 1;
  }
  return blocked && caught;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name in parentheses may itself hold spaces or ')', so fields are counted from the
  // last ')': field 3 follows it, and 14 and 15 are utime and stime in clock ticks. At 100 ticks a
  // second, 250 and 50 give 3.0 seconds.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) rest >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  if (!(rest >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace qv::testing
