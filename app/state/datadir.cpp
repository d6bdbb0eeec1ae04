#include "app/state/datadir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "kit/base/folder.h"

namespace app {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> PasswdHome() {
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

kit::Error SysError(std::string_view op, const fs::path& path, int err) {
  return kit::FromCode(std::error_code(err, std::generic_category()),
                       std::string(op) + " " + path.string());
}

// An absolute $XDG_… value, else the home's folder under `fallback`; nothing without a home.
std::optional<fs::path> XdgDir(const std::optional<std::string>& value, const DirEnv& e,
                               const char* fallback) {
  // A relative value is invalid and ignored, as the base-directory rules say.
  if (value && !value->empty() && value->front() == '/') return fs::path(*value);
  if (!e.home || e.home->empty()) return std::nullopt;
  return fs::path(*e.home) / fallback;
}

constexpr const char* kLockFile = "quorvanta.lock";

}  // namespace

const kit::Error& ErrDataDirInUse =
    *new kit::Error("the data folder is in use by another running copy of Quorvanta");

DirEnv ProcessDirEnv() {
  DirEnv e;
  e.xdg_config_home = Env("XDG_CONFIG_HOME");
  e.home = Env("HOME");
  if (!e.home || e.home->empty()) e.home = PasswdHome();
  e.xdg_data_home = Env("XDG_DATA_HOME");
  e.xdg_cache_home = Env("XDG_CACHE_HOME");
  return e;
}

kit::Result<std::string> defaultDataDir(const DirEnv& e) {
  // A relative $XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
  if (e.xdg_config_home && !e.xdg_config_home->empty() && e.xdg_config_home->front() == '/') {
    return (fs::path(*e.xdg_config_home) / "quorvanta").lexically_normal().string();
  }
  if (!e.home || e.home->empty()) {
    return kit::Fail("cannot find the home directory: $HOME is not set");
  }
  return (fs::path(*e.home) / ".config" / "quorvanta").lexically_normal().string();
}

std::string AbsoluteFrom(std::string_view path, std::string_view start_dir) {
  fs::path p{std::string(path)};
  if (p.is_relative()) p = fs::path(std::string(start_dir)) / p;
  std::string out = p.lexically_normal().string();
  // "a/b/" normalises to "a/b/"; the trailing separator is dropped (but "/" stays).
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

kit::Result<std::string> ResolveDataDir(std::string_view flag, std::string_view start_dir,
                                        const DirEnv& e) {
  if (!flag.empty()) return AbsoluteFrom(flag, start_dir);
  return defaultDataDir(e);
}

kit::Status MakeDataDirs(const std::string& data_dir) {
  // Reached by descriptor: a link planted in the folder never sends a mode change or a new
  // folder elsewhere.
  KIT_ASSIGN_OR_RETURN(auto data, kit::Folder::Open(data_dir, 0700));
  data.MakePrivate();
  for (const char* sub : {"cache", "assets"}) {
    KIT_ASSIGN_OR_RETURN(auto dir, data.Sub(sub, 0700));
    dir.MakePrivate();
  }
  return kit::Ok();
}

std::vector<std::string> webEngineDirs(const DirEnv& e, std::string_view program) {
  std::vector<std::string> out;
  for (const auto& base :
       {XdgDir(e.xdg_data_home, e, ".local/share"), XdgDir(e.xdg_cache_home, e, ".cache")}) {
    if (base) out.push_back((*base / std::string(program)).lexically_normal().string());
  }
  return out;
}

kit::Status MakePrivateTree(const std::string& dir) {
  KIT_ASSIGN_OR_RETURN(auto folder, kit::Folder::Open(dir, 0700));
  return folder.MakePrivateTree();
}

kit::Result<DataDirLock> DataDirLock::Acquire(const std::string& data_dir) {
  KIT_ASSIGN_OR_RETURN(auto folder, kit::Folder::Open(data_dir));
  auto opened = folder.OpenFile(kLockFile, O_RDWR | O_CREAT, 0600);
  if (!opened && (kit::IsCode(opened.error(), std::errc::read_only_file_system) ||
                  kit::IsCode(opened.error(), std::errc::permission_denied))) {
    // A folder that cannot be written: an existing lock file still takes a lock; without one
    // no copy can change anything here, and the start goes on to say what it cannot do.
    auto st = folder.Stat(kLockFile);
    if (st && !*st) return DataDirLock();
    opened = folder.OpenFile(kLockFile, O_RDONLY);
  }
  if (!opened) return kit::Fail(opened.error());
  const int fd = opened->release();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return kit::Fail(kit::Wrapf(ErrDataDirInUse, "{}", data_dir));
    return kit::Fail(SysError("lock", folder.PathOf(kLockFile), err));
  }
  return DataDirLock(fd);
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace app
