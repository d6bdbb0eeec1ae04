#include "kit/base/privileges.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "kit/base/spawn.h"

namespace kit {
namespace {

// A user without a password entry: only its number matters.
constexpr uid_t kUser = 4262;
constexpr uint64_t kNetAdmin = uint64_t{1} << CAP_NET_ADMIN;

TEST(UserEnvironmentTest, GivesTheUsersHomeAndKeepsOnlyItsOwnAbsoluteFolders) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    SessionUser user;
    Env env;
    std::vector<EnvChange> want;
  };
  const SessionUser alice{.uid = 1000, .gid = 1000, .name = "alice", .home = "/home/alice"};
  const SessionUser unknown{.uid = kUser, .gid = kUser};
  // The user's own folders; everything else is root's or missing.
  auto own = [](const std::string& p) {
    return p.starts_with("/home/alice") || p == "/run/user/1000";
  };
  const Case cases[] = {
      {"sudo -E: root's home, the user's session folders",
       alice,
       {{"HOME", "/root"},
        {"USER", "root"},
        {"LOGNAME", "root"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"XDG_CONFIG_HOME", "/home/alice/.config"},
        {"SUDO_UID", "1000"},
        {"SUDO_GID", "1000"},
        {"SUDO_USER", "alice"},
        {"SUDO_COMMAND", "/usr/bin/quorvanta"},
        {"DISPLAY", ":0"}},
       {{"HOME", "/home/alice"},
        {"USER", "alice"},
        {"LOGNAME", "alice"},
        {"SUDO_UID", std::nullopt},
        {"SUDO_GID", std::nullopt},
        {"SUDO_USER", std::nullopt},
        {"SUDO_COMMAND", std::nullopt}}},
      {"root's folders, relative values and a missing one go",
       alice,
       {{"HOME", "/home/alice"},
        {"USER", "alice"},
        {"LOGNAME", "alice"},
        {"XDG_DATA_HOME", "share"},
        {"XDG_CACHE_HOME", "/root/.cache"},
        {"XDG_STATE_HOME", "/home/alice/../../root"},
        {"XDG_RUNTIME_DIR", "/run/user/0"},
        {"XDG_CONFIG_HOME", "/nonexistent"}},
       {{"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_DATA_HOME", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt},
        {"XDG_STATE_HOME", std::nullopt},
        {"XDG_RUNTIME_DIR", std::nullopt}}},
      {"pkexec: a clean environment",
       alice,
       {{"HOME", "/root"}, {"PKEXEC_UID", "1000"}},
       {{"HOME", "/home/alice"},
        {"USER", "alice"},
        {"LOGNAME", "alice"},
        {"PKEXEC_UID", std::nullopt}}},
      {"a user the database does not know: no home, no name",
       unknown,
       {{"HOME", "/root"}, {"USER", "root"}, {"MAIL", "/var/mail/root"}},
       {{"HOME", std::nullopt}, {"USER", std::nullopt}, {"MAIL", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto get = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // As the real check (lstat as the user) would: `..` leads out of the home.
    auto own_checked = [&](const std::string& p) {
      return p.find("..") == std::string::npos && own(p);
    };
    EXPECT_EQ(UserEnvironment(c.user, get, own_checked), c.want);
  }
}

// What /proc says of this process's capabilities: "CapEff" and the others, in hex.
std::map<std::string, uint64_t> ProcCaps(const std::string& status) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Cap")) continue;
    const size_t colon = line.find(':');
    out[line.substr(0, colon)] = std::strtoull(line.c_str() + colon + 1, nullptr, 16);
  }
  return out;
}

// Runs `fn` in a child process and returns what it printed, or "failed: ..." .
std::string InChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "failed: pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Root becomes the user with only the two network capabilities: effective and permitted exactly
// those, none inheritable or ambient, not dumpable, no way back to root; a program it starts holds
// none, except nft's way (an ambient CAP_NET_ADMIN) where asked for.
TEST(BecomeUserTest, KeepsOnlyTheNetworkCapabilitiesAndChildrenGetNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string got = InChild([] {
    auto st = BecomeUser({.uid = kUser, .gid = kUser, .switch_user = true});
    if (!st) return "failed: " + st.error().Message();
    std::ostringstream out;
    uid_t r, e, s;
    ::getresuid(&r, &e, &s);
    out << "uid " << r << " " << e << " " << s << "\n";
    out << "dumpable " << ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) << "\n";
    out << "root again " << (::setuid(0) == 0) << "\n";
    out << "can configure " << CanConfigureNetwork() << "\n";
    auto self = RunProgram({"/bin/cat", "/proc/self/status"});
    auto nft_way = RunProgram({"/bin/cat", "/proc/self/status"},
                              {.environment = std::vector<std::string>{}, .network_admin = true});
    if (!self || !nft_way) return std::string("failed: child");
    for (const auto& [name, status] : {std::pair{"child", *self}, {"nft", *nft_way}}) {
      for (const auto& [cap, value] : ProcCaps(status)) {
        if (cap != "CapBnd")
          out << name << " " << cap << " " << std::hex << value << std::dec << "\n";
      }
    }
    auto caps = ThreadCaps();
    if (caps) {
      out << std::hex << "eff " << caps->effective << " prm " << caps->permitted << " inh "
          << caps->inheritable << std::dec << "\n";
    }
    out << "ambient " << ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_ADMIN, 0, 0)
        << "\n";
    return out.str();
  });
  std::ostringstream want;
  want << "uid " << kUser << " " << kUser << " " << kUser << "\ndumpable " << kDumpableWithCaps
       << "\nroot again 0\n"
       << "can configure 1\n"
       << std::hex << "child CapAmb 0\nchild CapEff 0\nchild CapInh 0\nchild CapPrm 0\n"
       << "nft CapAmb " << kNetAdmin << "\nnft CapEff " << kNetAdmin << "\nnft CapInh " << kNetAdmin
       << "\nnft CapPrm " << kNetAdmin << "\n"
       << "eff " << kNetworkCaps << " prm " << kNetworkCaps << " inh 0\n"
       << std::dec << "ambient 0\n";
  EXPECT_EQ(got, want.str());
}

// A process of a user with file capabilities keeps only the two network ones, and none
// inheritable; root is left as it is.
TEST(BecomeUserTest, KeepOnlyNetworkCapsNarrowsAUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string got = InChild([] {
    // A user's process with more than it should keep (as a broader file grant would give).
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0) {
      return std::string("failed: setup");
    }
    auto st = KeepOnlyNetworkCaps();
    if (!st) return "failed: " + st.error().Message();
    auto caps = ThreadCaps();
    std::ostringstream out;
    out << std::hex << caps->effective << " " << caps->permitted << " " << caps->inheritable;
    return out.str();
  });
  std::ostringstream want;
  want << std::hex << kNetworkCaps << " " << kNetworkCaps << " 0";
  EXPECT_EQ(got, want.str());
  EXPECT_TRUE(KeepOnlyNetworkCaps());
  EXPECT_TRUE(CanConfigureNetwork());
}

}  // namespace
}  // namespace kit
