// The Secret Service store against gnome-keyring on a private session bus, and its fallback to
// memory where no Secret Service can be reached.
#include "app/secret_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

// GLib's asynchronous object set-up inside libsecret keeps small blocks to the end of the process.
// GLib is built without frame pointers, so the fast unwinder stops at g_malloc0: blocks GLib
// allocates are matched by its library name (nothing else in this program allocates through it).
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace app {
namespace {

TEST(SecretServiceStore, FallsBackToMemoryAndSaysSoOnce) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvanta-test-bus", 1);
  ::unsetenv("DISPLAY");
  std::vector<std::string> lines;
  SecretServiceStore store([&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(store.Set("cabinet:a", "token-a"));
  ASSERT_TRUE(store.Set("device:b", "secret-b"));
  auto v = store.Get("cabinet:a");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value_or(""), "token-a");
  auto keys = store.Keys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 2u);
  ASSERT_TRUE(store.Remove("cabinet:a"));
  EXPECT_FALSE(store.Get("cabinet:a")->has_value());
  EXPECT_FALSE(store.UsesSecretService());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept in memory"), std::string::npos) << lines[0];
}

// A session bus and an unlocked keyring of their own, stopped at the end.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qv::testing::HaveProgram("dbus-daemon") ||
        !qv::testing::HaveProgram("gnome-keyring-daemon")) {
      GTEST_SKIP() << "dbus-daemon and gnome-keyring-daemon are needed";
    }
    dir_.emplace(*qv::testing::TempDir::Create("qv-keyring"));
    const std::string sock = *dir_ / "bus";
    const std::string address = "unix:path=" + sock;
    busPid_ =
        spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    for (int i = 0; i < 500 && !std::filesystem::exists(sock); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(sock));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_->Path().c_str(), 1);
    ::setenv("HOME", dir_->Path().c_str(), 1);
    // The keyring reads its (empty) unlock password from standard input.
    keyringPid_ =
        spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
              /*emptyStdin=*/true);
    ASSERT_GT(keyringPid_, 0);
    // Wait until the keyring owns the Secret Service name on the bus.
    for (int i = 0; i < 100; ++i) {
      auto r = qv::testing::RunCommand({"dbus-send", "--session", "--print-reply",
                                        "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus.NameHasOwner",
                                        "string:org.freedesktop.secrets"});
      if (r && r->output.find("boolean true") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    GTEST_SKIP() << "the keyring did not register on the session bus";
  }
  void TearDown() override {
    for (pid_t pid : {keyringPid_, busPid_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }

  static pid_t spawn(const std::vector<std::string>& argv, bool emptyStdin = false) {
    int fds[2] = {-1, -1};
    if (emptyStdin && ::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      if (emptyStdin) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
      }
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    if (emptyStdin) {
      ::close(fds[0]);
      // The login keyring's password, then end of input. With an empty one the keyring creates
      // no login collection, and storing then asks a prompter that a headless session lacks.
      static constexpr char kPassword[] = "keyring-test";
      (void)!::write(fds[1], kPassword, sizeof kPassword - 1);
      ::close(fds[1]);
    }
    return pid;
  }

  std::optional<qv::testing::TempDir> dir_;
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
};

TEST_F(KeyringTest, SecretsRoundTripThroughTheSecretService) {
  std::vector<std::string> lines;
  SecretServiceStore store([&](std::string_view l) { lines.emplace_back(l); });
  if (!store.UsesSecretService()) GTEST_SKIP() << (lines.empty() ? "" : lines[0]);
  ASSERT_TRUE(store.Set("cabinet:meridia", "refresh-1"));
  // A keyring without a default collection asks a prompter, which a headless session lacks.
  if (!store.UsesSecretService()) GTEST_SKIP() << (lines.empty() ? "" : lines[0]);
  ASSERT_TRUE(store.Set("device:abcd", "secret-2"));
  ASSERT_TRUE(store.Set("cabinet:meridia", "refresh-3"));  // replaced, not added
  EXPECT_EQ(store.Get("cabinet:meridia")->value_or(""), "refresh-3");
  auto keys = store.Keys();
  ASSERT_TRUE(keys);
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"cabinet:meridia", "device:abcd"}));
  ASSERT_TRUE(store.Remove("cabinet:meridia"));
  ASSERT_TRUE(store.Remove("cabinet:meridia"));
  EXPECT_FALSE(store.Get("cabinet:meridia")->has_value());
  EXPECT_TRUE(lines.empty());
  // Nothing was written in clear beside the keyring's own files.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_->Path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(data.find("secret-2"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace app
