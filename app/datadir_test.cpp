#include "app/datadir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
  // The folders it makes, and existing ones that others could read or enter, are private.
  for (bool again : {false, true}) {
    for (auto sub : {"/..", "", "/cache", "/assets"}) {
      struct stat st {};
      ASSERT_EQ(stat((dir + sub).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u) << sub << (again ? " again" : "");
      // The data folder and its two folders, not the parents made with it.
      if (!again && std::string(sub) != "/..") {
        ASSERT_EQ(::chmod((dir + sub).c_str(), 0755), 0);
      }
    }
    ASSERT_TRUE(MakeDataDirs(dir));
  }
  // A file in the way is an error.
  std::filesystem::remove_all(dir + "/cache");
  {
    FILE* f = fopen((dir + "/cache").c_str(), "w");
    fclose(f);
  }
  EXPECT_FALSE(MakeDataDirs(dir));
  std::filesystem::remove_all(tmpl);
}

TEST(DataDir, WebEngineFolders) {
  struct {
    DirEnv env;
    std::vector<std::string> want;
  } cases[] = {
      {{std::nullopt, "/home/u"}, {"/home/u/.local/share/qv", "/home/u/.cache/qv"}},
      {{std::nullopt, "/home/u", "/d/", "/c"}, {"/d/qv", "/c/qv"}},
      {{std::nullopt, "/home/u", "rel", ""}, {"/home/u/.local/share/qv", "/home/u/.cache/qv"}},
      {{std::nullopt, std::nullopt, "/d"}, {"/d/qv"}},
      {{std::nullopt, std::nullopt}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(webEngineDirs(c.env, "qv"), c.want);
}

// What the web engine left open to others (an older version's storage) is made private at
// start; links are not followed, so what they reach keeps its mode.
TEST(DataDir, MakePrivateTree) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/qv-private-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  const fs::path top = base / "share" / "qv";
  fs::create_directories(top / "storage" / "deep");
  {
    std::ofstream(top / "hsts-storage.sqlite") << "x";
    std::ofstream(top / "storage" / "deep" / "f") << "x";
    std::ofstream(base / "outside") << "x";
  }
  fs::create_symlink(base / "outside", top / "link");
  for (const auto& p : {top, top / "storage", top / "storage" / "deep"}) ::chmod(p.c_str(), 0755);
  for (const auto& p :
       {top / "hsts-storage.sqlite", top / "storage" / "deep" / "f", base / "outside"}) {
    ::chmod(p.c_str(), 0644);
  }
  ::chmod((top / "storage" / "deep" / "f").c_str(), 0754);
  ASSERT_TRUE(MakePrivateTree(top.string()));
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(top), 0700u);
  EXPECT_EQ(mode(top / "storage"), 0700u);
  EXPECT_EQ(mode(top / "storage" / "deep"), 0700u);
  EXPECT_EQ(mode(top / "hsts-storage.sqlite"), 0600u);
  EXPECT_EQ(mode(top / "storage" / "deep" / "f"), 0700u);  // the owner's rights stay
  EXPECT_EQ(mode(base / "outside"), 0644u);
  // A folder not there yet is made private, its missing parents too.
  ASSERT_TRUE(MakePrivateTree((base / "new" / "qv").string()));
  EXPECT_EQ(mode(base / "new"), 0700u);
  EXPECT_EQ(mode(base / "new" / "qv"), 0700u);
  fs::remove_all(base);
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
