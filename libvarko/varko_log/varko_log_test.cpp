/*
 * Exercises the log writer end to end against real files in a temporary folder, checking bytes,
 * permission bits and file types on disk. The log writer is one process-wide state, so the fixture
 * resets it around each test; without that a second SetupLog would succeed without opening the new
 * path. Tests write through Write or StdLog after SetupLog and then read the files back by name.
 * The refusal test also redirects descriptor 2, since the fallback lines go straight to that
 * descriptor.
 */
#include "libvarko/varko_log/varko_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace libvarko::varko_log {
namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Permission bits only: the mask drops the file type, so the result compares directly with values
// such as 0600. stat follows links, so a link would report its target's mode.
mode_t Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class VarkoLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    // Must follow the reset, which turns trimming back on. With trimming off, SetupLog leaves
    // existing content as it is, whatever its size.
    SetTrim(false);
    dir_.emplace(*qv::testing::TempDir::Create("qv-log"));
    path_ = dir_->Path() / "quorvanta.log";
  }
  // Closes the log's descriptor while dir_ still exists, as the fixture's members are destroyed
  // after this.
  void TearDown() override { ResetForTesting(); }

  std::optional<qv::testing::TempDir> dir_;
  std::filesystem::path path_;
};

TEST_F(VarkoLogTest, AnExistingFileIsMadePrivate) {
  { std::ofstream(path_) << "old line\n"; }
  // Set explicitly because the mode of a file made by ofstream depends on the umask.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(SetupLog(1 << 20, path_.string()));
  EXPECT_EQ(Mode(path_), 0600u);
  Write("new line\n");
  EXPECT_EQ(ReadFile(path_), "old line\nnew line\n");
}

TEST_F(VarkoLogTest, TheFileIsRotatedOnceAtItsLimit) {
  ASSERT_TRUE(SetupLog(1000, path_.string()));
  const std::string line(99, 'x');
  // Each write is one digit, 98 fill characters and a line break: 100 bytes. Ten of them reach
  // exactly 1000, which is still allowed; the eleventh would make 1100 and rotates first.
  for (int i = 0; i < 35; ++i) Write(std::to_string(i % 10) + line.substr(1) + "\n");
  // 35 lines of 100 bytes: three rotations; only the last full file is kept beside the current.
  const auto current = ReadFile(path_);
  const auto previous = ReadFile(path_.string() + ".1");
  EXPECT_EQ(current.size(), 500u);
  EXPECT_EQ(previous.size(), 1000u);
  EXPECT_EQ(current.substr(0, 1), "0");   // line 30
  EXPECT_EQ(previous.substr(0, 1), "0");  // line 20
  EXPECT_FALSE(std::filesystem::exists(path_.string() + ".2"));
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Mode(path_.string() + ".1"), 0600u);
  // A single line longer than the limit still goes in whole, into a file of its own.
  Write(std::string(1500, 'y') + "\n");
  // 500 + 1501 is over 1000, so the current file is rotated away first. The size check runs once
  // per write and never splits it.
  EXPECT_EQ(ReadFile(path_).size(), 1501u);
}

TEST_F(VarkoLogTest, StandardLoggerLinesCannotBeForged) {
  ASSERT_TRUE(SetupLog(1 << 20, path_.string()));
  StdLog("deep link: qrvn://x\n2024/01/01 00:00:00 forged\r\x1b[2K");
  // StdLog drops one trailing line break before escaping, so this one does not show up as an
  // escaped break in the text.
  StdLog("ends with a break\n");
  const std::string text = ReadFile(path_);
  EXPECT_NE(text.find(R"(deep link: qrvn://x\n2024/01/01 00:00:00 forged\r\x1b[2K)"
                      "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ends with a break\n"), std::string::npos);
  // One real line break per StdLog call: the break inside the first text did not start a line of
  // its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// What stands at the log's name and is not the program's own regular file is refused: nothing
// it names changes, the refusal is said on standard error, and the lines go there too.
TEST_F(VarkoLogTest, ALinkOrAnythingButARegularFileIsRefused) {
  namespace fs = std::filesystem;
  const fs::path target = dir_->Path() / "someone-elses";
  struct Case {
    const char* name;
    std::function<void()> plant;
    // Text that must appear in the message on standard error, so each case is refused for its own
    // reason.
    const char* cause;
  };
  // The hard link case differs from the others: path_ is then a regular file sharing its inode
  // with target, so a check of the file type alone would accept it.
  const Case cases[] = {
      {"a link to a file", [&] { fs::create_symlink(target, path_); }, "symbolic link"},
      {"a link to a missing file", [&] { fs::create_symlink(dir_->Path() / "missing", path_); },
       "symbolic link"},
      {"a second name of a file", [&] { fs::create_hard_link(target, path_); }, "hard link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForTesting();
    // Removes the entry planted by the previous case, not what it links to. On the first pass
    // there is nothing to remove, which is no error.
    fs::remove(path_);
    { std::ofstream(target) << "their text\n"; }
    // Wider than 0600, so narrowing the mode through the planted entry would show in the check of
    // target below.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    c.plant();
    const fs::path err_file = dir_->Path() / "stderr";
    // Kept so that standard error can be put back before the expectations run.
    const int saved = ::dup(STDERR_FILENO);
    const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(err_fd, STDERR_FILENO);
    const bool set_up = static_cast<bool>(SetupLog(1 << 20, path_.string()));
    StdLog("a line after the refusal");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(err_fd);
    EXPECT_FALSE(set_up);
    EXPECT_EQ(ReadFile(target), "their text\n");
    EXPECT_EQ(Mode(target), 0644u);
    // Opening with O_CREAT through the dangling link would have made this file.
    EXPECT_FALSE(fs::exists(dir_->Path() / "missing"));
    const std::string said = ReadFile(err_file);
    EXPECT_NE(said.find("error open log: " + path_.string()), std::string::npos) << said;
    EXPECT_NE(said.find(c.cause), std::string::npos) << said;
    // A failed SetupLog still counts as set up, so StdLog goes through Write, which finds no
    // descriptor and falls back to standard error.
    EXPECT_NE(said.find("a line after the refusal"), std::string::npos) << said;
  }
}

// The rotation renames entries of the folder itself: a link put at the rotated name is
// replaced, never written through.
TEST_F(VarkoLogTest, RotationNeverWritesThroughALink) {
  namespace fs = std::filesystem;
  const fs::path target = dir_->Path() / "someone-elses";
  { std::ofstream(target) << "their text\n"; }
  fs::create_symlink(target, path_.string() + ".1");
  ASSERT_TRUE(SetupLog(200, path_.string()));
  // With a limit of 200, the third and fifth writes rotate. The first rotation replaces the link,
  // the second replaces the file that the first one left there.
  for (int i = 0; i < 5; ++i) Write(std::string(99, 'x') + "\n");
  EXPECT_EQ(ReadFile(target), "their text\n");
  EXPECT_FALSE(fs::is_symlink(path_.string() + ".1"));
  EXPECT_EQ(ReadFile(path_.string() + ".1").size(), 200u);
}

}  // namespace
}  // namespace libvarko::varko_log
