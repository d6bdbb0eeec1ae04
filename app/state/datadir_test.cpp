/*
 * Checks how the data folder's path is derived, how it and its subfolders are made private, and
 * how the lock keeps a second holder out. The path tests pass a hand-made DirEnv, so the real
 * environment plays no part and nothing on disk is touched. The others work on a fresh mkdtemp
 * folder, loosen modes or plant links in it, call the code, and read the result back with stat or
 * lstat. The links of another user can be planted only by root, so that test skips itself
 * otherwise.
 */
#include "app/state/datadir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/core/test_util.h"

namespace app {
namespace {

// Each row fills DirEnv in member order, xdg_config_home then home; members not given stay
// nullopt. An empty or relative XDG value falls through to the home, and without a home only an
// absolute XDG value still gives a path.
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
    // Fatal, unlike the check below, so that the value is read only from a result that has one.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DataDir, FlagIsMadeAbsoluteAgainstTheStartingDirectory) {
  DirEnv env{"/xdg", "/home/u"};
  EXPECT_EQ(*ResolveDataDir("data", "/start/here", env), "/start/here/data");
  // Joined to "/start/./a/../b/", normalised to "/start/b/", then the trailing slash is dropped.
  // The work is purely lexical, so none of these folders has to exist.
  EXPECT_EQ(*ResolveDataDir("./a/../b/", "/start", env), "/start/b");
  EXPECT_EQ(*ResolveDataDir("../up", "/start/here", env), "/start/up");
  EXPECT_EQ(*ResolveDataDir("/abs/dir", "/start", env), "/abs/dir");
  // An empty flag counts as no flag: the environment decides and the starting directory is not
  // used.
  EXPECT_EQ(*ResolveDataDir("", "/start", env), "/xdg/quorvanta");
}

TEST(DataDir, MakeDataDirs) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/qv-datadir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Neither "deep" nor "data" exists yet, so the call must make the parent as well.
  std::string dir = std::string(tmpl) + "/deep/data";
  ASSERT_TRUE(MakeDataDirs(dir));
  // The folders it makes, and existing ones that others could read or enter, are private.
  for (bool again : {false, true}) {
    // "/.." is "deep", the parent made on the way. It is never loosened, so it must read 0700 in
    // both rounds.
    for (auto sub : {"/..", "", "/cache", "/assets"}) {
      struct stat st {};
      ASSERT_EQ(stat((dir + sub).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u) << sub << (again ? " again" : "");
      // The data folder and its two folders, not the parents made with it.
      if (!again && std::string(sub) != "/..") {
        // Loosened after the check, so the call at the end of the round meets existing folders
        // with mode 0755. The second round then expects 0700 again, which proves that old folders
        // are tightened and not just new ones made private.
        ASSERT_TRUE(setMode(dir + sub, 0755));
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

// Rows fill DirEnv in the order config, home, data, cache, and the result lists data before cache.
// "rel" and "" are ignored in favour of the home. With "/d" and no home, the data folder is still
// found while the cache has no base and is left out, so the list may hold one entry.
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
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // their modes are set.
    std::ofstream(top / "hsts-storage.sqlite") << "x";
    std::ofstream(top / "storage" / "deep" / "f") << "x";
    std::ofstream(base / "outside") << "x";
  }
  // The link lies inside the tree and its target outside. Were it followed, "outside" would drop
  // from 0644 to 0600 and the check on it below would fail.
  fs::create_symlink(base / "outside", top / "link");
  // Modes are set explicitly, so the starting point does not depend on the umask of whoever runs
  // the test.
  for (const auto& p : {top, top / "storage", top / "storage" / "deep"}) {
    ASSERT_TRUE(setMode(p, 0755));
  }
  for (const auto& p : {top / "hsts-storage.sqlite", base / "outside"}) {
    ASSERT_TRUE(setMode(p, 0644));
  }
  // Owner rights 7 differ from the 6 of the other files, which shows that only group and other
  // bits are cleared: 0754 becomes 0700 where 0644 becomes 0600.
  ASSERT_TRUE(setMode(top / "storage" / "deep" / "f", 0754));
  ASSERT_TRUE(MakePrivateTree(top.string()));
  auto mode = [](const fs::path& p) {
    struct stat st {};
    // EXPECT, because a lambda that returns a value cannot use the ASSERT macros.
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
    // flock ties a lock to the open file description, not to the process, so a second open in this
    // same process conflicts just as another copy of the program would.
    auto second = DataDirLock::Acquire(dir);
    ASSERT_FALSE(second);
    EXPECT_TRUE(kit::Is(second.error(), ErrDataDirInUse));
    EXPECT_NE(second.error().Message().find(dir), std::string::npos);
    // Moving the hold keeps it.
    DataDirLock moved = std::move(*first);
    // The move took the descriptor and left -1 in `first`, so `moved` alone now holds the lock and
    // closes it at the end of the block.
    EXPECT_FALSE(DataDirLock::Acquire(dir));
  }
  // Released with its owner; another folder was never affected.
  EXPECT_TRUE(DataDirLock::Acquire(dir));
  std::filesystem::remove_all(tmpl);
}

// Root with a data folder of another user: whatever that user links in place of the program's
// folders and files is refused, and nothing of root's outside changes.
TEST(DataDir, RootNeverFollowsTheLinksOfTheFoldersOwner) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act in another user's folder";
  constexpr uid_t kUser = 4242;  // no password entry needed
  char tmpl[] = "/tmp/qv-hostile-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  const fs::path roots = base / "roots";  // root's, outside the user's folders
  fs::create_directories(roots / "folder");
  std::ofstream(roots / "file") << "root's text";
  ASSERT_TRUE(setMode(roots, 0755));
  ASSERT_TRUE(setMode(roots / "folder", 0755));
  ASSERT_TRUE(setMode(roots / "file", 0644));
  const fs::path home = base / "home";
  // lchown changes the link itself; chown would follow it and hand root's own file to the user.
  auto as_user = [&](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0); };
  // Lists path, mode and owner of everything below "roots". The iterator does not yield the folder
  // it starts from, so the mode of "roots" is added separately.
  auto snapshot = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(base / "roots")) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out.push_back(e.path().string() + " " + std::to_string(st.st_mode) + " " +
                    std::to_string(st.st_uid));
    }
    struct stat st {};
    ::lstat(roots.c_str(), &st);
    out.push_back(std::to_string(st.st_mode));
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> plant;
    std::function<bool(const fs::path& data)> run;
    const char* cause;
  };
  const Case cases[] = {
      {"the data folder is a link to root's folder",
       [&](const fs::path& d) {
         fs::create_symlink(roots / "folder", d);
         as_user(d);
       },
       [](const fs::path& d) { return static_cast<bool>(MakeDataDirs(d.string())); },
       "symbolic link of user 4242"},
      {"cache is a link to root's folder",
       [&](const fs::path& d) {
         // Here the data folder is a real one of the user's and only the entry inside it is a
         // link, so the refusal has to come from opening "cache", not from opening the data
         // folder.
         fs::create_directory(d);
         as_user(d);
         fs::create_symlink(roots / "folder", d / "cache");
         as_user(d / "cache");
       },
       [](const fs::path& d) { return static_cast<bool>(MakeDataDirs(d.string())); },
       "is a symbolic link: refused"},
      {"the lock is a link to root's file",
       [&](const fs::path& d) {
         fs::create_directory(d);
         as_user(d);
         fs::create_symlink(roots / "file", d / "quorvanta.lock");
         as_user(d / "quorvanta.lock");
       },
       [](const fs::path& d) { return static_cast<bool>(DataDirLock::Acquire(d.string())); },
       "is a symbolic link: refused"},
      {"the web engine's folder is a link to root's folder",
       [&](const fs::path& d) {
         // Points at "roots" itself: a walk that followed it would strip the 0755 and 0644 modes
         // below, and the snapshot would differ.
         fs::create_symlink(roots, d);
         as_user(d);
       },
       [](const fs::path& d) { return static_cast<bool>(MakePrivateTree(d.string())); },
       "symbolic link of user 4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case plants something else under the same name, so the home starts empty each time.
    // remove_all deletes links without following them, which leaves "roots" intact for the next
    // case.
    fs::remove_all(home);
    fs::create_directory(home);
    as_user(home);
    const auto before = snapshot();
    const fs::path data = home / "data";
    c.plant(data);
    // Swallows whatever the refused call writes to stderr; the captured text is dropped, not
    // checked.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.run(data));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(roots / "folder" / "cache"));
    EXPECT_FALSE(fs::exists(roots / "folder" / "quorvanta.lock"));
  }
  // The messages name the cause.
  fs::remove_all(home);
  fs::create_directory(home);
  as_user(home);
  fs::create_symlink(roots / "folder", home / "data");
  as_user(home / "data");
  auto refused = MakeDataDirs((home / "data").string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("symbolic link of user 4242"), std::string::npos)
      << refused.error().Message();
  // Made by root in the user's home, the folders are root's own: nothing of root's is handed to
  // the user.
  fs::remove(home / "data");
  ASSERT_TRUE(MakeDataDirs((home / "data").string()));
  for (const char* sub : {"", "/cache", "/assets"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(((home / "data").string() + sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << sub;
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace app
