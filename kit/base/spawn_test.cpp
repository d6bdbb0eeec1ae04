#include "kit/base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace kit {
namespace {

// Blocks SIGINT and SIGTERM and ignores SIGHUP and SIGPIPE on the calling thread, as the
// program's threads do, until destroyed.
class ProgramLikeSignals {
 public:
  ProgramLikeSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    old_hup_ = ::signal(SIGHUP, SIG_IGN);
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
  }
  ~ProgramLikeSignals() {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::signal(SIGHUP, old_hup_);
    ::signal(SIGPIPE, old_pipe_);
  }

 private:
  sigset_t old_mask_;
  sighandler_t old_hup_, old_pipe_;
};

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A child started while the program blocks and ignores signals blocks and ignores none.
TEST(SpawnTest, ChildHasACleanSignalMaskAndDefaultHandlers) {
  ProgramLikeSignals like;
  const auto out =
      std::filesystem::temp_directory_path() / ("qv-spawn-status-" + std::to_string(::getpid()));
  auto pid = Spawn({"sh", "-c", "exec cat /proc/self/status > '" + out.string() + "'"});
  ASSERT_TRUE(pid) << pid.error().Message();
  const int status = WaitFor(*pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(out);
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) {
      ++seen;
      // Signals 1 to 31; the C library keeps a few real-time ones for itself.
      const uint64_t bits = std::stoull(line.substr(7), nullptr, 16);
      EXPECT_EQ(bits & 0x7fffffffu, 0u) << line;
    }
  }
  std::filesystem::remove(out);
  EXPECT_EQ(seen, 2);
}

// The signals a polite stop sends end the child, in its own session or not.
TEST(SpawnTest, ChildEndsOnInterruptAndTerminate) {
  ProgramLikeSignals like;
  for (const bool session : {false, true}) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::to_string(sig) + (session ? " new session" : ""));
      auto pid = Spawn({"sleep", "60"}, {.new_session = session});
      ASSERT_TRUE(pid) << pid.error().Message();
      ASSERT_EQ(::kill(*pid, sig), 0);
      const int status = WaitFor(*pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    }
  }
}

TEST(SpawnTest, RunProgramReturnsTheOutputOrHowItEnded) {
  auto out = RunProgram({"sh", "-c", "printf 'a\\nb'"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "a\nb");
  auto failed = RunProgram({"sh", "-c", "echo partial; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 3");
  auto killed = RunProgram({"sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(), "killed by signal 9");
}

// A child holds its standard streams and nothing else of this process's descriptors, also one
// opened without close-on-exec (as a descriptor this process was started with is); with an
// environment given, that environment alone. Each way of starting a child does the same.
TEST(SpawnTest, ChildGetsOnlyTheStandardStreamsAndTheGivenEnvironment) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 3);
  struct Case {
    const char* name;
    SpawnOptions options;
  };
  const Case cases[] = {
      {"posix_spawn", {}},
      {"forked", {.network_admin = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string probe = "for f in 0 1 2 " + std::to_string(leaked) +
                              "; do [ -e /proc/$$/fd/$f ] && printf \"$f \"; done; true";
    auto fds = RunProgram({"/bin/sh", "-c", probe}, c.options);
    ASSERT_TRUE(fds) << fds.error().Message();
    EXPECT_EQ(*fds, "0 1 2 ");
    SpawnOptions with_env = c.options;
    with_env.environment = std::vector<std::string>{"QV_ONLY=1"};
    auto env = RunProgram({"/usr/bin/env"}, with_env);
    ASSERT_TRUE(env) << env.error().Message();
    EXPECT_EQ(*env, "QV_ONLY=1\n");
  }
  ::close(leaked);
}

TEST(SpawnTest, MissingProgramIsAnError) {
  auto pid = Spawn({"qv-no-such-program-" + std::to_string(::getpid())});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().Message(), std::strerror(ENOENT));
  EXPECT_FALSE(Spawn({}));
}

}  // namespace
}  // namespace kit
