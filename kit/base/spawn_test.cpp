#include "kit/base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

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

// A child started for another user runs as that user alone, with a clean signal state, and
// finds its program as that user; a program that user may not run is an error, not a start.
TEST(SpawnTest, RunsAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ProgramLikeSignals like;
  // A uid and gid no account uses: no supplementary group besides its own.
  const RunAs as = UserIdentity(64711, 64712);
  ASSERT_EQ(as.groups, std::vector<gid_t>{64712});
  auto out =
      RunProgram({"sh", "-c",
                  "echo $(id -u) $(id -g) $(id -G); grep -E '^(Uid|Gid|SigBlk|SigIgn|CapEff)' "
                  "/proc/self/status"},
                 {.user = as});
  ASSERT_TRUE(out) << out.error().Message();
  std::istringstream lines(*out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "64711 64712 64712");
  int seen = 0;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    const std::string name = line.substr(0, colon);
    std::istringstream rest(line.substr(colon + 1));
    if (name == "Uid" || name == "Gid") {
      // Real, effective, saved and file-system ids.
      for (int i = 0; i < 4; ++i) {
        std::string id;
        rest >> id;
        EXPECT_EQ(id, name == "Uid" ? "64711" : "64712") << line;
      }
    } else {
      std::string hex;
      rest >> hex;
      EXPECT_EQ(std::stoull(hex, nullptr, 16) & 0x7fffffffu, 0u) << line;
    }
    ++seen;
  }
  EXPECT_EQ(seen, 5) << *out;

  auto dir = std::filesystem::temp_directory_path() / ("qv-spawn-as-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  std::ofstream(dir / "prog") << "#!/bin/sh\necho ran\n";
  std::filesystem::permissions(dir / "prog", std::filesystem::perms::owner_all);
  // Root may run it; the other user may not even reach it.
  EXPECT_EQ(RunProgram({(dir / "prog").string()}).value_or(""), "ran\n");
  auto refused = RunProgram({(dir / "prog").string()}, {.user = as});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), std::strerror(EACCES));
  std::filesystem::remove_all(dir);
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
