// What the tests of the desktop proxy settings share: KDE proxy files of root and of a user, a
// recovery record, and gsettings and dbus-send stand-ins that note the user that ran them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qv::testing {

// Root's own KDE proxy file: no run for another user may change it.
inline constexpr const char* kRootKdeProxy = "[Proxy Settings]\nProxyType=0\n# root's own\n";
// A user's KDE proxy file while the proxy points at a local port, with lines of the user's own.
inline constexpr const char* kUserKdeProxySet =
    "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 7890\n"
    "httpsProxy=http://127.0.0.1 7890\nNoProxyFor=localhost\n\n[Other]\nkept=1\n";

// A well-formed recovery record written for `uid`: GNOME's mode and web proxy, KDE's proxy type
// and web proxies as they were before.
inline std::string ProxyRecoveryRecord(uid_t uid) {
  return "quorvanta-system-proxy-record 1\nuid\t" + std::to_string(uid) +
         "\n"
         "gnome\torg.gnome.system.proxy\tmode\t'auto'\n"
         "gnome\torg.gnome.system.proxy.http\thost\t'old.example'\n"
         "gnome\torg.gnome.system.proxy.http\tport\t3128\n"
         "kde\tProxyType\t0\n"
         "kde\thttpProxy\thttp://old.example 3128\n"
         "kde-unset\thttpsProxy\n";
}

// The owner of the entry at `path` itself (a link's own); -1 when there is none.
inline uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Writes "gsettings" and "dbus-send" into the folder `bin`: each appends "<uid> <name>
// <arguments>" to the file `ran` (which must be writable by every user that runs them), and
// gsettings answers "get" of the proxy keys as "'auto'", "'old.example'" and "3128".
inline void WriteNotingDesktopTools(const std::string& bin, const std::string& ran) {
  namespace fs = std::filesystem;
  fs::create_directories(bin);
  for (const char* name : {"gsettings", "dbus-send"}) {
    std::ofstream(bin + "/" + name)
        << "#!/bin/sh\necho \"$(id -u) " << name << " $*\" >> " << ran
        << "\n"
           "if [ \"$1\" = get ]; then\n"
           "  case \"$3\" in mode) echo \"'auto'\";; host) echo \"'old.example'\";;"
           " port) echo 3128;; esac\n"
           "fi\n";
    fs::permissions(bin + "/" + name, fs::perms::owner_all | fs::perms::group_exec |
                                          fs::perms::others_exec | fs::perms::others_read);
  }
}

}  // namespace qv::testing
