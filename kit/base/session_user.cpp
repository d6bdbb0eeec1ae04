#include "kit/base/session_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/base/folder.h"

namespace kit {

namespace {

// The group a user is given when nothing names a group of its own ("nogroup"): never root's.
constexpr gid_t kNoGroup = 65534;

struct Account {
  std::string name;
  std::string home;
  gid_t gid = 0;
};

// The user database's entry of `uid` (reentrant: any thread may ask), or nothing.
std::optional<Account> LookUp(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return Account{found->pw_name, found->pw_dir, found->pw_gid};
}

// A decimal id written the way sudo writes it: digits only, nothing around them, in range.
std::optional<unsigned> ParseId(const char* text) {
  if (!text) return std::nullopt;
  const std::string_view s(text);
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == static_cast<unsigned>(-1)) {
    return std::nullopt;
  }
  return value;
}

// Whether `gid` is the primary group of `account` or one of the groups the database lists for it.
bool InGroups(const Account& account, gid_t gid) {
  if (gid == account.gid) return true;
  int n = 32;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<gid_t> groups(static_cast<size_t>(n));
    int count = n;
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      for (gid_t g : groups) {
        if (g == gid) return true;
      }
      return false;
    }
    n = count > n ? count : n * 4;
  }
  return false;
}

// The user sudo ran this process for, as the user database knows it. The environment only names
// the user (SUDO_UID; SUDO_USER is not needed): its group and home come from the database. Values
// that do not fit together (a user the database does not know, SUDO_GID a group the user is not
// in) are not sudo's, and name nobody.
std::optional<SessionUser> FromSudo() {
  const char* uid_text = std::getenv("SUDO_UID");
  if (!uid_text) return std::nullopt;
  const std::optional<unsigned> uid = ParseId(uid_text);
  if (!uid || *uid == 0) return std::nullopt;
  const std::optional<Account> account = LookUp(static_cast<uid_t>(*uid));
  if (!account || account->gid == 0) return std::nullopt;
  if (const char* gid_text = std::getenv("SUDO_GID")) {
    const std::optional<unsigned> gid = ParseId(gid_text);
    if (!gid || !InGroups(*account, static_cast<gid_t>(*gid))) return std::nullopt;
  }
  return SessionUser{.uid = static_cast<uid_t>(*uid),
                     .gid = account->gid,
                     .name = account->name,
                     .home = account->home,
                     .switch_user = true};
}

// The user pkexec ran this process for: PKEXEC_UID names it, the database gives the rest.
std::optional<SessionUser> FromPkexec() {
  const std::optional<unsigned> uid = ParseId(std::getenv("PKEXEC_UID"));
  if (!uid || *uid == 0) return std::nullopt;
  const std::optional<Account> account = LookUp(static_cast<uid_t>(*uid));
  if (!account || account->gid == 0) return std::nullopt;
  return SessionUser{.uid = static_cast<uid_t>(*uid),
                     .gid = account->gid,
                     .name = account->name,
                     .home = account->home,
                     .switch_user = true};
}

// The owner of the data folder, reached as the program reaches its folders: a link of one user's
// never names the folder of another as the one the program works for (kit::Folder::Open). Its
// group is the database's; a user the database does not know gets the folder's group, or
// "nogroup" when that is root's.
std::optional<SessionUser> FromFolder(const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  auto opened = Folder::Open(folder);
  if (!opened || opened->info().st_uid == 0) return std::nullopt;
  const struct stat& st = opened->info();
  SessionUser u{.uid = st.st_uid, .gid = st.st_gid, .switch_user = true};
  if (const std::optional<Account> account = LookUp(st.st_uid)) {
    u.gid = account->gid;
    u.name = account->name;
    u.home = account->home;
  }
  if (u.gid == 0) u.gid = kNoGroup;
  return u;
}

}  // namespace

SessionUser FindSessionUser(const std::string& folder) {
  if (::getuid() == 0) {
    if (std::optional<SessionUser> u = FromSudo()) return *u;
    if (std::optional<SessionUser> u = FromPkexec()) return *u;
    if (std::optional<SessionUser> u = FromFolder(folder)) return *u;
  }
  return ProcessUser();
}

SessionUser ProcessUser() {
  SessionUser u{.uid = ::getuid(), .gid = ::getgid()};
  if (const std::optional<Account> account = LookUp(u.uid)) {
    u.name = account->name;
    u.home = account->home;
  }
  if (const char* home = std::getenv("HOME"); home && *home) u.home = home;
  return u;
}

}  // namespace kit
