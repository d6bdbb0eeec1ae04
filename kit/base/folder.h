// The folders the program keeps its files in (the data folder, its cache, the web engine's
// folders), held open by descriptor. What is in them may not be the program's own: root may be
// given a path in a folder that another user owns, and a hostile program may put a symbolic
// link, a hard link, a FIFO or a mount where the program expects its own file or folder. So
// every entry is reached from the folder's descriptor without following a link (openat with
// O_NOFOLLOW, fstatat with AT_SYMLINK_NOFOLLOW, renameat, mkdirat), and modes are changed on
// what was opened (fchmod), never through a path. What the program makes is its own user's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

namespace kit {

// A file descriptor closed with the object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up: the caller closes it.
  int release();

 private:
  int fd_ = -1;
};

// An open folder; every entry inside it is reached through it.
class Folder {
 public:
  // Opens the folder at `path`, making missing folders with `make_mode` when that is set. Links
  // along the path are followed, as the caller named it, with one limit for a process running as
  // root: once a link that another user owns has been followed, the folder reached, and every
  // folder made on the way, must belong to that user. So a user cannot send root, through a link in
  // the user's own home, to a folder of root's or of a third user.
  static Result<Folder> Open(const std::string& path, std::optional<mode_t> make_mode = {});

  Folder() = default;
  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) noexcept = default;

  // The folder `name` (one name, no slash) inside this one, made with `make_mode` when it is
  // missing and that is set. A link, or anything but a folder, is refused.
  Result<Folder> Sub(std::string_view name, std::optional<mode_t> make_mode = {}) const;

  // Opens the regular file `name` with `flags` (O_CREAT makes it with `mode`). A symbolic link,
  // and anything but a regular file (a FIFO, a device, a folder, a socket), is refused before
  // it is opened; so is, when `flags` write, a file with a second name (a hard link may name a
  // file of another user). O_TRUNC is applied only once the file has passed these checks. The
  // descriptor is blocking, whatever was needed to open it safely.
  Result<Fd> OpenFile(std::string_view name, int flags, mode_t mode = 0600) const;

  // What stands at `name`, never through a link; nothing when there is no such entry.
  Result<std::optional<struct stat>> Stat(std::string_view name) const;

  // Renames the entry `from` (a link is renamed itself, never what it names) to `to`. Without
  // `replace` an existing `to` fails with EEXIST.
  Status Rename(std::string_view from, std::string_view to, bool replace = true) const;

  // Removes the entry `name` (a file, a link (never what a link names) or an empty folder); a
  // missing one is no error.
  Status Remove(std::string_view name) const;

  // The names of the entries in this folder.
  Result<std::vector<std::string>> Names() const;

  // Removes everything inside this folder, at any depth (up to 64 levels), never following a link
  // nor entering another mount: what is on another mount, and the folders that hold it, stay,
  // and so does what cannot be removed; the result then says that something stayed.
  Status Empty() const;

  // Takes the rights of group and others from this folder when it belongs to this process's
  // user.
  void MakePrivate() const;

  // MakePrivate for this folder and every folder and file below it: the walk never follows a
  // link nor enters another mount, and leaves entries of other users alone. Entries it
  // cannot read are skipped.
  Status MakePrivateTree() const;

  int fd() const { return fd_.get(); }
  // The path the folder was opened by, for messages.
  const std::string& path() const { return path_; }
  // The folder as it was when opened.
  const struct stat& info() const { return info_; }
  // "path/name", for messages.
  std::string PathOf(std::string_view name) const;

 private:
  Folder(Fd fd, std::string path, const struct stat& info)
      : fd_(std::move(fd)), path_(std::move(path)), info_(info) {}

  Fd fd_;
  std::string path_;
  struct stat info_ {};
};

// Takes the rights of group and others from the open `fd` when it is a folder or a regular
// file of this process's user; other entries are left alone.
void TakeOthersRights(int fd);

// Splits `path` into its folder ("." for a bare name, "/" for an entry of the root) and its
// last name.
std::pair<std::string, std::string> SplitFolder(std::string_view path);

}  // namespace kit
