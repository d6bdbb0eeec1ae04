// One run of a program under test (usually the real executable, or a client a test talks to)
// with its standard error in a pipe: wait for it, signal it, read what it wrote. It runs in a
// process group of its own, which is killed when the object goes, so nothing it started
// outlives the test either.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qv::testing {

class Program {
 public:
  // `path` is looked up in PATH when it has no slash. `before_exec` runs in the child just
  // before the program starts (entering a namespace, setting the environment); false ends the
  // child with status 126. `admit` (when set) runs first, in this process, with the child's
  // process number: false ends that child unstarted and another is made (at most 50 times),
  // for a program whose behaviour depends on its process number.
  Program(const std::string& path, const std::vector<std::string>& args,
          std::function<bool()> before_exec = nullptr,
          const std::function<bool(pid_t)>& admit = nullptr);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running();
  // The exit status, -(signal) when a signal ended it, or kRunning after `limit`.
  int Wait(std::chrono::milliseconds limit);
  void Signal(int sig);
  // What the program wrote to its standard error so far; complete once it has ended.
  std::string Terminal();

  static constexpr int kRunning = 1000;

 private:
  void Poll();

  pid_t pid_ = -1;
  int err_fd_ = -1;
  int status_ = kRunning;
  std::string terminal_;
};

// The program a whole-program test runs: the one QV_PROGRAM names when it is set (`make test`
// also runs these tests against the release build, the program `make run` ships), else
// `built`, the program of the test's own build.
std::string ProgramUnderTest(const char* built);

// Whether process `pid` has taken the termination signals: its handlers are installed and the
// signals are blocked in its main thread, and from then on one ends it in order. (Before, while
// the system loads it, the default action ends it.) The blocked mask alone is not enough: a
// signal sent before the handlers are in place can be taken by another thread that has the
// signals unblocked, and the default action ends the program.
bool SignalsTaken(pid_t pid);

// User and system CPU time of process `pid` so far, all its threads; negative when unknown.
double CpuSeconds(pid_t pid);

// Enters the network namespace `name` (made by `ip netns add`) on the calling thread.
bool EnterNetNs(const std::string& name);

}  // namespace qv::testing
