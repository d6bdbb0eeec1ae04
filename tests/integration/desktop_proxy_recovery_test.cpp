// The program started as root on a data folder of another user, whose cache holds a desktop
// proxy recovery record: the program acts for that user (named by sudo, else the folder's
// owner). A record that may not speak for that user changes nothing (root's KDE file stays as
// it was, no gsettings runs) and the log says why; the user's own record is put back as that
// user. A real account
// is made for the test (and removed); gsettings and dbus-send are scripts that note who ran them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "kit/base/spawn.h"
#include "tests/support/command.h"
#include "tests/support/desktop_proxy.h"
#include "tests/support/program.h"
#include "tests/support/program_check.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::ReadFile;

// An account made for the test with `home` as its home, removed with the object.
class TestAccount {
 public:
  static std::optional<TestAccount> Make(const std::string& home) {
    const std::string name = "qvsp" + std::to_string(::getpid());
    // Another test may hold the account files' lock for a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (kit::RunProgram({"useradd", "-M", "-U", "-d", home, "-s", "/usr/sbin/nologin", name})) {
        struct passwd* pw = ::getpwnam(name.c_str());
        if (!pw) return std::nullopt;
        return TestAccount(name, pw->pw_uid, pw->pw_gid);
      }
      ::usleep(200000);
    }
    return std::nullopt;
  }
  TestAccount(TestAccount&& o) noexcept : name(std::move(o.name)), uid(o.uid), gid(o.gid) {
    o.name.clear();
  }
  ~TestAccount() {
    if (name.empty()) return;
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (kit::RunProgram({"userdel", name})) return;
      ::usleep(200000);
    }
  }

  std::string name;
  uid_t uid;
  gid_t gid;

 private:
  TestAccount(std::string n, uid_t u, gid_t g) : name(std::move(n)), uid(u), gid(g) {}
};

// The self-check's port pair, reserved for one run of the program.
using qv::testing::kRootKdeProxy;
using qv::testing::kUserKdeProxySet;
using qv::testing::OwnerOf;
using qv::testing::ProxyRecoveryRecord;

TEST(DesktopProxyRecovery, RootOnAUsersDataFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const char* tool : {"useradd", "userdel"}) {
    if (!qv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is needed";
  }
  auto tmp = qv::testing::TempDir::Create("qv-proxy-recovery");
  ASSERT_TRUE(tmp);
  const std::string base = tmp->Path().string();
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string home = base + "/home";
  auto account = TestAccount::Make(home);
  ASSERT_TRUE(account) << "could not make a test account";

  // gsettings and dbus-send that note the uid that ran them.
  const std::string bin = base + "/bin", ran = bin + "/ran";
  qv::testing::WriteNotingDesktopTools(bin, ran);
  // Root's home, private, with root's own KDE file.
  const std::string root_home = base + "/root", root_kde = root_home + "/.config/kioslaverc";
  fs::create_directories(root_home + "/.config");
  fs::permissions(root_home, fs::perms::owner_all);
  std::ofstream(root_kde) << kRootKdeProxy;
  // The user's home, KDE file and data folder.
  const std::string user_kde = home + "/.config/kioslaverc", data = home + "/data";
  const std::string record = data + "/cache/system-proxy.recovery";
  for (const char* dir : {"", "/.config", "/data", "/data/cache"}) {
    fs::create_directories(home + dir);
    ASSERT_EQ(::chown((home + dir).c_str(), account->uid, account->gid), 0);
  }
  const std::string uid = std::to_string(account->uid);

  struct Case {
    const char* name;
    bool sudo;  // started through sudo by the user
    std::string record;
    const char* logged;  // nullptr: put back
  };
  const std::vector<Case> cases = {
      {"without sudo (acting for the folder's owner), a record naming root", false,
       ProxyRecoveryRecord(0), "it was written for uid 0"},
      {"without sudo, the user's record", false, ProxyRecoveryRecord(account->uid), nullptr},
      {"through sudo, a record naming root", true, ProxyRecoveryRecord(0),
       "it was written for uid 0"},
      {"through sudo, raw bytes", true, "kde\t5b50726f787920536574\n", "not a system proxy record"},
      {"through sudo, the user's record", true, ProxyRecoveryRecord(account->uid), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(ran).flush();
    fs::permissions(ran, fs::perms::all);
    for (const auto& [path, text] :
         {std::pair<std::string, std::string>{user_kde, kUserKdeProxySet}, {record, c.record}}) {
      std::ofstream(path) << text;
      ASSERT_EQ(::chown(path.c_str(), account->uid, account->gid), 0);
    }
    fs::remove(data + "/cache/quorvanta.log");
    const std::string program = qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN);
    const std::string path = bin + ":" + std::string(std::getenv("PATH"));
    qv::testing::CheckPortHold hold;  // made before the program, so released once it has ended
    qv::testing::Program run(
        program, {"--check", "--data", data},
        [&] {
          ::setenv("PATH", path.c_str(), 1);
          ::setenv("HOME", root_home.c_str(), 1);
          ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
          ::unsetenv("XDG_CONFIG_HOME");
          // Probes of the self-check go nowhere but a closed loopback port.
          ::setenv("QUORVANTA_TEST_ENDPOINTS",
                   "connectivity=http://127.0.0.1:9/generate_204;ipecho=http://127.0.0.1:9/ip", 1);
          if (c.sudo) {
            ::setenv("SUDO_UID", uid.c_str(), 1);
            ::setenv("SUDO_GID", std::to_string(account->gid).c_str(), 1);
          } else {
            ::unsetenv("SUDO_UID");
            ::unsetenv("SUDO_GID");
          }
          return true;
        },
        [&](pid_t pid) { return hold.Admit(pid); });
    const int status = run.Wait(60s);
    ASSERT_NE(status, qv::testing::Program::kRunning) << run.Terminal();
    const std::string log = ReadFile(data + "/cache/quorvanta.log");
    EXPECT_EQ(ReadFile(root_kde), kRootKdeProxy);
    EXPECT_EQ(OwnerOf(root_kde), 0u);
    if (c.logged) {
      EXPECT_NE(log.find("restore system proxy: ignored " + record + ": " + c.logged),
                std::string::npos)
          << log;
      EXPECT_EQ(ReadFile(ran), "");
      EXPECT_EQ(ReadFile(user_kde), kUserKdeProxySet);
      EXPECT_TRUE(fs::exists(record));
      continue;
    }
    EXPECT_EQ(log.find("restore system proxy"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(ran), uid + " gsettings set org.gnome.system.proxy.http port 3128\n" + uid +
                                 " gsettings set org.gnome.system.proxy.http host 'old.example'\n" +
                                 uid + " gsettings set org.gnome.system.proxy mode 'auto'\n" + uid +
                                 " dbus-send --session --type=signal /KIO/Scheduler "
                                 "org.kde.KIO.Scheduler.reparseSlaveConfiguration string:\n");
    EXPECT_EQ(ReadFile(user_kde),
              "[Proxy Settings]\nProxyType=0\nhttpProxy=http://old.example 3128\n"
              "NoProxyFor=localhost\n\n[Other]\nkept=1\n");
    EXPECT_EQ(OwnerOf(user_kde), account->uid);
    EXPECT_FALSE(fs::exists(record));
  }
}

}  // namespace
