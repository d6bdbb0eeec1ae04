// The desktop's proxy settings in a session bus of the test's own (dbus-run-session) with
// dconf's store in a temporary home, and KDE's file beside it; and, as root for another user,
// the recovery record and the user's files under hostile conditions, with gsettings replaced by
// a script that notes who ran it.
#include "pelorix/common/settings/system_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "kit/base/spawn.h"
#include "tests/support/desktop_proxy.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace pelorix::common::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set for the runs of this binary inside the test's session bus: the temporary home.
constexpr const char* kHomeVar = "QV_SYSTEM_PROXY_TEST_HOME";
constexpr const char* kKdeBefore =
    "[Proxy Settings]\nProxyType=0\nNoProxyFor=localhost\n\n[Other]\nkept=1\n";

std::string Get(const std::string& schema, const std::string& key) {
  auto out = kit::RunProgram({"gsettings", "get", schema, key});
  EXPECT_TRUE(out) << out.error().Message();
  std::string s = out ? *out : "";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void Set(const std::string& schema, const std::string& key, const std::string& value) {
  auto out = kit::RunProgram({"gsettings", "set", schema, key, value});
  ASSERT_TRUE(out) << out.error().Message();
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Options TestOptions(const std::string& home) {
  Options o;
  o.user = FindSessionUser();
  o.recovery_file = home + "/recovery";
  o.desktop = "ubuntu:KDE";
  o.kde_config_dir = home + "/kde";
  return o;
}

// Runs this binary's tests matching `filter` inside a new session bus with a temporary home;
// the exit status.
int RunInSession(const std::string& home, const std::string& filter, const std::string& die) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  qv::testing::Program p("dbus-run-session", {"--", self}, [home, die, filter] {
    ::setenv("GTEST_FILTER", filter.c_str(), 1);
    ::setenv(kHomeVar, home.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "dconf", 1);
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
    if (!die.empty()) ::setenv("QV_SYSTEM_PROXY_TEST_DIE", "1", 1);
    return true;
  });
  const int status = p.Wait(60s);
  if (status != 0) ADD_FAILURE() << filter << " ended with " << status << ":\n" << p.Terminal();
  return status;
}

TEST(SystemProxyTest, GnomeAndKdeInADbusSession) {
  for (const char* tool : {"dbus-run-session", "gsettings"}) {
    if (!kit::RunProgram({"sh", "-c", std::string("command -v ") + tool})) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  auto tmp = qv::testing::TempDir::Create("qv-sysproxy");
  ASSERT_TRUE(tmp);
  const std::string home = tmp->Path().string();
  fs::create_directories(home + "/run");
  fs::permissions(home + "/run", fs::perms::owner_all);
  RunInSession(home, "SystemProxyInSession.*", "");
  EXPECT_TRUE(fs::exists(home + "/done")) << "the steps in the session did not run to the end";
}

// The steps inside the session bus (skipped elsewhere).
TEST(SystemProxyInSession, SetWhileEnabledAndPutBackAfterDisableAndAfterACrash) {
  const char* home_env = std::getenv(kHomeVar);
  if (!home_env || std::getenv("QV_SYSTEM_PROXY_TEST_DIE")) GTEST_SKIP() << "runs in a session";
  const std::string home = home_env;
  const Options o = TestOptions(home);
  auto before = [&] {
    Set("org.gnome.system.proxy", "mode", "'auto'");
    Set("org.gnome.system.proxy.http", "host", "'old.example'");
    Set("org.gnome.system.proxy.http", "port", "3128");
    fs::create_directories(o.kde_config_dir);
    std::ofstream(o.kde_config_dir + "/kioslaverc") << kKdeBefore;
  };
  auto expect_before = [&] {
    EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'auto'");
    EXPECT_EQ(Get("org.gnome.system.proxy.http", "host"), "'old.example'");
    EXPECT_EQ(Get("org.gnome.system.proxy.http", "port"), "3128");
    EXPECT_EQ(Read(o.kde_config_dir + "/kioslaverc"), kKdeBefore);
    EXPECT_FALSE(fs::exists(o.recovery_file));
  };
  auto expect_set = [&] {
    EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'manual'");
    for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                               "org.gnome.system.proxy.socks"}) {
      EXPECT_EQ(Get(schema, "host"), "'127.0.0.1'") << schema;
      EXPECT_EQ(Get(schema, "port"), "7890") << schema;
    }
    const std::string kde = Read(o.kde_config_dir + "/kioslaverc");
    for (const char* line :
         {"ProxyType=1\n", "httpProxy=http://127.0.0.1 7890\n",
          "httpsProxy=http://127.0.0.1 7890\n", "socksProxy=socks://127.0.0.1 7890\n",
          "NoProxyFor=localhost\n", "[Other]\nkept=1\n"}) {
      EXPECT_NE(kde.find(line), std::string::npos) << line << " in\n" << kde;
    }
    EXPECT_TRUE(fs::exists(o.recovery_file));
  };

  // Enabled, then disabled.
  before();
  auto proxy = NewSystemProxy("127.0.0.1", 7890, true, o);
  ASSERT_TRUE(proxy->Enable());
  EXPECT_TRUE(proxy->IsEnabled());
  expect_set();
  ASSERT_TRUE(proxy->Disable());
  EXPECT_FALSE(proxy->IsEnabled());
  expect_before();

  // Enabled by a run killed with SIGKILL, put back by the next start.
  before();
  qv::testing::Program crashing(fs::read_symlink("/proc/self/exe").string(), {}, [] {
    ::setenv("GTEST_FILTER", "SystemProxyInSession.EnableAndDie", 1);
    ::setenv("QV_SYSTEM_PROXY_TEST_DIE", "1", 1);
    return true;
  });
  EXPECT_EQ(crashing.Wait(60s), -SIGKILL) << crashing.Terminal();
  expect_set();
  ASSERT_TRUE(RestoreAfterCrash(o));
  expect_before();
  // Nothing left to put back.
  ASSERT_TRUE(RestoreAfterCrash(o));
  expect_before();
  std::ofstream(home + "/done") << "done";
}

TEST(SystemProxyInSession, EnableAndDie) {
  const char* home = std::getenv(kHomeVar);
  if (!home || !std::getenv("QV_SYSTEM_PROXY_TEST_DIE")) GTEST_SKIP() << "a crashing run";
  auto proxy = NewSystemProxy("127.0.0.1", 7890, true, TestOptions(home));
  ASSERT_TRUE(proxy->Enable());
  ::kill(::getpid(), SIGKILL);
}

// Without GNOME's settings or KDE, enabling says so.
TEST(SystemProxyTest, NoDesktopSettingsIsAnError) {
  Options o;
  o.user = FindSessionUser();
  o.user.home = "/nonexistent";
  auto proxy = NewSystemProxy("127.0.0.1", 1, false, o);
  // gsettings may know the schema on this machine: then GNOME's settings exist.
  if (kit::RunProgram({"gsettings", "get", "org.gnome.system.proxy", "mode"})) {
    GTEST_SKIP() << "GNOME's proxy settings are installed here";
  }
  auto st = proxy->Enable();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no desktop proxy settings found (GNOME's or KDE's)");
}

// ----------------------------------------------------------------- as root for another user

// Sets an environment variable until destroyed (unset with nullopt).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Ids no account uses: the desktop user, and a third user.
constexpr uid_t kUser = 64721;
constexpr gid_t kUserGroup = 64722;
constexpr uid_t kOther = 64723;

using qv::testing::kRootKdeProxy;
using qv::testing::kUserKdeProxySet;
using qv::testing::OwnerOf;
using qv::testing::ProxyRecoveryRecord;

void Own(const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

// A folder tree with root's home, the user's home and data folder, and a bin folder whose
// gsettings and dbus-send note the uid that ran them and their arguments. PATH, HOME and
// XDG_CONFIG_HOME point into it while the fixture lives.
class AsAnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    auto tmp = qv::testing::TempDir::Create("qv-sysproxy-user");
    ASSERT_TRUE(tmp);
    tmp_.emplace(std::move(*tmp));
    base_ = tmp_->Path().string();
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(base_ + "/bin");
    log_ = base_ + "/bin/ran";
    std::ofstream(log_).flush();
    fs::permissions(log_, fs::perms::all);
    qv::testing::WriteNotingDesktopTools(base_ + "/bin", log_);
    // Root's home: private, with root's own KDE file.
    root_home_ = base_ + "/root";
    fs::create_directories(root_home_ + "/.config");
    fs::permissions(root_home_, fs::perms::owner_all);
    root_kde_ = root_home_ + "/.config/kioslaverc";
    std::ofstream(root_kde_) << kRootKdeProxy;
    // The user's home, data folder and KDE file, all the user's.
    home_ = base_ + "/home";
    for (const char* dir : {"", "/.config", "/data", "/data/cache"}) {
      fs::create_directories(home_ + dir);
      Own(home_ + dir, kUser, kUserGroup);
    }
    user_kde_ = home_ + "/.config/kioslaverc";
    std::ofstream(user_kde_) << kUserKdeProxySet;
    Own(user_kde_, kUser, kUserGroup);
    record_ = home_ + "/data/cache/system-proxy.recovery";
    path_.emplace("PATH", base_ + "/bin:" + std::string(std::getenv("PATH")));
    home_env_.emplace("HOME", root_home_);
    xdg_.emplace("XDG_CONFIG_HOME", std::nullopt);
  }

  // Options for the user, as root started through sudo would find them.
  Options ForUser() const {
    Options o;
    o.user = {.uid = kUser, .gid = kUserGroup, .home = home_, .switch_user = true};
    o.recovery_file = record_;
    o.desktop = "KDE";
    return o;
  }
  // Options for root itself.
  Options ForRoot() const {
    Options o;
    o.user = {.uid = 0, .gid = 0, .home = root_home_, .switch_user = false};
    o.recovery_file = record_;
    o.desktop = "KDE";
    return o;
  }

  void WriteOwned(const std::string& path, const std::string& text, uid_t uid) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    Own(path, uid, uid == 0 ? 0 : kUserGroup);
  }

  std::string Ran() const { return Read(log_); }

  std::optional<qv::testing::TempDir> tmp_;
  std::string base_, log_, root_home_, root_kde_, home_, user_kde_, record_;
  std::optional<ScopedEnv> path_, home_env_, xdg_;
};

// A record is applied only when it is the session user's own, written for that user, and holds
// proxy settings only; anything else changes nothing (no program run, no file written) and
// stays where it was, and the reason is given.
TEST_F(AsAnotherUser, RecoveryRecordsThatMayNotSpeakForTheUserAreIgnored) {
  struct Case {
    const char* name;
    // Puts the record in place; returns its path.
    std::function<std::string()> plant;
    bool for_root = false;
    const char* refusal = nullptr;  // nullptr: applied
  };
  const std::string valid = ProxyRecoveryRecord(kUser);
  std::string big = valid;
  while (big.size() <= 8192) big += "kde\thttpProxy\thttp://old.example 3128\n";
  const std::vector<Case> cases = {
      {"valid",
       [&] {
         WriteOwned(record_, valid, kUser);
         return record_;
       }},
      {"symbolic link",
       [&] {
         WriteOwned(home_ + "/elsewhere", valid, kUser);
         fs::create_symlink(home_ + "/elsewhere", record_);
         return record_;
       },
       false, "it is a symbolic link"},
      {"fifo",
       [&] {
         EXPECT_EQ(::mkfifo(record_.c_str(), 0600), 0);
         Own(record_, kUser, kUserGroup);
         return record_;
       },
       false, "it is not a regular file"},
      {"hard link",
       [&] {
         WriteOwned(home_ + "/elsewhere", valid, kUser);
         fs::create_hard_link(home_ + "/elsewhere", record_);
         return record_;
       },
       false, "it has other names (hard links)"},
      {"owned by root",
       [&] {
         WriteOwned(record_, valid, 0);
         return record_;
       },
       false, "it belongs to uid 0, not to uid 64721 whose settings it would change"},
      {"owned by a third user",
       [&] {
         WriteOwned(record_, valid, kOther);
         return record_;
       },
       false, "it belongs to uid 64723, not to uid 64721 whose settings it would change"},
      {"names another user",
       [&] {
         WriteOwned(record_, ProxyRecoveryRecord(0), kUser);
         return record_;
       },
       false, "it was written for uid 0, not for uid 64721"},
      {"the user's record read by root for itself",
       [&] {
         WriteOwned(record_, ProxyRecoveryRecord(0), kUser);
         return record_;
       },
       true, "its folder belongs to uid 64721, not to root"},
      {"root's record in the user's folder",
       [&] {
         WriteOwned(record_, ProxyRecoveryRecord(0), 0);
         return record_;
       },
       true, "its folder belongs to uid 64721, not to root"},
      {"in a third user's folder",
       [&] {
         const std::string dir = base_ + "/third";
         fs::create_directories(dir);
         Own(dir, kOther, kOther);
         WriteOwned(dir + "/system-proxy.recovery", valid, kUser);
         return dir + "/system-proxy.recovery";
       },
       false, "its folder belongs to uid 64723, neither to uid 64721 nor to root"},
      {"garbage bytes",
       [&] {
         WriteOwned(record_, std::string("\x00\xff\x7f\ngnome\t\t\n", 12), kUser);
         return record_;
       },
       false, "not a system proxy record"},
      {"raw bytes of a KDE file",
       [&] {
         WriteOwned(record_, "kde\t5b50726f787920536574", kUser);  // an older, raw form
         return record_;
       },
       false, "not a complete record"},
      {"a value that is no host",
       [&] {
         WriteOwned(record_, valid + "gnome\torg.gnome.system.proxy.https\thost\t'a'\\''b'\n",
                    kUser);
         return record_;
       },
       false, "line 9 of the record is not a proxy setting"},
      {"a key the proxy never changes",
       [&] {
         WriteOwned(record_, valid + "kde\tNoProxyFor\t*\n", kUser);
         return record_;
       },
       false, "line 9 of the record is not a proxy setting"},
      {"larger than a record",
       [&] {
         WriteOwned(record_, big, kUser);
         return record_;
       },
       false, "it is larger than a record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {record_, home_ + "/elsewhere", base_ + "/third"}) {
      fs::remove_all(p);
    }
    std::ofstream(user_kde_) << kUserKdeProxySet;
    std::ofstream(log_).flush();
    Options o = c.for_root ? ForRoot() : ForUser();
    o.recovery_file = c.plant();
    auto st = RestoreAfterCrash(o);
    EXPECT_EQ(Read(root_kde_), kRootKdeProxy);
    EXPECT_EQ(OwnerOf(root_kde_), 0u);
    if (!c.refusal) {
      ASSERT_TRUE(st) << st.error().Message();
      // Parsed values only, as the user, the mode last; the user's other lines stay.
      EXPECT_EQ(Ran(),
                "64721 gsettings set org.gnome.system.proxy.http port 3128\n"
                "64721 gsettings set org.gnome.system.proxy.http host 'old.example'\n"
                "64721 gsettings set org.gnome.system.proxy mode 'auto'\n"
                "64721 dbus-send --session --type=signal /KIO/Scheduler "
                "org.kde.KIO.Scheduler.reparseSlaveConfiguration string:\n");
      EXPECT_EQ(Read(user_kde_),
                "[Proxy Settings]\nProxyType=0\nhttpProxy=http://old.example 3128\n"
                "NoProxyFor=localhost\n\n[Other]\nkept=1\n");
      EXPECT_EQ(OwnerOf(user_kde_), kUser);
      EXPECT_FALSE(fs::exists(fs::symlink_status(o.recovery_file)));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "ignored " + o.recovery_file + ": " + c.refusal);
    EXPECT_EQ(Ran(), "");
    EXPECT_EQ(Read(user_kde_), kUserKdeProxySet);
    EXPECT_TRUE(fs::exists(fs::symlink_status(o.recovery_file)));
  }
}

// Set and put back for the user as root started through sudo: everything runs and is written as
// the user, the record is the user's and holds parsed values; root's files stay untouched.
TEST_F(AsAnotherUser, EnableAndDisableActAsTheUser) {
  constexpr const char* kBefore =
      "[Proxy Settings]\nProxyType=0\nNoProxyFor=localhost\n\n[Other]\nkept=1\n";
  std::ofstream(user_kde_) << kBefore;
  // Root's data folder: the user's record is still the user's.
  for (const bool roots_folder : {false, true}) {
    SCOPED_TRACE(roots_folder ? "root's data folder" : "the user's data folder");
    std::ofstream(log_).flush();
    Options o = ForUser();
    if (roots_folder) o.recovery_file = root_home_ + "/system-proxy.recovery";
    auto proxy = NewSystemProxy("127.0.0.1", 7890, true, o);
    ASSERT_TRUE(proxy->Enable());
    const std::string record = Read(o.recovery_file);
    EXPECT_EQ(OwnerOf(o.recovery_file), kUser);
    EXPECT_EQ(fs::status(o.recovery_file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(record,
              "quorvanta-system-proxy-record 1\nuid\t64721\n"
              "gnome\torg.gnome.system.proxy\tmode\t'auto'\n"
              "gnome\torg.gnome.system.proxy.http\thost\t'old.example'\n"
              "gnome\torg.gnome.system.proxy.http\tport\t3128\n"
              "gnome\torg.gnome.system.proxy.https\thost\t'old.example'\n"
              "gnome\torg.gnome.system.proxy.https\tport\t3128\n"
              "gnome\torg.gnome.system.proxy.socks\thost\t'old.example'\n"
              "gnome\torg.gnome.system.proxy.socks\tport\t3128\n"
              "kde\tProxyType\t0\nkde-unset\thttpProxy\nkde-unset\thttpsProxy\n"
              "kde-unset\tsocksProxy\n");
    const std::string kde = Read(user_kde_);
    EXPECT_NE(kde.find("ProxyType=1\n"), std::string::npos) << kde;
    EXPECT_NE(kde.find("socksProxy=socks://127.0.0.1 7890\n"), std::string::npos) << kde;
    EXPECT_EQ(OwnerOf(user_kde_), kUser);
    ASSERT_TRUE(proxy->Disable());
    EXPECT_EQ(Read(user_kde_), kBefore);
    EXPECT_EQ(OwnerOf(user_kde_), kUser);
    EXPECT_FALSE(fs::exists(o.recovery_file));
    EXPECT_EQ(Read(root_kde_), kRootKdeProxy);
    // Every program ran as the user.
    std::stringstream ran(Ran());
    int lines = 0;
    for (std::string line; std::getline(ran, line); ++lines) {
      EXPECT_TRUE(line.starts_with("64721 ")) << line;
    }
    EXPECT_GT(lines, 10);
  }
}

// An enabling that fails half-way puts back what it changed and leaves no record: its caller
// drops a proxy whose enabling failed and never disables it.
TEST_F(AsAnotherUser, AFailedEnablePutsBackWhatItChanged) {
  // gsettings refuses to switch the mode, after the addresses were set.
  std::ofstream(base_ + "/bin/gsettings", std::ios::app)
      << "case \"$*\" in *manual*) exit 1;; esac\n";
  auto proxy = NewSystemProxy("127.0.0.1", 7890, false, ForUser());
  EXPECT_FALSE(proxy->Enable());
  EXPECT_FALSE(proxy->IsEnabled());
  EXPECT_FALSE(fs::exists(record_));
  const std::string ran = Ran();
  const size_t refused = ran.find("mode 'manual'");
  ASSERT_NE(refused, std::string::npos) << ran;
  EXPECT_NE(ran.find("set org.gnome.system.proxy.http host 'old.example'", refused),
            std::string::npos)
      << ran;
  EXPECT_NE(ran.find("set org.gnome.system.proxy mode 'auto'", refused), std::string::npos) << ran;
  EXPECT_EQ(Read(user_kde_), kUserKdeProxySet);
}

// Root started on the user's data folder without sudo acts for the folder's owner, so the next
// start puts back what a run that died had saved (as root's own, the record in the user's
// folder would be refused for good, and root's settings never put back).
TEST_F(AsAnotherUser, RootOnTheUsersDataFolderActsForTheUser) {
  constexpr const char* kBefore = "[Proxy Settings]\nProxyType=0\n\n[Other]\nkept=1\n";
  std::ofstream(user_kde_) << kBefore;
  ScopedEnv sudo_uid("SUDO_UID", std::nullopt), sudo_gid("SUDO_GID", std::nullopt);
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  auto options = [&] {
    Options o = OptionsFromEnvironment(record_);
    o.user.home = home_;  // the test's user has no account that names its home
    return o;
  };
  const Options o = options();
  EXPECT_EQ(o.user.uid, kUser);
  EXPECT_EQ(o.user.gid, kUserGroup);
  EXPECT_TRUE(o.user.switch_user);
  // Enabled, then the run dies: the record stays.
  ASSERT_TRUE(NewSystemProxy("127.0.0.1", 7890, false, o)->Enable());
  EXPECT_EQ(OwnerOf(record_), kUser);
  EXPECT_NE(Read(user_kde_), kBefore);
  auto restored = RestoreAfterCrash(options());
  EXPECT_TRUE(restored) << restored.error().Message();
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_EQ(Read(user_kde_), kBefore);
  EXPECT_EQ(Read(root_kde_), kRootKdeProxy);
}

// Links the user lays in the way lead nowhere of root's: KDE's file or folder pointing at
// root's fails the start, and root's file is neither changed nor copied into the record.
TEST_F(AsAnotherUser, TheUsersLinksDoNotReachRootsFiles) {
  struct Case {
    const char* name;
    std::function<void()> lay;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"KDE's file",
       [&] {
         fs::remove(user_kde_);
         fs::create_symlink(root_kde_, user_kde_);
         Own(user_kde_, kUser, kUserGroup);
       },
       " is a symbolic link"},
      {"KDE's folder",
       [&] {
         fs::remove_all(home_ + "/.config");
         fs::create_symlink(root_home_ + "/.config", home_ + "/.config");
         Own(home_ + "/.config", kUser, kUserGroup);
       },
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.lay();
    auto proxy = NewSystemProxy("127.0.0.1", 7890, true, ForUser());
    auto st = proxy->Enable();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    EXPECT_FALSE(proxy->IsEnabled());
    EXPECT_EQ(Read(root_kde_), kRootKdeProxy);
    EXPECT_EQ(OwnerOf(root_kde_), 0u);
    EXPECT_FALSE(fs::exists(record_));
    // The same links in the way of a valid record put back nothing of the user's into root's.
    WriteOwned(record_, ProxyRecoveryRecord(kUser), kUser);
    EXPECT_FALSE(RestoreAfterCrash(ForUser()));
    EXPECT_EQ(Read(root_kde_), kRootKdeProxy);
    EXPECT_EQ(OwnerOf(root_kde_), 0u);
    fs::remove(record_);
  }
}

}  // namespace
}  // namespace pelorix::common::settings
