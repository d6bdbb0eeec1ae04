#include "kit/base/session_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kit {
namespace {

namespace fs = std::filesystem;

// Users without a password entry: only their numbers matter for ownership.
constexpr uid_t kUser = 4252;
constexpr uid_t kThird = 4253;

// Unsets an environment variable until destroyed.
class Unset {
 public:
  explicit Unset(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::unsetenv(name);
  }
  ~Unset() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Root started without sudo acts for the owner of its data folder, reached as the program
// reaches its folders: a link of that user's that leads to a third user's folder does not make
// root act for the third user.
TEST(SessionUserTest, RootActsForTheOwnerOfTheDataFolderReachedSafely) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Unset sudo_uid("SUDO_UID"), sudo_gid("SUDO_GID");
  char tmpl[] = "/tmp/qv-session-user-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path top = tmpl;
  fs::permissions(top, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path home = top / "home", third = top / "third";
  for (const auto& [dir, uid] : {std::pair{home, kUser}, {home / "data", kUser}, {third, kThird}}) {
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
  }
  fs::create_symlink(third, home / "to-third");
  ASSERT_EQ(::lchown((home / "to-third").c_str(), kUser, kUser), 0);

  const SessionUser user = FindSessionUser((home / "data").string());
  EXPECT_EQ(user.uid, kUser);
  EXPECT_EQ(user.gid, kUser);
  EXPECT_TRUE(user.switch_user);
  for (const fs::path& roots : {top / "home" / "to-third", top}) {
    SCOPED_TRACE(roots.string());
    const SessionUser self = FindSessionUser(roots.string());
    EXPECT_EQ(self.uid, 0u);
    EXPECT_FALSE(self.switch_user);
  }
  fs::remove_all(top);
}

}  // namespace
}  // namespace kit
