#include "app/datadir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace app {
namespace {

TEST(DataDir, Default) {
  struct {
    DirEnv env;
    const char* want;  // nullptr: an error
  } cases[] = {
      {{"/xdg", "/home/u"}, "/xdg/quorvanta"},
      {{"/xdg/", "/home/u"}, "/xdg/quorvanta"},
      {{"", "/home/u"}, "/home/u/.config/quorvanta"},
      {{std::nullopt, "/home/u"}, "/home/u/.config/quorvanta"},
      {{"relative/xdg", "/home/u"}, "/home/u/.config/quorvanta"},
      {{std::nullopt, std::nullopt}, nullptr},
      {{std::nullopt, ""}, nullptr},
      {{"/xdg", std::nullopt}, "/xdg/quorvanta"},
  };
  for (const auto& c : cases) {
    auto got = defaultDataDir(c.env);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DataDir, FlagIsMadeAbsoluteAgainstTheStartingDirectory) {
  DirEnv env{"/xdg", "/home/u"};
  EXPECT_EQ(*resolveDataDir("data", "/start/here", env), "/start/here/data");
  EXPECT_EQ(*resolveDataDir("./a/../b/", "/start", env), "/start/b");
  EXPECT_EQ(*resolveDataDir("../up", "/start/here", env), "/start/up");
  EXPECT_EQ(*resolveDataDir("/abs/dir", "/start", env), "/abs/dir");
  EXPECT_EQ(*resolveDataDir("", "/start", env), "/xdg/quorvanta");
}

TEST(DataDir, MakeDataDirs) {
  char tmpl[] = "/tmp/qv-datadir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = std::string(tmpl) + "/deep/data";
  ASSERT_TRUE(makeDataDirs(dir));
  for (const char* sub : {"/cache", "/assets"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir + sub).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  EXPECT_TRUE(makeDataDirs(dir));  // again: nothing to do
  // A file in the way is an error.
  std::filesystem::remove_all(dir + "/cache");
  {
    FILE* f = fopen((dir + "/cache").c_str(), "w");
    fclose(f);
  }
  EXPECT_FALSE(makeDataDirs(dir));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace app
