#include "app/datadir.h"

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

#include "kit/base/folder_owner.h"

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

// Makes `dir` and its missing parents with `mode`; each folder made belongs to the owner of the
// folder it is made in (see kit::GiveToFolderOwner).
kit::Status MakeDirs(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return kit::Ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    KIT_TRY(MakeDirs(dir.parent_path(), mode));
  }
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return kit::Fail(SysError("mkdir", dir, errno));
  }
  if (!fs::is_directory(dir, ec)) {
    return kit::Fail(kit::Errorf("mkdir {}: not a directory", dir.string()));
  }
  kit::GiveToFolderOwner(dir.string());
  return kit::Ok();
}

// Takes the rights of group and others from the entry at `path` when it is this user's folder,
// or this user's regular file; a symbolic link, and another user's entry, are left alone.
void TakeOthersRights(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) {
    return;
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat now {};
  if (::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    (void)!::fchmod(fd, now.st_mode & 07700);
  }
  ::close(fd);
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
  KIT_TRY(MakeDirs(fs::path(data_dir), 0700));
  // Resolved, so that a data folder named through a link is what is made private.
  std::error_code ec;
  TakeOthersRights(fs::canonical(data_dir, ec));
  for (const char* sub : {"cache", "assets"}) {
    const fs::path dir = fs::path(data_dir) / sub;
    KIT_TRY(MakeDirs(dir, 0700));
    TakeOthersRights(dir);
    // Also one that an earlier run as root made before folders were given to their owner.
    kit::GiveToFolderOwner(dir.string());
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
  KIT_TRY(MakeDirs(fs::path(dir), 0700));
  TakeOthersRights(dir);
  std::error_code ec;
  // The iterator does not follow links to folders; entries it cannot read are skipped.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return kit::Fail(SysError("list", dir, ec.value()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return kit::Fail(SysError("list", dir, ec.value()));
    TakeOthersRights(it->path());
  }
  return kit::Ok();
}

kit::Result<DataDirLock> DataDirLock::Acquire(const std::string& data_dir) {
  const fs::path path = fs::path(data_dir) / kLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && (errno == EROFS || errno == EACCES)) {
    // A folder that cannot be written: an existing lock file still takes a lock; without one
    // no copy can change anything here, and the start goes on to say what it cannot do.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) return DataDirLock();
  }
  if (fd < 0) return kit::Fail(SysError("open", path, errno));
  kit::GiveToFolderOwner(path.string(), fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return kit::Fail(kit::Wrapf(ErrDataDirInUse, "{}", data_dir));
    return kit::Fail(SysError("lock", path, err));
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
