#include "kit/base/session_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "kit/base/folder.h"

namespace kit {

namespace {

// The user database's entry of `uid` (reentrant: any thread may ask), or nothing.
bool LookUp(uid_t uid, std::string* home, gid_t* gid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  if (home) *home = found->pw_dir;
  if (gid) *gid = found->pw_gid;
  return true;
}

}  // namespace

SessionUser FindSessionUser(const std::string& folder) {
  SessionUser u;
  u.uid = ::getuid();
  u.gid = ::getgid();
  if (u.uid == 0) {
    const char* sudo_uid = std::getenv("SUDO_UID");
    const char* sudo_gid = std::getenv("SUDO_GID");
    if (sudo_uid && sudo_gid && *sudo_uid && *sudo_gid) {
      char* end = nullptr;
      const unsigned long uid = std::strtoul(sudo_uid, &end, 10);
      char* gend = nullptr;
      const unsigned long gid = std::strtoul(sudo_gid, &gend, 10);
      if (*end == '\0' && *gend == '\0' && uid != 0) {
        u.uid = static_cast<uid_t>(uid);
        u.gid = static_cast<gid_t>(gid);
        u.switch_user = true;
      }
    }
    if (!u.switch_user && !folder.empty()) {
      // Reached as the program reaches its folders: a link of one user's never names the
      // folder of another as the one the program works for (kit::Folder::Open).
      if (auto opened = Folder::Open(folder); opened && opened->info().st_uid != 0) {
        const struct stat& st = opened->info();
        u.uid = st.st_uid;
        if (!LookUp(st.st_uid, nullptr, &u.gid)) u.gid = st.st_gid;
        u.switch_user = true;
      }
    }
  }
  LookUp(u.uid, &u.home, nullptr);
  if (!u.switch_user) {
    if (const char* home = std::getenv("HOME"); home && *home) u.home = home;
  }
  return u;
}

}  // namespace kit
