#include "libvarko/varko_log/varko_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

mode_t Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class VarkoLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    SetTrim(false);
    dir_.emplace(*qv::testing::TempDir::Create("qv-log"));
    path_ = dir_->Path() / "quorvanta.log";
  }
  void TearDown() override { ResetForTesting(); }

  std::optional<qv::testing::TempDir> dir_;
  std::filesystem::path path_;
};

TEST_F(VarkoLogTest, AnExistingFileIsMadePrivate) {
  { std::ofstream(path_) << "old line\n"; }
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(SetupLog(1 << 20, path_.string()));
  EXPECT_EQ(Mode(path_), 0600u);
  Write("new line\n");
  EXPECT_EQ(ReadFile(path_), "old line\nnew line\n");
}

TEST_F(VarkoLogTest, TheFileIsRotatedOnceAtItsLimit) {
  ASSERT_TRUE(SetupLog(1000, path_.string()));
  const std::string line(99, 'x');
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
  EXPECT_EQ(ReadFile(path_).size(), 1501u);
}

TEST_F(VarkoLogTest, StandardLoggerLinesCannotBeForged) {
  ASSERT_TRUE(SetupLog(1 << 20, path_.string()));
  StdLog("deep link: qrvn://x\n2024/01/01 00:00:00 forged\r\x1b[2K");
  StdLog("ends with a break\n");
  const std::string text = ReadFile(path_);
  EXPECT_NE(text.find(R"(deep link: qrvn://x\n2024/01/01 00:00:00 forged\r\x1b[2K)"
                      "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ends with a break\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace
}  // namespace libvarko::varko_log
