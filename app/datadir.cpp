#include "app/datadir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace app {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> passwdHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// Makes `dir` and its missing parents with `mode`.
kit::Status makeDirs(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return kit::Ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    KIT_TRY(makeDirs(dir.parent_path(), mode));
  }
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return kit::Fail(
        kit::Error("mkdir " + dir.string(), std::error_code(errno, std::generic_category())));
  }
  if (!fs::is_directory(dir, ec)) {
    return kit::Fail(kit::Errorf("mkdir {}: not a directory", dir.string()));
  }
  return kit::Ok();
}

}  // namespace

DirEnv processDirEnv() {
  DirEnv e;
  e.xdgConfigHome = env("XDG_CONFIG_HOME");
  e.home = env("HOME");
  if (!e.home || e.home->empty()) e.home = passwdHome();
  return e;
}

kit::Result<std::string> defaultDataDir(const DirEnv& e) {
  // A relative $XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
  if (e.xdgConfigHome && !e.xdgConfigHome->empty() && e.xdgConfigHome->front() == '/') {
    return (fs::path(*e.xdgConfigHome) / "quorvanta").lexically_normal().string();
  }
  if (!e.home || e.home->empty()) {
    return kit::Fail("cannot find the home directory: $HOME is not set");
  }
  return (fs::path(*e.home) / ".config" / "quorvanta").lexically_normal().string();
}

std::string absoluteFrom(std::string_view path, std::string_view startDir) {
  fs::path p{std::string(path)};
  if (p.is_relative()) p = fs::path(std::string(startDir)) / p;
  std::string out = p.lexically_normal().string();
  // "a/b/" normalises to "a/b/"; the trailing separator is dropped (but "/" stays).
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

kit::Result<std::string> resolveDataDir(std::string_view flag, std::string_view startDir,
                                        const DirEnv& e) {
  if (!flag.empty()) return absoluteFrom(flag, startDir);
  return defaultDataDir(e);
}

kit::Status makeDataDirs(const std::string& dataDir) {
  for (const char* sub : {"cache", "assets"}) {
    KIT_TRY(makeDirs(fs::path(dataDir) / sub, 0755));
  }
  return kit::Ok();
}

}  // namespace app
