#include "kit/base/session_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kit {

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
    struct stat st {};
    if (!u.switch_user && !folder.empty() && ::stat(folder.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid != 0) {
      u.uid = st.st_uid;
      const struct passwd* pw = ::getpwuid(st.st_uid);
      u.gid = pw ? pw->pw_gid : st.st_gid;
      u.switch_user = true;
    }
  }
  if (struct passwd* pw = ::getpwuid(u.uid)) u.home = pw->pw_dir;
  if (!u.switch_user) {
    if (const char* home = std::getenv("HOME"); home && *home) u.home = home;
  }
  return u;
}

}  // namespace kit
