// The desktop's proxy settings in a session bus of the test's own (dbus-run-session) with
// dconf's store in a temporary home, and KDE's file beside it; and the recovery record under
// hostile conditions, with gsettings replaced by a script that notes who ran it.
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
  o.user = kit::ProcessUser();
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
  o.user = kit::ProcessUser();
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

// ------------------------------------------------------------------------- recovery records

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

// Ids no account uses: another user on the machine.
constexpr uid_t kUser = 64721;
constexpr gid_t kUserGroup = 64722;

using qv::testing::kUserKdeProxySet;
using qv::testing::OwnerOf;
using qv::testing::ProxyRecoveryRecord;

void Own(const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

// Root for itself: a folder tree with root's home (its KDE file set to a local proxy) and data
// folder, another user's folder, and a bin folder whose gsettings and dbus-send note the uid that
// ran them and their arguments. PATH, HOME, XDG_CONFIG_HOME and XDG_CURRENT_DESKTOP are set for
// it while the fixture lives.
class RecoveryRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    auto tmp = qv::testing::TempDir::Create("qv-sysproxy-record");
    ASSERT_TRUE(tmp);
    tmp_.emplace(std::move(*tmp));
    base_ = tmp_->Path().string();
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    log_ = base_ + "/bin/ran";
    qv::testing::WriteNotingDesktopTools(base_ + "/bin", log_);
    home_ = base_ + "/root";
    fs::create_directories(home_ + "/.config");
    fs::create_directories(home_ + "/data");
    kde_ = home_ + "/.config/kioslaverc";
    record_ = home_ + "/data/system-proxy.recovery";
    users_ = base_ + "/user";
    fs::create_directories(users_);
    Own(users_, kUser, kUserGroup);
    path_.emplace("PATH", base_ + "/bin:" + std::string(std::getenv("PATH")));
    home_env_.emplace("HOME", home_);
    xdg_.emplace("XDG_CONFIG_HOME", std::nullopt);
    desktop_.emplace("XDG_CURRENT_DESKTOP", "KDE");
  }

  void WriteOwned(const std::string& path, const std::string& text, uid_t uid) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    Own(path, uid, uid == 0 ? 0 : kUserGroup);
  }

  std::string Ran() const { return Read(log_); }

  std::optional<qv::testing::TempDir> tmp_;
  std::string base_, log_, home_, kde_, record_, users_;
  std::optional<ScopedEnv> path_, home_env_, xdg_, desktop_;
};

// A record is applied only when it is the process user's own, written for that user, and holds
// proxy settings only; anything else changes nothing (no program run, no file written) and
// stays where it was, and the reason is given.
TEST_F(RecoveryRecords, RecordsThatMayNotSpeakForTheUserAreIgnored) {
  struct Case {
    const char* name;
    // Puts the record in place; returns its path.
    std::function<std::string()> plant;
    const char* refusal = nullptr;  // nullptr: applied
  };
  const std::string valid = ProxyRecoveryRecord(0);
  std::string big = valid;
  while (big.size() <= 8192) big += "kde\thttpProxy\thttp://old.example 3128\n";
  const std::string elsewhere = home_ + "/data/elsewhere";
  // The record `text`, owned by `uid`, at its place.
  auto record = [&](const std::string& text, uid_t uid) {
    return [&, text, uid] {
      WriteOwned(record_, text, uid);
      return record_;
    };
  };
  const std::vector<Case> cases = {
      {"valid", record(valid, 0)},
      {"symbolic link",
       [&] {
         WriteOwned(elsewhere, valid, 0);
         fs::create_symlink(elsewhere, record_);
         return record_;
       },
       "it is a symbolic link"},
      {"fifo",
       [&] {
         EXPECT_EQ(::mkfifo(record_.c_str(), 0600), 0);
         return record_;
       },
       "it is not a regular file"},
      {"hard link",
       [&] {
         WriteOwned(elsewhere, valid, 0);
         fs::create_hard_link(elsewhere, record_);
         return record_;
       },
       "it has other names (hard links)"},
      {"owned by another user", record(valid, kUser),
       "it belongs to uid 64721, not to uid 0 whose settings it would change"},
      {"names another user", record(ProxyRecoveryRecord(kUser), 0),
       "it was written for uid 64721, not for uid 0"},
      {"in another user's folder",
       [&] {
         WriteOwned(users_ + "/system-proxy.recovery", valid, 0);
         return users_ + "/system-proxy.recovery";
       },
       "its folder belongs to uid 64721, not to root"},
      {"garbage bytes", record(std::string("\x00\xff\x7f\ngnome\t\t\n", 12), 0),
       "not a system proxy record"},
      // An older, raw form.
      {"raw bytes of a KDE file", record("kde\t5b50726f787920536574", 0), "not a complete record"},
      {"a value that is no host",
       record(valid + "gnome\torg.gnome.system.proxy.https\thost\t'a'\\''b'\n", 0),
       "line 9 of the record is not a proxy setting"},
      {"a key the proxy never changes", record(valid + "kde\tNoProxyFor\t*\n", 0),
       "line 9 of the record is not a proxy setting"},
      {"larger than a record", record(big, 0), "it is larger than a record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {record_, elsewhere, users_ + "/system-proxy.recovery"}) {
      fs::remove(p);
    }
    std::ofstream(kde_) << kUserKdeProxySet;
    std::ofstream(log_).flush();
    Options o = OptionsFromEnvironment(record_);
    ASSERT_EQ(o.user.uid, 0u);
    o.recovery_file = c.plant();
    auto st = RestoreAfterCrash(o);
    if (!c.refusal) {
      ASSERT_TRUE(st) << st.error().Message();
      // Parsed values only, the mode last; the file's other lines stay.
      EXPECT_EQ(Ran(),
                "0 gsettings set org.gnome.system.proxy.http port 3128\n"
                "0 gsettings set org.gnome.system.proxy.http host 'old.example'\n"
                "0 gsettings set org.gnome.system.proxy mode 'auto'\n"
                "0 dbus-send --session --type=signal /KIO/Scheduler "
                "org.kde.KIO.Scheduler.reparseSlaveConfiguration string:\n");
      EXPECT_EQ(Read(kde_),
                "[Proxy Settings]\nProxyType=0\nhttpProxy=http://old.example 3128\n"
                "NoProxyFor=localhost\n\n[Other]\nkept=1\n");
      EXPECT_FALSE(fs::exists(fs::symlink_status(o.recovery_file)));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "ignored " + o.recovery_file + ": " + c.refusal);
    EXPECT_EQ(Ran(), "");
    EXPECT_EQ(Read(kde_), kUserKdeProxySet);
    EXPECT_TRUE(fs::exists(fs::symlink_status(o.recovery_file)));
  }
}

// An enabling that fails half-way puts back what it changed and leaves no record: its caller
// drops a proxy whose enabling failed and never disables it.
TEST_F(RecoveryRecords, AFailedEnablePutsBackWhatItChanged) {
  // gsettings refuses to switch the mode, after the addresses were set.
  std::ofstream(base_ + "/bin/gsettings", std::ios::app)
      << "case \"$*\" in *manual*) exit 1;; esac\n";
  std::ofstream(kde_) << kUserKdeProxySet;
  auto proxy = NewSystemProxy("127.0.0.1", 7890, false, OptionsFromEnvironment(record_));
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
  EXPECT_EQ(Read(kde_), kUserKdeProxySet);
}

}  // namespace
}  // namespace pelorix::common::settings
