/*
 * Exercises the process helpers against real files, child processes and small shell scripts in
 * temporary folders. The recorded binary and the start path are process-wide, so the steps inside
 * a test build on each other and their order matters. Detached programs cannot be waited for
 * directly; their tests poll for a file the program writes under another name and then renames, so
 * that its appearance means its content is complete.
 */
#include "app/core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "app/core/test_util.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

namespace fs = std::filesystem;

TEST(ExecutablePath, FromTheStartingDirectoryAndPath) {
  struct Case {
    std::string argv0, start, path, want;
  };
  // The "sh" case has a first PATH entry that does not exist, so the search must move on to the
  // second. Cases with a slash in argv0 leave PATH empty because it is not consulted.
  const std::vector<Case> cases = {
      {"./quorvanta", "/opt/q", "", "/opt/q/quorvanta"},
      {"bin/../quorvanta", "/opt/q", "", "/opt/q/quorvanta"},
      {"/usr/local/bin/quorvanta", "/home/u", "", "/usr/local/bin/quorvanta"},
      {"sh", "/home/u", "/nonexistent:/bin", "/bin/sh"},
      {"no-such-program-here", "/home/u", "/bin", ""},
      {"", "/home/u", "/bin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    EXPECT_EQ(executablePath(c.argv0, c.start, c.path), c.want);
  }
}

TEST(BinaryReplaced, SizeOrModificationTimeAndAppImage) {
  auto dir = qv::testing::TempDir::Create("qv-bin");
  ASSERT_TRUE(dir);
  const std::string exe = *dir / "quorvanta";
  std::ofstream(exe) << "v1";
  rememberBinary(exe);
  ASSERT_TRUE(rememberedBinary());
  EXPECT_FALSE(binaryReplaced(false));

  // Same size, new modification time.
  std::ofstream(exe) << "v2";
  // The access time is left alone and the modification time is set to a fixed moment in 1970. Two
  // quick writes could otherwise share a timestamp, and the size, 2 bytes both times, would not
  // tell them apart.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  EXPECT_TRUE(binaryReplaced(false));
  EXPECT_FALSE(binaryReplaced(true));

  // Takes a new baseline of 2 bytes, since the comparison is with the latest record; the next
  // write makes the file 9 bytes long.
  rememberBinary(exe);
  std::ofstream(exe) << "version 3";
  EXPECT_TRUE(binaryReplaced(false));

  // A file that cannot be examined now, or was never recorded.
  fs::remove(exe);
  EXPECT_FALSE(binaryReplaced(false));
  // Recording a missing file also drops the record made above.
  rememberBinary(*dir / "missing");
  EXPECT_FALSE(rememberedBinary());
  EXPECT_FALSE(binaryReplaced(false));
}

TEST(OwnedByRootAndLocked, WritableFoldersRefuseTheRelaunch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the test files";
  EXPECT_TRUE(ownedByRootAndLocked("/bin/sh"));
  auto dir = qv::testing::TempDir::Create("qv-owner");
  ASSERT_TRUE(dir);
  const std::string exe = *dir / "quorvanta";
  std::ofstream(exe) << "x";
  ASSERT_TRUE(setMode(exe, 0755));
  // The temporary folder's parent is writable by everybody.
  EXPECT_FALSE(ownedByRootAndLocked(exe));
  EXPECT_FALSE(ownedByRootAndLocked(*dir / "missing"));
  EXPECT_FALSE(ownedByRootAndLocked(""));
}

TEST(RelaunchArgs, OrderAndEscaping) {
  EXPECT_EQ(relaunchArgs(321, true, "https://a.example/sub?x=1&y=2"),
            (std::vector<std::string>{
                "--wait-pid", "321", "--connect",
                "qrvn://import?url=https%3A%2F%2Fa.example%2Fsub%3Fx%3D1%26y%3D2"}));
  EXPECT_EQ(relaunchArgs(9, false, ""), (std::vector<std::string>{"--wait-pid", "9"}));
}

TEST(WaitForExit, AProcessThatIsGoneCostsNoWait) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // program.
  if (child == 0) ::_exit(0);
  int status = 0;
  // The child must be reaped first: a zombie still answers signal 0, and waitForExit would go on
  // polling until its limit.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Returns at once; a wait of the whole limit would time the test out.
  waitForExit(child, std::chrono::hours(1));
}

TEST(Relaunch, StartsTheProgramDetached) {
  auto dir = qv::testing::TempDir::Create("qv-relaunch");
  ASSERT_TRUE(dir);
  const std::string marker = *dir / "ran";
  // Written aside and renamed: the file appears whole, never empty before the shell writes it.
  ASSERT_TRUE(relaunch(
      "/bin/sh",
      {"-c", "echo \"$0\" > " + marker + ".part && mv " + marker + ".part " + marker, "hello"}));
  // Waits at most 5 s (500 rounds of 10 ms); if the file never appears, the line read below is
  // empty and the comparison fails.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(marker);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "hello");
  // A program that cannot be started is reported by relaunch itself, not only by the child's exit.
  auto bad = relaunch(*dir / "no-such-program", {});
  EXPECT_FALSE(bad);
}

TEST(CoreProcessPath, ResolvesSymbolicLinks) {
  auto dir = qv::testing::TempDir::Create("qv-core-path");
  ASSERT_TRUE(dir);
  const std::string target = *dir / "real";
  std::ofstream(target) << "x";
  const std::string link = *dir / "link";
  fs::create_symlink(target, link);
  setStartPath(link);
  EXPECT_EQ(coreProcessPath(), fs::canonical(target).string());
  // A path that does not exist cannot be resolved, so it comes back as it was set.
  setStartPath(*dir / "gone");
  EXPECT_EQ(coreProcessPath(), *dir / "gone");
  // Also leaves the process-wide start path empty for tests that run later.
  setStartPath("");
  EXPECT_EQ(coreProcessPath(), "");
}

// Environment variables set for one test and put back after it.
class EnvFor {
 public:
  void Set(const char* name, const std::string& value) {
    // Must come before setenv, or the value saved would be the test's own.
    Remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvFor() {
    for (const auto& [name, value] : saved_) {
      // No value means the variable did not exist before; it is removed, because setting it to ""
      // would not be the same state.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void Remember(const char* name) {
    // Only the value found by the first Set of a name is kept. A second Set of that name would
    // otherwise save the value the test had put there.
    for (const auto& s : saved_) {
      if (s.first == name) return;
    }
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Returns the whole file once it exists, or "" when it has not appeared after 30 s (3000 rounds of
// 10 ms). The writer has to rename the finished file into place, as nothing here checks that it is
// complete.
std::string ReadWhenWritten(const std::string& path) {
  for (int i = 0; i < 3000 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The handler is started by its own path whatever PATH says, and the target reaches it as one
// argument; an argument it would take for an option is not passed.
TEST(OpenWithDesktop, StartsTheHandlerByItsPathWithTheTargetAsOneArgument) {
  auto dir = qv::testing::TempDir::Create("qv-opener");
  ASSERT_TRUE(dir);
  const std::string result = *dir / "out";
  const std::string opener = *dir / "opener";
  // The script prints each argument in brackets on a line of its own, so a target split at a blank
  // would show up as several lines.
  std::ofstream(opener) << "#!/bin/sh\n"
                           "{ for a; do echo \"[$a]\"; done; } > \"" +
                               result + ".part\" && mv \"" + result + ".part\" \"" + result +
                               "\"\n";
  ASSERT_TRUE(setMode(opener, 0755));
  // A program of the name the handler would otherwise be looked up by; never to be started.
  const std::string decoys = *dir / "decoys";
  fs::create_directory(decoys);
  std::ofstream(decoys + "/xdg-open") << "#!/bin/sh\ntouch " << *dir / "decoy"
                                      << "\n";
  ASSERT_TRUE(setMode(decoys + "/xdg-open", 0755));

  EnvFor env;
  env.Set("QUORVANTA_TEST_OPENER", opener);
  // The decoy folder comes first so that a lookup by name would find it; the system folders stay
  // because the script needs mv.
  env.Set("PATH", decoys + ":/usr/bin:/bin");
  // Holds a blank, a semicolon, a command substitution and both kinds of quotes, which a shell
  // would act on. Getting the same text back shows that none was interpreted.
  const std::string link = "https://example.com/a b;$(touch x)'\"";
  const std::string folder = *dir / "data folder";
  fs::create_directory(folder);
  for (const auto& [target, opener] :
       {std::pair<std::string, std::function<kit::Status()>>{link, [&] { return openURL(link); }},
        {folder, [&] { return openPath(folder); }}}) {
    SCOPED_TRACE(target);
    // Without this the second round would find the first round's output at once and read that.
    fs::remove(result);
    ASSERT_TRUE(opener());
    EXPECT_EQ(ReadWhenWritten(result), "[" + target + "]\n");
  }
  EXPECT_FALSE(fs::exists(*dir / "decoy"));
  EXPECT_FALSE(fs::exists(*dir / "x"));
  EXPECT_FALSE(openURL("--help"));
}

}  // namespace
}  // namespace app
