// Helpers shared by the tests of app_core.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "kit/base/folder.h"
#include "kit/json/json.h"
#include "kit/text/base64.h"

namespace app {

// The JSON document in `text`, which the test knows to be valid.
inline kit::json::Json parse(std::string_view text) { return *kit::json::Read(text); }

// "install-" and 32 lower-case hexadecimal digits, as generateInstallID makes them.
inline bool isInstallID(const std::string& s) {
  return s.size() == 40 && s.starts_with("install-") &&
         s.find_first_not_of("0123456789abcdef", 8) == std::string::npos;
}

// `s` in standard base64.
inline std::string b64(std::string_view s) { return kit::text::base64::Std.Encode(s); }

// tests/fixtures/<name> of the source tree: under $QV_SOURCE_DIR, else found upwards from the
// working folder or the test executable; empty when it is nowhere.
inline std::filesystem::path findFixtures(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path rel = fs::path("tests") / "fixtures" / name;
  if (const char* root = std::getenv("QV_SOURCE_DIR"); root && *root) return fs::path(root) / rel;
  std::error_code ec;
  for (fs::path start : {fs::current_path(ec), fs::read_symlink("/proc/self/exe", ec)}) {
    for (fs::path p = start; !p.empty(); p = p.parent_path()) {
      if (fs::is_directory(p / rel, ec)) return p / rel;
      if (p == p.parent_path()) break;
    }
  }
  return {};
}

// Sets the mode of the folder or regular file at `path` on a descriptor opened without following
// a link, as the program changes the modes of its own entries: a link, a FIFO or a device at
// `path` fails the assertion instead of having its target changed.
inline ::testing::AssertionResult setMode(const std::filesystem::path& path, mode_t mode) {
  kit::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return ::testing::AssertionFailure() << "open " << path << ": " << std::strerror(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    return ::testing::AssertionFailure() << path << " is neither a folder nor a regular file";
  }
  if (::fchmod(fd.get(), mode) != 0) {
    return ::testing::AssertionFailure() << "fchmod " << path << ": " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

// Gives the folder or regular file at `path` to `uid`:`gid` on a descriptor, as setMode.
inline ::testing::AssertionResult setOwner(const std::filesystem::path& path, uid_t uid,
                                           gid_t gid) {
  kit::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || ::fchown(fd.get(), uid, gid) != 0) {
    return ::testing::AssertionFailure() << "chown " << path << ": " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace app
