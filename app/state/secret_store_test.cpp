// The Secret Service store against gnome-keyring on a private session bus, and its fallback to
// memory where no Secret Service can be reached.
#include "app/state/secret_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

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

// A session bus and a keyring of their own, stopped at the end. The bus serves the whole suite
// (GLib keeps one connection to the session bus per process); each test gets a fresh home and
// a keyring started unlocked (with a login keyring, made on first use) or not (no keyring at all
// in a fresh home, a locked login keyring in one used before).
class KeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qv::testing::HaveProgram("dbus-daemon") ||
        !qv::testing::HaveProgram("gnome-keyring-daemon") ||
        !qv::testing::HaveProgram("dbus-monitor")) {
      return;
    }
    busDir_ = new qv::testing::TempDir(*qv::testing::TempDir::Create("qv-keyring-bus"));
    const std::string sock = *busDir_ / "bus";
    const std::string address = "unix:path=" + sock;
    busPid_ =
        spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    for (int i = 0; i < 500 && !std::filesystem::exists(sock); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (std::filesystem::exists(sock)) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  static void TearDownTestSuite() {
    secret_service_disconnect();
    stop(busPid_);
    busPid_ = -1;
    delete busDir_;
    busDir_ = nullptr;
  }
  void SetUp() override {
    if (busPid_ <= 0) {
      GTEST_SKIP() << "dbus-daemon, dbus-monitor and gnome-keyring-daemon are needed";
    }
    // libsecret keeps one proxy of the service per process: each test's keyring is new.
    secret_service_disconnect();
    dir_.emplace(*qv::testing::TempDir::Create("qv-keyring"));
    ::setenv("XDG_RUNTIME_DIR", dir_->Path().c_str(), 1);
    ::setenv("HOME", dir_->Path().c_str(), 1);
  }
  void TearDown() override {
    secret_service_disconnect();
    for (pid_t pid : {monitorPid_, keyringPid_}) stop(pid);
    if (keyringPid_ > 0) waitNameReleased();
  }

  // True once the keyring owns the Secret Service name on the bus.
  bool startKeyring(bool unlock) {
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground",
                                     "--components=secrets"};
    // With --unlock the keyring reads the login keyring's password from standard input.
    if (unlock) argv.push_back("--unlock");
    keyringPid_ = spawn(argv, unlock);
    if (keyringPid_ <= 0) return false;
    for (int i = 0; i < 100; ++i) {
      auto r = qv::testing::RunCommand({"dbus-send", "--session", "--print-reply",
                                        "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus.NameHasOwner",
                                        "string:org.freedesktop.secrets"});
      if (r && r->output.find("boolean true") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stopKeyring() {
    secret_service_disconnect();
    stop(keyringPid_);
    keyringPid_ = -1;
    waitNameReleased();
  }
  // The name is released with the connection; the next daemon must not find it taken.
  static void waitNameReleased() {
    for (int i = 0; i < 100; ++i) {
      auto r = qv::testing::RunCommand({"dbus-send", "--session", "--print-reply",
                                        "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus.NameHasOwner",
                                        "string:org.freedesktop.secrets"});
      if (r && r->output.find("boolean false") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The keyring's answer to a property of the service or a method without arguments.
  std::string secretsCall(const std::vector<std::string>& tail) {
    std::vector<std::string> argv = {"dbus-send", "--session", "--print-reply",
                                     "--dest=org.freedesktop.secrets"};
    argv.insert(argv.end(), tail.begin(), tail.end());
    auto r = qv::testing::RunCommand(argv);
    return r ? r->output : std::string();
  }
  // The keyrings' object paths, one a line.
  std::string collections() {
    std::istringstream in(
        secretsCall({"/org/freedesktop/secrets", "org.freedesktop.DBus.Properties.Get",
                     "string:org.freedesktop.Secret.Service", "string:Collections"}));
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.find("object path") != std::string::npos) out += line + "\n";
    }
    return out;
  }

  // Records every method call on the bus until monitorCalls() returns them.
  void startMonitor() {
    monitorLog_ = *dir_ / "monitor.log";
    int out = ::open(monitorLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    monitorPid_ = spawn({"dbus-monitor", "--session", "type='method_call'"}, false, out);
    ::close(out);
    // dbus-monitor says it has become a monitor by the bus's NameLost signal to it.
    for (int i = 0; i < 200 && monitorText().find("NameLost") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_NE(monitorText().find("NameLost"), std::string::npos) << monitorText();
  }
  std::string monitorCalls() {
    // A call of our own marks the end: everything before it has been written once it shows.
    (void)qv::testing::RunCommand({"dbus-send", "--session", "--print-reply",
                                   "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.GetId"});
    for (int i = 0; i < 200 && monitorText().find("member=GetId") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    stop(monitorPid_);
    monitorPid_ = -1;
    return monitorText();
  }
  std::string monitorText() {
    std::ifstream in(monitorLog_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }

  static pid_t spawn(const std::vector<std::string>& argv, bool password = false,
                     int stdoutFd = -1) {
    int fds[2] = {-1, -1};
    if (password && ::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      if (password) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
      }
      if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    if (password) {
      ::close(fds[0]);
      // The login keyring's password, then end of input. With an empty one the keyring creates
      // no login collection, and storing then asks a prompter that a headless session lacks.
      static constexpr char kPassword[] = "keyring-test";
      (void)!::write(fds[1], kPassword, sizeof kPassword - 1);
      ::close(fds[1]);
    }
    return pid;
  }

  // What the store must never ask of the keyring: to make a keyring, to unlock one, or to show
  // a prompt (either of which asks the user for a password).
  static void expectNoPrompt(const std::string& calls) {
    for (const char* member : {"member=CreateCollection", "member=Unlock", "member=Prompt"}) {
      EXPECT_EQ(calls.find(member), std::string::npos) << member << "\n" << calls;
    }
  }

  // Runs `fn` on a thread of its own; false when it has not returned after a long while (it
  // then waits on a prompt nobody answers, and the test would hang).
  static bool returns(std::function<void()> fn) {
    auto done = std::async(std::launch::async, std::move(fn));
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
    done.wait();  // the prompt has no one to answer it: the keyring gives up in the end
    return false;
  }

  static inline qv::testing::TempDir* busDir_ = nullptr;
  static inline pid_t busPid_ = -1;
  std::optional<qv::testing::TempDir> dir_;
  std::string monitorLog_;
  pid_t keyringPid_ = -1;
  pid_t monitorPid_ = -1;
};

TEST_F(KeyringTest, SecretsRoundTripThroughTheSecretService) {
  if (!startKeyring(/*unlock=*/true)) GTEST_SKIP() << "the keyring did not register on the bus";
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

// The default keyring is looked up once and kept: further uses make no new alias lookup.
TEST_F(KeyringTest, TheKeyringIsLookedUpOnce) {
  if (!startKeyring(/*unlock=*/true)) GTEST_SKIP() << "the keyring did not register on the bus";
  std::vector<std::string> lines;
  SecretServiceStore store([&](std::string_view l) { lines.emplace_back(l); });
  if (!store.UsesSecretService()) GTEST_SKIP() << (lines.empty() ? "" : lines[0]);
  ASSERT_NO_FATAL_FAILURE(startMonitor());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store.Set("cabinet:meridia", "refresh-" + std::to_string(i)));
    EXPECT_EQ(store.Get("cabinet:meridia")->value_or(""), "refresh-" + std::to_string(i));
    ASSERT_TRUE(store.Keys());
  }
  ASSERT_TRUE(store.Remove("cabinet:meridia"));
  EXPECT_TRUE(store.UsesSecretService());
  const std::string calls = monitorCalls();
  EXPECT_EQ(calls.find("member=ReadAlias"), std::string::npos) << calls;
  EXPECT_NE(calls.find("member=SearchItems"), std::string::npos) << calls;
  EXPECT_TRUE(lines.empty());
}

// A session without a keyring: every use goes to memory at once, with one log line; no keyring
// is made and nothing asks for a password.
TEST_F(KeyringTest, WithoutAKeyringNothingIsCreatedAndNothingAsks) {
  if (!startKeyring(/*unlock=*/false)) GTEST_SKIP() << "the keyring did not register on the bus";
  const std::string before = collections();
  ASSERT_EQ(before.find("/collection/login"), std::string::npos) << before;
  ASSERT_NO_FATAL_FAILURE(startMonitor());
  std::vector<std::string> lines;
  SecretServiceStore store([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(returns([&] {
    EXPECT_TRUE(store.Set("cabinet:meridia", "refresh-1"));
    EXPECT_TRUE(store.Set("device:abcd", "secret-2"));
    EXPECT_EQ(store.Get("cabinet:meridia")->value_or(""), "refresh-1");
    auto keys = store.Keys();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 2u);
    EXPECT_TRUE(store.Remove("device:abcd"));
    EXPECT_FALSE(store.UsesSecretService());
  }));
  expectNoPrompt(monitorCalls());
  EXPECT_EQ(collections(), before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept in memory"), std::string::npos) << lines[0];
}

// A login keyring that exists but is locked is left locked: what it holds is not read (that
// would ask for its password), new values stay in memory, and it gains nothing.
TEST_F(KeyringTest, ALockedKeyringIsNeitherUnlockedNorWritten) {
  if (!startKeyring(/*unlock=*/true)) GTEST_SKIP() << "the keyring did not register on the bus";
  {
    std::vector<std::string> lines;
    SecretServiceStore store([&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(store.Set("cabinet:meridia", "refresh-1"));
    if (!store.UsesSecretService()) GTEST_SKIP() << (lines.empty() ? "" : lines[0]);
  }
  stopKeyring();
  // The same home: the login keyring is there, locked.
  if (!startKeyring(/*unlock=*/false)) GTEST_SKIP() << "the keyring did not register again";
  const std::string before = collections();
  ASSERT_NE(before.find("/org/freedesktop/secrets/collection/login"), std::string::npos) << before;
  ASSERT_NO_FATAL_FAILURE(startMonitor());
  std::vector<std::string> lines;
  SecretServiceStore store([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(returns([&] {
    EXPECT_FALSE(store.Get("cabinet:meridia")->has_value());
    EXPECT_TRUE(store.Set("cabinet:meridia", "refresh-2"));
    EXPECT_EQ(store.Get("cabinet:meridia")->value_or(""), "refresh-2");
    EXPECT_TRUE(store.Remove("device:gone"));
    EXPECT_FALSE(store.UsesSecretService());
  }));
  expectNoPrompt(monitorCalls());
  EXPECT_EQ(collections(), before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("locked"), std::string::npos) << lines[0];
  // Nothing of the new value reached the keyring's files.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_->Path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(data.find("refresh-2"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace app
