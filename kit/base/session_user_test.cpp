#include "kit/base/session_user.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/folder.h"

namespace kit {
namespace {

namespace fs = std::filesystem;

// Users without a password entry: only their numbers matter for ownership.
constexpr uid_t kUser = 4252;
constexpr uid_t kThird = 4253;

// Sets the mode and owner of the folder at `p` on a descriptor of it, never through a link.
void FolderModeAndOwner(const fs::path& p, mode_t mode, uid_t uid, gid_t gid) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << p;
  ASSERT_EQ(::fchmod(fd.get(), mode), 0) << p;
  ASSERT_EQ(::fchown(fd.get(), uid, gid), 0) << p;
}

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
  FolderModeAndOwner(top, 0711, 0, 0);
  const fs::path home = top / "home", third = top / "third";
  for (const auto& [dir, uid] : {std::pair{home, kUser}, {home / "data", kUser}, {third, kThird}}) {
    fs::create_directories(dir);
    FolderModeAndOwner(dir, 0755, uid, uid);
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

// Root started through sudo acts for the user the environment names, but only as the user
// database knows that user: the group and home are the database's, and values that do not fit
// together (or a user the database does not know) are ignored, so a child never keeps root's
// group. "sync" (uid 4) has primary group 65534 in Debian's base accounts, unlike its uid.
TEST(SessionUserTest, SudoEnvironmentIsCheckedAgainstTheUserDatabase) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const struct passwd* sync = ::getpwnam("sync");
  if (!sync || sync->pw_uid != 4 || sync->pw_gid != 65534) GTEST_SKIP() << "no Debian sync user";
  const std::string sync_home = sync->pw_dir;
  // A user with a supplementary group, where the system has one.
  std::optional<std::pair<std::string, std::string>> member;  // uid, supplementary gid
  if (const struct passwd* pg = ::getpwnam("postgres")) {
    if (const struct group* g = ::getgrnam("ssl-cert"); g && g->gr_gid != pg->pw_gid) {
      member = {std::to_string(pg->pw_uid), std::to_string(g->gr_gid)};
    }
  }
  using Env = std::optional<std::string>;
  struct Case {
    const char* name;
    Env uid, gid, user;
    bool switched;
  };
  std::vector<Case> cases = {
      {"sudo for sync", "4", "65534", "sync", true},
      {"no SUDO_GID or SUDO_USER", "4", std::nullopt, std::nullopt, true},
      {"root's group", "4", "0", "sync", false},
      {"a group the user is not in", "4", "4", "sync", false},
      {"unknown user", "4252", "4252", std::nullopt, false},
      {"root", "0", "0", "root", false},
      {"trailing text", "4x", "65534", std::nullopt, false},
      {"leading space", " 4", "65534", std::nullopt, false},
      {"sign", "+4", "65534", std::nullopt, false},
      {"negative", "-4", "65534", std::nullopt, false},
      {"empty", "", "65534", std::nullopt, false},
      {"out of range", "4294967300", "65534", std::nullopt, false},
      {"group with text", "4", "65534 ", "sync", false},
      {"no SUDO_UID", std::nullopt, "65534", "sync", false},
  };
  Unset sudo_uid("SUDO_UID"), sudo_gid("SUDO_GID"), sudo_user("SUDO_USER");
  auto set = [](const char* name, const Env& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("SUDO_UID", c.uid);
    set("SUDO_GID", c.gid);
    set("SUDO_USER", c.user);
    const SessionUser user = FindSessionUser();
    EXPECT_EQ(user.switch_user, c.switched);
    if (c.switched) {
      EXPECT_EQ(user.uid, 4u);
      EXPECT_EQ(user.gid, 65534u);
      EXPECT_EQ(user.home, sync_home);
    } else {
      EXPECT_EQ(user.uid, 0u);
      EXPECT_EQ(user.gid, ::getgid());
    }
  }
  if (member) {
    set("SUDO_UID", member->first);
    set("SUDO_GID", member->second);
    ::unsetenv("SUDO_USER");
    const SessionUser user = FindSessionUser();
    EXPECT_TRUE(user.switch_user);
    EXPECT_EQ(std::to_string(user.uid), member->first);
    EXPECT_NE(std::to_string(user.gid), member->second);  // the primary group, not the one named
    EXPECT_NE(user.gid, 0u);
  }
  // pkexec names the user in PKEXEC_UID alone; sudo's values, when they fit, come first.
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  Unset pkexec("PKEXEC_UID");
  for (const auto& [value, switched] :
       {std::pair{"4", true}, {"0", false}, {"4252", false}, {"4x", false}, {"", false}}) {
    SCOPED_TRACE(std::string("PKEXEC_UID=") + value);
    ::setenv("PKEXEC_UID", value, 1);
    const SessionUser user = FindSessionUser();
    EXPECT_EQ(user.switch_user, switched);
    EXPECT_EQ(user.uid, switched ? 4u : 0u);
    if (switched) {
      EXPECT_EQ(user.gid, 65534u);
      EXPECT_EQ(user.name, "sync");
      EXPECT_EQ(user.home, sync_home);
    }
  }
}

// Root started on a folder of a user the database does not know, whose group is root's, gives
// that user "nogroup", not root's group; with sudo values that do not fit, the folder decides.
TEST(SessionUserTest, FolderOwnerNeverGetsRootsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Unset sudo_uid("SUDO_UID"), sudo_gid("SUDO_GID"), sudo_user("SUDO_USER");
  ::setenv("SUDO_UID", "4252", 1);  // unknown to the database: ignored
  ::setenv("SUDO_GID", "0", 1);
  char tmpl[] = "/tmp/qv-session-group-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path top = tmpl;
  FolderModeAndOwner(top, 0700, kUser, 0);
  const SessionUser user = FindSessionUser(top.string());
  EXPECT_TRUE(user.switch_user);
  EXPECT_EQ(user.uid, kUser);
  EXPECT_EQ(user.gid, 65534u);
  fs::remove_all(top);
}

}  // namespace
}  // namespace kit
