// The desktop's proxy settings in a session bus of the test's own (dbus-run-session) with
// dconf's store in a temporary home, and KDE's file beside it.
#include "pelorix/common/settings/system_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/base/spawn.h"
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

}  // namespace
}  // namespace pelorix::common::settings
