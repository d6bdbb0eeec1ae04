#include "kit/base/folder_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/base/folder.h"

namespace kit {

void GiveToFolderOwner(const std::string& path, int fd) {
  if (::geteuid() != 0 || path.empty()) return;
  const auto [dir, name] = SplitFolder(path);
  auto folder = Folder::Open(dir);
  if (!folder) return;
  auto entry = folder->Stat(name);
  if (!entry || !*entry || S_ISLNK((*entry)->st_mode)) return;
  Fd own;
  if (fd < 0) {
    own = Fd(::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!own.valid()) return;
    fd = own.get();
  }
  // The entry checked above must be the one open: not replaced since, nor reached through a
  // link when the caller opened it.
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && opened.st_dev == (*entry)->st_dev &&
      opened.st_ino == (*entry)->st_ino) {
    folder->GiveToOwner(fd);
  }
}

}  // namespace kit
