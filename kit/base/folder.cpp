#include "kit/base/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

namespace kit {

namespace {

// The most links followed while opening one folder, as the system's own limit (ELOOP).
constexpr int kMaxFolderLinks = 40;

// How deep MakePrivateTree and Empty go: the web engine's folders are a few levels deep, and one
// descriptor is held per level, so a hostile tree cannot exhaust the descriptors or the stack.
constexpr int kMaxTreeDepth = 64;

constexpr uid_t kNoUser = static_cast<uid_t>(-1);

Error FolderSysError(std::string_view op, const std::string& path, int err) {
  return FromCode(std::error_code(err, std::generic_category()), std::string(op) + " " + path);
}

std::deque<std::string> NamesOf(std::string_view path) {
  std::deque<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) names.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

bool IsOneName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string JoinPath(const std::string& folder, std::string_view name) {
  if (folder.empty() || folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// The refusal of a link where the program expects its own entry.
Error LinkRefused(const std::string& path) {
  return Errorf(
      "{} is a symbolic link: refused (the program never follows a link inside its folders)", path);
}

Error NotRegularRefused(const std::string& path) {
  return Errorf("{} is not a regular file: refused", path);
}

// Opens the folder `name` in `dir` for lookups only, never through a link.
int OpenPathAt(int dir, const std::string& name) {
  return ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The mount `name` in `dir` is on (its own when it is a mount point); nothing when the system
// does not tell.
std::optional<uint64_t> MountOf(int dir, const char* name) {
  struct statx stx {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0 ||
      !(stx.stx_mask & STATX_MNT_ID)) {
    return std::nullopt;
  }
  return stx.stx_mnt_id;
}

// The names in the open folder `dir` ("." and ".." left out); errno on failure.
std::optional<std::vector<std::string>> NamesIn(int dir) {
  // A descriptor of its own for the listing: fdopendir takes it over.
  const int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    const int err = errno;
    ::close(list_fd);
    errno = err;
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// The sub-folder `name` of `dir` when it is on the device `dev` and the mount `mount` (no link,
// no mount point) and still the entry `st` that was checked; an invalid Fd otherwise.
Fd SameMountFolder(int dir, const std::string& name, const struct stat& st, dev_t dev,
                   std::optional<uint64_t> mount) {
  if (st.st_dev != dev || !S_ISDIR(st.st_mode)) return Fd();
  if (mount && MountOf(dir, name.c_str()) != mount) return Fd();
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
      (mount && MountOf(fd.get(), "") != mount)) {
    return Fd();
  }
  return fd;
}

// Removes everything below the open folder `dir` on the device `dev` and the mount `mount`;
// false when something stayed.
bool EmptyBelow(int dir, dev_t dev, std::optional<uint64_t> mount, int depth) {
  if (depth >= kMaxTreeDepth) return false;
  auto names = NamesIn(dir);
  if (!names) return false;
  bool all = true;
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      all = all && errno == ENOENT;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      all = (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) && all;
      continue;
    }
    const Fd sub = SameMountFolder(dir, name, st, dev, mount);
    if (!sub.valid() || !EmptyBelow(sub.get(), dev, mount, depth + 1) ||
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
      all = false;
    }
  }
  return all;
}

// The walk of MakePrivateTree below the open folder `dir`, on the device `dev` and the mount
// `mount`.
void PrivateTreeBelow(int dir, dev_t dev, std::optional<uint64_t> mount, int depth) {
  if (depth >= kMaxTreeDepth) return;
  auto names = NamesIn(dir);
  if (!names) return;
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link is never followed, and another mount never entered: another device, or (a bind
    // mount of the same file system) another mount of the same device.
    if (st.st_dev != dev) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) continue;
    if (is_dir && mount && MountOf(dir, name.c_str()) != mount) continue;
    const bool change = st.st_uid == ::geteuid() && (st.st_mode & 077) != 0;
    if (!is_dir && !change) continue;
    Fd fd(::openat(dir, name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (is_dir ? O_DIRECTORY : 0)));
    if (!fd.valid()) continue;
    struct stat now {};
    // Still the entry checked above: not replaced by something else meanwhile.
    if (::fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      continue;
    }
    if (is_dir && mount && MountOf(fd.get(), "") != mount) continue;
    if (change) TakeOthersRights(fd.get());
    if (is_dir) PrivateTreeBelow(fd.get(), dev, mount, depth + 1);
  }
}

}  // namespace

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() { return std::exchange(fd_, -1); }

std::pair<std::string, std::string> SplitFolder(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return {".", p};
  return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

void TakeOthersRights(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  (void)!::fchmod(fd, st.st_mode & 07700);
}

Result<Folder> Folder::Open(const std::string& path, std::optional<mode_t> make_mode) {
  if (path.empty()) return Fail("open folder: empty path");
  const bool absolute = path.front() == '/';
  Fd cur(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return Fail(FolderSysError("open", absolute ? "/" : ".", errno));
  std::deque<std::string> rest = NamesOf(path);
  const uid_t me = ::geteuid();
  uid_t via = kNoUser;  // the owner of another user's link followed on the way
  int links = 0;
  // A folder reached after another user's link must be that user's.
  auto check_via = [&](int fd) -> Status {
    if (via == kNoUser) return Ok();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(FolderSysError("stat", path, errno));
    if (st.st_uid == via) return Ok();
    return Fail(
        Errorf("{}: a symbolic link of user {} leads to a folder of user {}: refused (a link in a "
               "folder of another user never sends the program to a folder that user does not own)",
               path, via, st.st_uid));
  };
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    Fd next(OpenPathAt(cur.get(), name));
    if (!next.valid() && errno == ENOENT && make_mode) {
      KIT_TRY(check_via(cur.get()));
      if (::mkdirat(cur.get(), name.c_str(), *make_mode) != 0 && errno != EEXIST) {
        return Fail(FolderSysError("mkdir", path, errno));
      }
      next = Fd(OpenPathAt(cur.get(), name));
    }
    if (next.valid()) {
      cur = std::move(next);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if ((err == ENOTDIR || err == ELOOP) &&
        ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > kMaxFolderLinks) return Fail(FolderSysError("open", path, ELOOP));
      std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
      const ssize_t n = ::readlinkat(cur.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return Fail(FolderSysError("readlink", path, errno));
      if (static_cast<size_t>(n) >= target.size()) {
        return Fail(FolderSysError("readlink", path, ENAMETOOLONG));
      }
      const std::string_view to(target.data(), static_cast<size_t>(n));
      // Root only: another user's rights are the system's to check. The first such link
      // decides: a link of a third user that it leads through (one that user may have made
      // long ago, for the user's own ends) never widens where it may lead.
      if (me == 0 && st.st_uid != 0 && via == kNoUser) via = st.st_uid;
      std::deque<std::string> names = NamesOf(to);
      rest.insert(rest.begin(), names.begin(), names.end());
      if (!to.empty() && to.front() == '/') {
        cur = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!cur.valid()) return Fail(FolderSysError("open", "/", errno));
      }
      continue;
    }
    return Fail(FolderSysError("open", path, err));
  }
  Fd dir(::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail(FolderSysError("open", path, errno));
  KIT_TRY(check_via(dir.get()));
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) return Fail(FolderSysError("stat", path, errno));
  return Folder(std::move(dir), path, info);
}

std::string Folder::PathOf(std::string_view name) const { return JoinPath(path_, name); }

Result<Folder> Folder::Sub(std::string_view name, std::optional<mode_t> make_mode) const {
  if (!IsOneName(name)) return Fail(Errorf("open folder {}: not a single name", PathOf(name)));
  const std::string n(name);
  const std::string full = PathOf(name);
  if (make_mode && ::mkdirat(fd(), n.c_str(), *make_mode) != 0 && errno != EEXIST) {
    return Fail(FolderSysError("mkdir", full, errno));
  }
  Fd sub(::openat(fd(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.valid()) {
    const int err = errno;
    struct stat st {};
    if (::fstatat(fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return Fail(LinkRefused(full));
      if (!S_ISDIR(st.st_mode)) return Fail(Errorf("{} is not a folder: refused", full));
    }
    return Fail(FolderSysError("open", full, err));
  }
  struct stat info {};
  if (::fstat(sub.get(), &info) != 0) return Fail(FolderSysError("stat", full, errno));
  return Folder(std::move(sub), full, info);
}

Result<std::optional<struct stat>> Folder::Stat(std::string_view name) const {
  if (!IsOneName(name)) return Fail(Errorf("stat {}: not a single name", PathOf(name)));
  struct stat st {};
  if (::fstatat(fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::optional<struct stat>(st);
  }
  if (errno == ENOENT) return std::optional<struct stat>();
  return Fail(FolderSysError("stat", PathOf(name), errno));
}

Result<Fd> Folder::OpenFile(std::string_view name, int flags, mode_t mode) const {
  if (!IsOneName(name)) return Fail(Errorf("open {}: not a single name", PathOf(name)));
  const std::string n(name);
  const std::string full = PathOf(name);
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  const bool truncate = (flags & O_TRUNC) != 0;
  // Refused before it is opened: opening a FIFO may block, opening a device may act.
  KIT_ASSIGN_OR_RETURN(auto before, Stat(name));
  auto refuse = [&](const struct stat& st) -> Status {
    if (S_ISLNK(st.st_mode)) return Fail(LinkRefused(full));
    if (!S_ISREG(st.st_mode)) return Fail(NotRegularRefused(full));
    if (writes && st.st_nlink > 1) {
      return Fail(Errorf("{} has another name (a hard link): refused", full));
    }
    return Ok();
  };
  if (before) KIT_TRY(refuse(*before));
  Fd fd(::openat(fd_.get(), n.c_str(),
                 (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd.valid()) {
    const int err = errno;
    // Put there since the check: say what it is.
    if (err == ELOOP || err == ENXIO) {
      if (auto now = Stat(name); now && *now) KIT_TRY(refuse(**now));
    }
    return Fail(FolderSysError("open", full, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(FolderSysError("stat", full, errno));
  KIT_TRY(refuse(st));
  if (before && (before->st_dev != st.st_dev || before->st_ino != st.st_ino)) {
    return Fail(Errorf("{} was replaced while it was opened: refused", full));
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  if (truncate && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) {
    return Fail(FolderSysError("truncate", full, errno));
  }
  return fd;
}

Status Folder::Rename(std::string_view from, std::string_view to, bool replace) const {
  if (!IsOneName(from) || !IsOneName(to)) {
    return Fail(Errorf("rename {}: not a single name", PathOf(from)));
  }
  const std::string f(from), t(to);
  if (!replace) {
    if (::renameat2(fd(), f.c_str(), fd(), t.c_str(), RENAME_NOREPLACE) == 0) return Ok();
    if (errno != EINVAL && errno != ENOSYS) {
      return Fail(FolderSysError("rename", PathOf(from), errno));
    }
    // A file system without RENAME_NOREPLACE: check, then rename.
    struct stat st {};
    if (::fstatat(fd(), t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return Fail(FolderSysError("rename", PathOf(from), EEXIST));
    }
  }
  if (::renameat(fd(), f.c_str(), fd(), t.c_str()) != 0) {
    return Fail(FolderSysError("rename", PathOf(from), errno));
  }
  return Ok();
}

Status Folder::Remove(std::string_view name) const {
  if (!IsOneName(name)) return Fail(Errorf("remove {}: not a single name", PathOf(name)));
  const std::string n(name);
  if (::unlinkat(fd(), n.c_str(), 0) != 0 && errno != ENOENT &&
      (errno != EISDIR || ::unlinkat(fd(), n.c_str(), AT_REMOVEDIR) != 0)) {
    return Fail(FolderSysError("remove", PathOf(name), errno));
  }
  return Ok();
}

Result<std::vector<std::string>> Folder::Names() const {
  auto names = NamesIn(fd());
  if (!names) return Fail(FolderSysError("list", path_, errno));
  return std::move(*names);
}

Status Folder::Empty() const {
  if (!fd_.valid()) return Fail("empty: no folder");
  if (!EmptyBelow(fd(), info_.st_dev, MountOf(fd(), ""), 0)) {
    return Fail(Errorf("empty {}: some entries stayed", path_));
  }
  return Ok();
}

void Folder::MakePrivate() const { TakeOthersRights(fd()); }

Status Folder::MakePrivateTree() const {
  if (!fd_.valid()) return Fail("make private: no folder");
  MakePrivate();
  PrivateTreeBelow(fd(), info_.st_dev, MountOf(fd(), ""), 0);
  return Ok();
}

}  // namespace kit
