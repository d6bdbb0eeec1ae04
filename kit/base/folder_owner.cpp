#include "kit/base/folder_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kit {

namespace {

// The folder holding `path`: "." for a bare name, "/" for an entry of the root.
std::string FolderOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void GiveToFolderOwner(const std::string& path, int fd) {
  if (::geteuid() != 0 || path.empty()) return;
  const std::string dir = FolderOf(path);
  struct stat folder {
  }, entry{};
  if (::stat(dir.c_str(), &folder) != 0 || folder.st_uid == 0) return;
  if (::lstat(path.c_str(), &entry) != 0 || entry.st_uid != 0) return;
  const bool file = S_ISREG(entry.st_mode) && entry.st_nlink == 1;
  if (!file && !S_ISDIR(entry.st_mode)) return;
  int own = -1;
  if (fd < 0) {
    own = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) return;
    fd = own;
  }
  // The entry checked above must be the one open: not replaced since, nor reached through a
  // link when the caller opened it.
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && opened.st_dev == entry.st_dev && opened.st_ino == entry.st_ino) {
    (void)!::fchown(fd, folder.st_uid, folder.st_gid);
  }
  if (own >= 0) ::close(own);
}

}  // namespace kit
