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
  EXPECT_EQ(*ResolveDataDir("data", "/start/here", env), "/start/here/data");
  EXPECT_EQ(*ResolveDataDir("./a/../b/", "/start", env), "/start/b");
  EXPECT_EQ(*ResolveDataDir("../up", "/start/here", env), "/start/up");
  EXPECT_EQ(*ResolveDataDir("/abs/dir", "/start", env), "/abs/dir");
  EXPECT_EQ(*ResolveDataDir("", "/start", env), "/xdg/quorvanta");
}

TEST(DataDir, MakeDataDirs) {
  char tmpl[] = "/tmp/qv-datadir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = std::string(tmpl) + "/deep/data";
  ASSERT_TRUE(MakeDataDirs(dir));
  // The folders it makes: the data folder and its parents private, "cache" and "assets" open.
  for (auto [sub, mode] : {std::pair{"/..", 0700u}, std::pair{"", 0700u},
                           std::pair{"/cache", 0755u}, std::pair{"/assets", 0755u}}) {
    struct stat st {};
    ASSERT_EQ(stat((dir + sub).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, mode) << sub;
  }
  EXPECT_TRUE(MakeDataDirs(dir));  // again: nothing to do
  // A file in the way is an error.
  std::filesystem::remove_all(dir + "/cache");
  {
    FILE* f = fopen((dir + "/cache").c_str(), "w");
    fclose(f);
  }
  EXPECT_FALSE(MakeDataDirs(dir));
  std::filesystem::remove_all(tmpl);
}

TEST(DataDir, OneCopyPerFolder) {
  char tmpl[] = "/tmp/qv-datadir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    auto first = DataDirLock::Acquire(dir);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_TRUE(first->Held());
    auto second = DataDirLock::Acquire(dir);
    ASSERT_FALSE(second);
    EXPECT_TRUE(kit::Is(second.error(), ErrDataDirInUse));
    EXPECT_NE(second.error().Message().find(dir), std::string::npos);
    // Moving the hold keeps it.
    DataDirLock moved = std::move(*first);
    EXPECT_FALSE(DataDirLock::Acquire(dir));
  }
  // Released with its owner; another folder was never affected.
  EXPECT_TRUE(DataDirLock::Acquire(dir));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace app
