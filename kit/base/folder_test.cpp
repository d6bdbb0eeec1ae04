#include "kit/base/folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kit {
namespace {

namespace fs = std::filesystem;

// A user without a password entry: only its number matters for ownership.
constexpr uid_t kOtherUser = 4242;
constexpr uid_t kThirdUser = 4343;

struct Entry {
  uid_t uid = 0;
  mode_t mode = 0;
  std::string content;
  bool operator==(const Entry&) const = default;
};

Entry EntryAt(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  Entry e{st.st_uid, st.st_mode, {}};
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    e.content = ss.str();
  }
  return e;
}

// Sets the mode of the folder or file at `p` on a descriptor of it, never through a link.
void SetMode(const fs::path& p, mode_t mode) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << p;
  ASSERT_EQ(::fchmod(fd.get(), mode), 0) << p;
}

// Gives the folder or file at `p` to `uid`:`gid` on a descriptor of it, never through a link.
void SetOwner(const fs::path& p, uid_t uid, gid_t gid) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << p;
  ASSERT_EQ(::fchown(fd.get(), uid, gid), 0) << p;
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-folder-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    SetMode(top_, 0755);
    // Outside the folder the program works in: a file and a folder of this process's user
    // with modes that the program's own rules would change.
    outside_ = top_ / "outside";
    fs::create_directory(outside_);
    SetMode(outside_, 0755);
    std::ofstream(outside_ / "file") << "outside's own text";
    SetMode(outside_ / "file", 0644);
    fs::create_directory(outside_ / "sub");
    SetMode(outside_ / "sub", 0755);
    work_ = top_ / "work";
    fs::create_directory(work_);
  }
  void TearDown() override {
    if (!top_.empty()) fs::remove_all(top_);
  }
  // Everything outside, as it is now.
  std::vector<std::pair<std::string, Entry>> Outside() const {
    std::vector<std::pair<std::string, Entry>> out = {{outside_, EntryAt(outside_)}};
    for (const auto& e : fs::recursive_directory_iterator(outside_)) {
      out.emplace_back(e.path(), EntryAt(e.path()));
    }
    return out;
  }
  bool Root() const { return ::geteuid() == 0; }
  fs::path top_, outside_, work_;
};

// Whatever another user puts where the program expects its own file or folder is refused,
// with a message that names the entry, and nothing it points at changes.
TEST_F(FolderTest, EntriesThatAreNotTheProgramsOwnAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    bool folder;        // opened as a folder (Sub) rather than as a file
    int flags;          // for a file
    const char* cause;  // a piece of the refusal's text
  };
  const Case cases[] = {
      {"a link to a file, written",
       [&](const fs::path& p) { fs::create_symlink(outside_ / "file", p); }, false,
       O_RDWR | O_APPEND | O_CREAT, "is a symbolic link: refused"},
      {"a link to a file, truncated",
       [&](const fs::path& p) { fs::create_symlink(outside_ / "file", p); }, false,
       O_WRONLY | O_CREAT | O_TRUNC, "is a symbolic link: refused"},
      {"a link to a file, read",
       [&](const fs::path& p) { fs::create_symlink(outside_ / "file", p); }, false, O_RDONLY,
       "is a symbolic link: refused"},
      {"a dangling link, created",
       [&](const fs::path& p) { fs::create_symlink(outside_ / "new", p); }, false,
       O_WRONLY | O_CREAT, "is a symbolic link: refused"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false,
       O_RDONLY, "not a regular file"},
      {"a FIFO, written", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false,
       O_WRONLY | O_CREAT, "not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false, O_RDONLY,
       "not a regular file"},
      {"a second name of a file outside, written",
       [&](const fs::path& p) { fs::create_hard_link(outside_ / "file", p); }, false,
       O_WRONLY | O_CREAT | O_TRUNC, "another name (a hard link)"},
      {"a link to a folder", [&](const fs::path& p) { fs::create_symlink(outside_, p); }, true, 0,
       "is a symbolic link: refused"},
      {"a file where a folder is expected", [](const fs::path& p) { std::ofstream(p) << "x"; },
       true, 0, "is not a folder: refused"},
  };
  auto folder = Folder::Open(work_.string());
  ASSERT_TRUE(folder) << folder.error().Message();
  const auto before = Outside();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = work_ / "entry";
    fs::remove_all(at);
    c.plant(at);
    kit::Error err;
    if (c.folder) {
      auto sub = folder->Sub("entry", 0700);
      ASSERT_FALSE(sub);
      err = sub.error();
    } else {
      auto fd = folder->OpenFile("entry", c.flags);
      ASSERT_FALSE(fd);
      err = fd.error();
    }
    EXPECT_NE(err.Message().find(c.cause), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find(at.string()), std::string::npos) << err.Message();
    EXPECT_EQ(Outside(), before);
    EXPECT_FALSE(fs::exists(outside_ / "new"));
  }
  // A character device (made as root): refused before it is opened.
  if (Root()) {
    fs::remove_all(work_ / "entry");
    ASSERT_EQ(::mknod((work_ / "entry").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    auto fd = folder->OpenFile("entry", O_WRONLY | O_CREAT);
    ASSERT_FALSE(fd);
    EXPECT_NE(fd.error().Message().find("not a regular file"), std::string::npos);
  }
}

TEST_F(FolderTest, OwnFilesAreOpenedMadeRenamedAndRemovedInsideTheFolder) {
  auto folder = Folder::Open((work_ / "a" / "b").string(), 0700);
  ASSERT_TRUE(folder) << folder.error().Message();
  EXPECT_TRUE(fs::is_directory(work_ / "a" / "b"));
  {
    auto fd = folder->OpenFile("f", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_EQ(::write(fd->get(), "old text", 8), 8);
    // Blocking, whatever it took to open it.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  }
  {
    auto fd = folder->OpenFile("f", O_WRONLY | O_TRUNC);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd->get(), "new", 3), 3);
  }
  EXPECT_EQ(EntryAt(work_ / "a" / "b" / "f").content, "new");
  EXPECT_EQ(EntryAt(work_ / "a" / "b" / "f").mode & 07777, 0600u);
  // A link is renamed itself, never what it names.
  fs::create_symlink(outside_ / "file", work_ / "a" / "b" / "l");
  const auto before = Outside();
  ASSERT_TRUE(folder->Rename("l", "f.1"));
  EXPECT_TRUE(fs::is_symlink(work_ / "a" / "b" / "f.1"));
  auto kept = folder->Rename("f", "f.1", /*replace=*/false);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kit::IsCode(kept.error(), std::errc::file_exists)) << kept.error().Message();
  ASSERT_TRUE(folder->Remove("f.1"));
  ASSERT_TRUE(folder->Remove("f.1"));  // already gone: no error
  EXPECT_EQ(Outside(), before);
  auto st = folder->Stat("f");
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE(S_ISREG((*st)->st_mode));
  EXPECT_FALSE(*folder->Stat("missing"));
  // One name only.
  EXPECT_FALSE(folder->OpenFile("../f", O_RDONLY));
  EXPECT_FALSE(folder->Sub(".."));
}

// Made private: this user's folders and files below, never across a link or into a mount.
TEST_F(FolderTest, PrivateTreeNeverCrossesALinkOrAMount) {
  const fs::path tree = work_ / "tree";
  fs::create_directories(tree / "d" / "e");
  std::ofstream(tree / "d" / "e" / "f") << "x";
  for (const auto& p : {tree, tree / "d", tree / "d" / "e"}) SetMode(p, 0755);
  SetMode(tree / "d" / "e" / "f", 0644);
  fs::create_symlink(outside_, tree / "d" / "to-folder");
  fs::create_symlink(outside_ / "file", tree / "d" / "to-file");
  const auto before = Outside();
  auto folder = Folder::Open(tree.string());
  ASSERT_TRUE(folder);
  ASSERT_TRUE(folder->MakePrivateTree());
  for (const auto& p : {tree, tree / "d", tree / "d" / "e"}) {
    EXPECT_EQ(EntryAt(p).mode & 07777, 0700u) << p;
  }
  EXPECT_EQ(EntryAt(tree / "d" / "e" / "f").mode & 07777, 0600u);
  EXPECT_EQ(Outside(), before);

  if (!Root()) GTEST_SKIP() << "mounts need root";
  // In a mount namespace of a child's own: a tmpfs and a bind mount of the outside folder
  // inside the tree are not entered.
  SetMode(tree, 0755);
  fs::create_directory(tree / "tmpfs");
  fs::create_directory(tree / "bind");
  pid_t child = ::fork();
  if (child == 0) {
    ::umask(0);  // the child's folders get exactly the modes it asks for
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (tree / "tmpfs").c_str(), "tmpfs", 0, "mode=0755") != 0 ||
        ::mkdir((tree / "tmpfs" / "inner").c_str(), 0755) != 0 ||
        ::mount(outside_.c_str(), (tree / "bind").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(126);
    }
    auto f = Folder::Open(tree.string());
    if (!f || !f->MakePrivateTree()) _exit(2);
    if ((EntryAt(tree).mode & 07777) != 0700) _exit(3);
    if ((EntryAt(tree / "tmpfs").mode & 07777) != 0755) _exit(4);
    if ((EntryAt(tree / "tmpfs" / "inner").mode & 07777) != 0755) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 126) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Outside(), before);
}

// Emptied: every file, link and folder below, at any depth, without following a link: what the
// links name stays. A bind mount inside is never entered: what it shows stays, with the folders
// that hold it, and the result says something stayed. An empty folder is removed by name.
TEST_F(FolderTest, EmptyRemovesTheTreeButNothingALinkOrAMountLeadsTo) {
  const fs::path tree = work_ / "tree";
  fs::create_directories(tree / "d" / "e");
  std::ofstream(tree / "d" / "e" / "f") << "x";
  std::ofstream(tree / "top") << "y";
  fs::create_symlink(outside_, tree / "d" / "to-folder");
  fs::create_symlink(outside_ / "file", tree / "d" / "to-file");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  const auto before = Outside();
  auto folder = Folder::Open(tree.string());
  ASSERT_TRUE(folder);
  auto names = folder->Names();
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"d", "fifo", "top"}));
  ASSERT_TRUE(folder->Empty());
  EXPECT_TRUE(fs::is_empty(tree));
  EXPECT_EQ(Outside(), before);
  auto parent = Folder::Open(work_.string());
  ASSERT_TRUE(parent);
  ASSERT_TRUE(parent->Remove("tree"));
  EXPECT_FALSE(fs::exists(tree));

  if (!Root()) GTEST_SKIP() << "mounts need root";
  fs::create_directories(tree / "held" / "bind");
  std::ofstream(tree / "held" / "gone") << "z";
  pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(outside_.c_str(), (tree / "held" / "bind").c_str(), nullptr, MS_BIND, nullptr) !=
            0) {
      _exit(126);
    }
    auto f = Folder::Open(tree.string());
    if (!f) _exit(2);
    if (f->Empty()) _exit(3);  // the mount stayed: not all gone
    if (!fs::exists(tree / "held" / "bind" / "file")) _exit(4);
    if (fs::exists(tree / "held" / "gone")) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 126) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Outside(), before);
}

// Root in a folder of another user: links that user owns never lead root to a folder of
// root's, and what root makes there stays root's: nothing of root's is handed to that user.
TEST_F(FolderTest, AnotherUsersLinksNeverLeadRootElsewhere) {
  if (!Root()) GTEST_SKIP() << "needs root to act in another user's folder";
  const fs::path home = work_ / "home";
  fs::create_directory(home);
  SetOwner(home, kOtherUser, kOtherUser);
  fs::create_directory(home / "own");
  SetOwner(home / "own", kOtherUser, kOtherUser);
  auto user_link = [&](const fs::path& target, const char* name) {
    fs::create_symlink(target, home / name);
    ASSERT_EQ(::lchown((home / name).c_str(), kOtherUser, kOtherUser), 0);
  };
  user_link(outside_, "to-root");
  user_link(home / "own", "to-own");
  user_link("to-root", "chain");
  fs::create_symlink(outside_, home / "roots-link");  // root's own link: followed
  // A third user's folder, and a link of that user's to it: reached through a link of the
  // first user's, it is still not the first user's folder.
  const fs::path third = work_ / "third";
  fs::create_directories(third / "own");
  SetOwner(third, kThirdUser, kThirdUser);
  SetOwner(third / "own", kThirdUser, kThirdUser);
  fs::create_symlink(third / "own", third / "link");
  ASSERT_EQ(::lchown((third / "link").c_str(), kThirdUser, kThirdUser), 0);
  user_link(third / "link", "via-third");

  const auto before = Outside();
  for (const char* refused :
       {"to-root", "chain", "to-root/sub", "to-root/new", "via-third", "via-third/new"}) {
    SCOPED_TRACE(refused);
    auto f = Folder::Open((home / refused).string(), 0700);
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().Message().find("symbolic link of user 4242"), std::string::npos)
        << f.error().Message();
  }
  EXPECT_EQ(Outside(), before);
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  EXPECT_FALSE(fs::exists(third / "own" / "new"));
  EXPECT_TRUE(Folder::Open((home / "to-own").string()));
  EXPECT_TRUE(Folder::Open((home / "roots-link").string()));

  // Made by root inside the user's folder: root's.
  auto f = Folder::Open((home / "own" / "made" / "deeper").string(), 0700);
  ASSERT_TRUE(f) << f.error().Message();
  auto sub = f->Sub("sub", 0700);
  ASSERT_TRUE(sub);
  auto file = f->OpenFile("file", O_WRONLY | O_CREAT);
  ASSERT_TRUE(file);
  for (const fs::path& made :
       {home / "own" / "made", home / "own" / "made" / "deeper",
        home / "own" / "made" / "deeper" / "sub", home / "own" / "made" / "deeper" / "file"}) {
    EXPECT_EQ(EntryAt(made).uid, 0u) << made;
  }
  // The user's folder is never made private by root.
  SetMode(home / "own", 0755);
  auto own = Folder::Open((home / "own").string());
  ASSERT_TRUE(own);
  own->MakePrivate();
  EXPECT_EQ(EntryAt(home / "own").mode & 07777, 0755u);
  EXPECT_EQ(Outside(), before);
}

}  // namespace
}  // namespace kit
