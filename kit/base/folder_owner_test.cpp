#include "kit/base/folder_owner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace kit {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

uid_t Owner(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_uid;
}

class FolderOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write into another user's folder";
    char tmpl[] = "/tmp/qv-owner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    user_ = root_ / "user";
    fs::create_directory(user_);
    ASSERT_EQ(::chown(user_.c_str(), kNobody, kNobody), 0);
    std::ofstream(root_ / "roots") << "root's own file";
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  fs::path root_, user_;
};

// What root makes in a folder of another user becomes that user's; what a link in that folder
// reaches, and anything in root's own folders, stays root's.
TEST_F(FolderOwnerTest, EntriesOfAnotherUsersFolderAreGivenToThatUser) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    uid_t want;
    fs::path check;  // the entry whose owner is checked (the made one when empty)
  };
  const Case cases[] = {
      {"a file",
       [&] {
         std::ofstream(user_ / "f") << "x";
         return user_ / "f";
       },
       kNobody,
       {}},
      {"a folder",
       [&] {
         fs::create_directory(user_ / "d");
         return user_ / "d";
       },
       kNobody,
       {}},
      {"a file in root's folder",
       [&] {
         std::ofstream(root_ / "g") << "x";
         return root_ / "g";
       },
       0,
       {}},
      {"a link to root's file",
       [&] {
         fs::create_symlink(root_ / "roots", user_ / "l");
         return user_ / "l";
       },
       0, root_ / "roots"},
      {"a second name of root's file",
       [&] {
         fs::create_hard_link(root_ / "roots", user_ / "h");
         return user_ / "h";
       },
       0, root_ / "roots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = c.make();
    GiveToFolderOwner(made.string());
    EXPECT_EQ(Owner(c.check.empty() ? made : c.check), c.want);
  }
  // A descriptor opened through a link is not given either.
  int fd = ::open((user_ / "l").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  GiveToFolderOwner((user_ / "l").string(), fd);
  ::close(fd);
  EXPECT_EQ(Owner(root_ / "roots"), 0u);
  // One opened by the caller and still named by its path is.
  fd = ::open((user_ / "n").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  GiveToFolderOwner((user_ / "n").string(), fd);
  ::close(fd);
  EXPECT_EQ(Owner(user_ / "n"), kNobody);
}

}  // namespace
}  // namespace kit
