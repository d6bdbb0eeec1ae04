// The program started as root for a desktop user (through sudo or pkexec, or on a data folder of
// that user), and a copy with the two network capabilities started by the user: either way it
// runs as that user with CAP_NET_ADMIN and CAP_NET_RAW and nothing else, the programs it starts
// hold no capability, and nothing of root's is read, run or changed through the user's files,
// while the user's own edits of stored profiles take effect.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/program.h"
#include "tests/support/program_check.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::ReadFile;

constexpr uint64_t kNetworkCaps = 0x3000;  // CAP_NET_ADMIN (12) and CAP_NET_RAW (13)

// The capability sets and user ids that /proc shows of a process or thread.
struct Rights {
  std::string uid;  // "Uid:" real, effective, saved, file system
  std::map<std::string, uint64_t> caps;
};

Rights RightsOf(const fs::path& status_file) {
  Rights r;
  std::istringstream in(ReadFile(status_file));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Uid:")) r.uid = line.substr(4);
    if (line.starts_with("Cap") && !line.starts_with("CapBnd")) {
      const size_t colon = line.find(':');
      r.caps[line.substr(0, colon)] = std::stoull(line.substr(colon + 1), nullptr, 16);
    }
  }
  // "\t1000\t1000\t1000\t1000": one id four times.
  std::istringstream ids(r.uid);
  std::string first, id;
  ids >> first;
  while (ids >> id) {
    if (id != first) r.uid = "mixed:" + r.uid;
  }
  if (r.uid.find("mixed") == std::string::npos) r.uid = first;
  return r;
}

std::map<std::string, uint64_t> CapsOf(uint64_t effective_and_permitted) {
  return {{"CapInh", 0},
          {"CapPrm", effective_and_permitted},
          {"CapEff", effective_and_permitted},
          {"CapAmb", 0}};
}

// The processes whose parent is `parent`, with their command names.
std::vector<std::pair<pid_t, std::string>> ChildrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = ReadFile(e.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (std::stol(stat.substr(close + 4)) == parent) {
      out.emplace_back(std::stoi(stat.substr(0, open)), stat.substr(open + 1, close - open - 1));
    }
  }
  return out;
}

// The environment of process `pid`, one "NAME=value" a line.
std::map<std::string, std::string> EnvironmentOf(pid_t pid) {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/environ"));
  for (std::string entry; std::getline(in, entry, '\0');) {
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

// Every entry below `top` (and `top` itself): mode, owner and content.
std::map<std::string, std::string> Snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    out[p.string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                      (S_ISREG(st.st_mode) ? ReadFile(p) : std::string());
  };
  add(top);
  for (const auto& e : fs::recursive_directory_iterator(top)) add(e.path());
  return out;
}

// The modes in which the program is started for the user.
enum class Start { kSudo, kPkexec, kFolderOwner, kFileCaps };

std::string Name(Start s) {
  switch (s) {
    case Start::kSudo:
      return "sudo";
    case Start::kPkexec:
      return "pkexec";
    case Start::kFolderOwner:
      return "folder owner";
    case Start::kFileCaps:
      return "file capabilities";
  }
  return "";
}

class RunAsUserTest : public ::testing::Test {
 protected:
  // A desktop user made for the suite, with a home of its own; removed afterwards.
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !qv::testing::HaveProgram("useradd")) return;
    display_ = std::make_unique<qv::testing::ProgramDisplay>(QV_LSAN_SUPPRESSIONS);
    top_.emplace(*qv::testing::TempDir::Create("qv-runas"));
    ::chmod(top_->Path().c_str(), 0755);
    name_ = "qvrun" + std::to_string(::getpid() % 1000000);
    const fs::path home = top_->Path() / "home";
    if (!qv::testing::RunChecked({"useradd", "--no-create-home", "--home-dir", home.string(),
                                  "--shell", "/usr/sbin/nologin", "--user-group", name_})) {
      name_.clear();
      return;
    }
    const struct passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    home_ = home;
  }
  static void TearDownTestSuite() {
    if (!name_.empty()) (void)qv::testing::RunCommand({"userdel", name_});
    top_.reset();
    display_.reset();
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start the program as root";
    if (uid_ == 0) GTEST_SKIP() << "could not make a user (useradd)";
    if (display_->Display().empty()) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("QUORVANTA_INSTANCE", ("runas-" + std::to_string(::getpid())).c_str(), 1);
    fs::remove_all(home_);
    for (const fs::path& p : {home_, home_ / "data"}) {
      fs::create_directories(p);
      ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
      ASSERT_EQ(::chown(p.c_str(), uid_, gid_), 0);
    }
    // Root's own files, which nothing may read or change.
    roots_ = top_->Path() / "roots";
    fs::remove_all(roots_);
    fs::create_directories(roots_ / "folder");
    ::chmod(roots_.c_str(), 0755);
    ::chmod((roots_ / "folder").c_str(), 0755);
    secret_ = roots_ / "shadow";
    std::ofstream(secret_) << "root:$6$qv-root-secret-" << ::getpid() << ":19000:0:99999:7:::\n";
    ASSERT_EQ(::chmod(secret_.c_str(), 0600), 0);
  }

  // The user's file at `path` (below the home), with `content`.
  void UsersFile(const fs::path& path, const std::string& content, mode_t mode = 0600) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    for (fs::path p = path; p != home_.parent_path(); p = p.parent_path()) {
      ASSERT_EQ(::lchown(p.c_str(), uid_, gid_), 0) << p;
    }
  }

  // A link of the user's at `at`, to `to`.
  void UsersLink(const fs::path& to, const fs::path& at) {
    fs::create_directories(at.parent_path());
    for (fs::path p = at.parent_path(); p != home_.parent_path(); p = p.parent_path()) {
      ASSERT_EQ(::lchown(p.c_str(), uid_, gid_), 0) << p;
    }
    fs::create_symlink(to, at);
    ASSERT_EQ(::lchown(at.c_str(), uid_, gid_), 0);
  }

  // The program for `how`: the built one, or a copy with the file capabilities that only the
  // user's run uses.
  std::string ProgramFor(Start how) {
    const std::string built = qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN);
    if (how != Start::kFileCaps) return built;
    const fs::path copy = top_->Path() / "bin" / "quorvanta";
    if (!fs::exists(copy)) {
      fs::create_directories(copy.parent_path());
      ::chmod(copy.parent_path().c_str(), 0755);
      fs::copy_file(built, copy);
      ::chmod(copy.c_str(), 0755);
      auto set = qv::testing::RunChecked({"setcap", "cap_net_admin,cap_net_raw+ep", copy.string()});
      if (!set) return "";
    }
    return copy.string();
  }

  // What a child sets before the program starts in mode `how`: root's environment as sudo -E,
  // pkexec or a plain root shell leave it, or the user itself.
  std::function<bool()> Before(Start how, const fs::path& cwd = "/") {
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    const std::string home = home_.string(), name = name_, dir = cwd.string();
    return [=] {
      if (::chdir(dir.c_str()) != 0) return false;
      ::setenv("HOME", "/root", 1);
      ::setenv("USER", "root", 1);
      ::setenv("LOGNAME", "root", 1);
      ::setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
      ::unsetenv("XDG_DATA_HOME");
      ::unsetenv("XDG_CACHE_HOME");
      ::unsetenv("XDG_CONFIG_HOME");
      switch (how) {
        case Start::kSudo:
          ::setenv("SUDO_UID", std::to_string(uid).c_str(), 1);
          ::setenv("SUDO_GID", std::to_string(gid).c_str(), 1);
          ::setenv("SUDO_USER", name.c_str(), 1);
          return true;
        case Start::kPkexec:
          ::setenv("PKEXEC_UID", std::to_string(uid).c_str(), 1);
          return true;
        case Start::kFolderOwner:
          return true;
        case Start::kFileCaps:
          ::setenv("HOME", home.c_str(), 1);
          ::setenv("USER", name.c_str(), 1);
          ::setenv("LOGNAME", name.c_str(), 1);
          ::unsetenv("XDG_RUNTIME_DIR");
          return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
                 ::setresuid(uid, uid, uid) == 0;
      }
      return false;
    };
  }

  std::unique_ptr<qv::testing::Program> StartWindow(Start how, const fs::path& cwd = "/") {
    const std::string program = ProgramFor(how);
    if (program.empty()) return nullptr;
    return std::make_unique<qv::testing::Program>(
        program, std::vector<std::string>{"--data", (home_ / "data").string()}, Before(how, cwd));
  }

  // `quorvanta --check` as root for the user (as sudo leaves it): its standard output and error.
  kit::Result<qv::testing::CommandResult> RunCheck() {
    const std::string data = (home_ / "data").string();
    qv::testing::CheckRunOptions options;
    options.before_exec = [before = Before(Start::kSudo)] {
      // The probes fail at once: nothing listens there.
      ::setenv("QUORVANTA_TEST_ENDPOINTS",
               "connectivity=http://127.0.0.1:9/generate_204;ipecho=http://127.0.0.1:9/ip", 1);
      return before();
    };
    return qv::testing::RunCheck(
        {qv::testing::ProgramUnderTest(QV_QUORVANTA_BIN), "--check", "--data", data}, options);
  }

  // The state with one stored profile, as the user wrote it.
  void WriteProfile(const std::string& type, const std::string& outbound) {
    UsersFile(home_ / "data" / "state.json",
              R"({"settings": {"mode": "mixed", "mixedPort": 2080}, "settingsRev": 6,
                  "profiles": [{"id": "p1", "name": "edited", "type": ")" +
                  type + R"(", "server": "127.0.0.1", "port": 9, "outbound": )" + outbound +
                  R"(}], "subscriptions": [], "selectedId": "p1"})");
  }

  std::string Log() { return ReadFile(home_ / "data" / "cache" / "quorvanta.log"); }

  static inline std::unique_ptr<qv::testing::ProgramDisplay> display_;
  static inline std::optional<qv::testing::TempDir> top_;
  static inline std::string name_;
  static inline uid_t uid_ = 0;
  static inline gid_t gid_ = 0;
  static inline fs::path home_;
  fs::path roots_, secret_;
};

// Each way of starting: the program and every thread of it run as the user with exactly the two
// network capabilities, none inheritable or ambient; the web engine's processes it starts hold
// none; its environment is the user's (home, name, no sudo or pkexec variables); what it writes
// is the user's. The user's links inside the web engine's folders and a relative XDG folder
// change nothing of root's.
TEST_F(RunAsUserTest, RunsAsTheUserWithOnlyTheNetworkCapabilities) {
  for (Start how : {Start::kSudo, Start::kPkexec, Start::kFolderOwner, Start::kFileCaps}) {
    SCOPED_TRACE(Name(how));
    SetUp();
    UsersLink(roots_ / "folder", home_ / ".local" / "share" / "quorvanta" / "storage");
    UsersLink(roots_ / "folder", home_ / ".cache" / "quorvanta" / "WebKitCache");
    const auto before = Snapshot(roots_);
    auto p = StartWindow(how, roots_);
    ASSERT_TRUE(p) << "setcap failed";
    std::vector<std::pair<pid_t, std::string>> children;
    auto web_up = [&] {
      children = ChildrenOf(p->Pid());
      for (const auto& [pid, name] : children) {
        if (name.starts_with("WebKitWebProces")) return true;
      }
      return false;
    };
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit && p->Running() &&
           !(web_up() && fs::exists(home_ / "data" / "state.json"))) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(web_up()) << p->Terminal();
    const std::string uid = std::to_string(uid_);
    const fs::path proc = "/proc/" + std::to_string(p->Pid());
    size_t threads_seen = 0;
    for (const auto& t : fs::directory_iterator(proc / "task")) {
      const Rights r = RightsOf(t.path() / "status");
      if (r.uid.empty()) continue;  // the thread ended after the listing
      ++threads_seen;
      EXPECT_EQ(r.uid, uid) << t.path();
      EXPECT_EQ(r.caps, CapsOf(kNetworkCaps)) << t.path();
    }
    EXPECT_GT(threads_seen, 0u);
    for (const auto& [pid, name] : children) {
      const Rights r = RightsOf("/proc/" + std::to_string(pid) + "/status");
      if (r.uid.empty() && !name.starts_with("WebKit")) continue;  // a helper that has ended
      EXPECT_EQ(r.uid, uid) << name;
      EXPECT_EQ(r.caps, CapsOf(0)) << name;
    }
    // The environment the program gives the programs it starts (/proc shows a process's
    // environment as it was at its start, so the web engine's process shows the program's).
    pid_t web = 0;
    for (const auto& [pid, name] : children) {
      if (name.starts_with("WebKitWebProces")) web = pid;
    }
    auto env = EnvironmentOf(web);
    EXPECT_EQ(env["HOME"], home_.string());
    EXPECT_EQ(env["USER"], name_);
    for (const char* gone : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "PKEXEC_UID"}) {
      EXPECT_EQ(env.count(gone), 0u) << gone;
    }
    EXPECT_EQ(env.count("XDG_RUNTIME_DIR"), 0u) << "root's runtime folder is not the user's";
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(30s), 0) << p->Terminal() << Log();
    for (const fs::path& f : {home_ / "data" / "state.json", home_ / "data" / "quorvanta.lock",
                              home_ / "data" / "cache" / "quorvanta.log"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_uid, uid_) << f;
    }
    EXPECT_EQ(Snapshot(roots_), before);
  }
}

// What the user stores is used as the user, never as root: a certificate path that names
// root's file is opened as the user and refused by the system, and no error ever quotes a file;
// a Tor program the user names runs, and runs as the user; the user's own key path reaches the
// SSH outbound.
TEST_F(RunAsUserTest, StoredProfilesActWithTheUsersRightsOnly) {
  const std::string secret_text = ReadFile(secret_);
  const fs::path users_cert = home_ / "not-a-cert";
  UsersFile(users_cert, "the user's private notes\n");
  const fs::path ran = top_->Path() / "ran";
  fs::create_directories(ran);
  ASSERT_EQ(::chmod(ran.c_str(), 01777), 0);
  const fs::path tor = home_ / "bin" / "tor";
  UsersFile(tor, "#!/bin/sh\nid -u > " + (ran / "tor").string() + "\nexit 1\n", 0755);
  const fs::path key = home_ / "key";
  UsersFile(key, "not a key\n");
  struct Case {
    const char* name;
    const char* type;
    std::string outbound;
    std::vector<std::string> said;      // in the check's output or the log
    std::vector<std::string> not_said;  // in neither
    bool ran = false;                   // the user's Tor program ran, as the user
  };
  const Case cases[] = {
      {"root's file as a plugin certificate",
       "shadowsocks",
       R"({"type":"shadowsocks","tag":"proxy","server":"127.0.0.1","server_port":9,
           "method":"aes-128-gcm","password":"p","plugin":"v2ray-plugin",
           "plugin_opts":"tls;host=a.example;cert=)" +
           secret_.string() + R"("})",
       {"open " + secret_.string() + ": Permission denied"},
       {secret_text, "qv-root-secret"}},
      {"the user's file that is no certificate",
       "shadowsocks",
       R"({"type":"shadowsocks","tag":"proxy","server":"127.0.0.1","server_port":9,
           "method":"aes-128-gcm","password":"p","plugin":"v2ray-plugin",
           "plugin_opts":"tls;host=a.example;cert=)" +
           users_cert.string() + R"("})",
       {"failed to parse certificate " + users_cert.string()},
       {"private notes"}},
      {"a Tor program of the user's",
       "tor",
       R"({"type":"tor","tag":"proxy","executable_path":")" + tor.string() + R"("})",
       {},
       {},
       true},
      {"the user's SSH key path and host-key switch",
       "ssh",
       R"({"type":"ssh","tag":"proxy","server":"127.0.0.1","server_port":9,"user":"u",
           "accept_any_host_key":true,"private_key_path":")" +
           key.string() + R"("})",
       {"parse private key"},
       {"not a key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ran / "tor");
    fs::remove(home_ / "data" / "cache" / "quorvanta.log");
    WriteProfile(c.type, c.outbound);
    const auto run = RunCheck();
    ASSERT_TRUE(run) << run.error().Message();
    const std::string all = run->output + Log();
    for (const auto& s : c.said) EXPECT_NE(all.find(s), std::string::npos) << s << "\n" << all;
    for (const auto& s : c.not_said) {
      EXPECT_EQ(all.find(s), std::string::npos) << s << "\n" << all;
    }
    if (c.ran) {
      EXPECT_EQ(ReadFile(ran / "tor"), std::to_string(uid_) + "\n") << all;
    }
  }
}

}  // namespace
