// Files that a program running as root writes into a folder of another user (a data folder
// named with `sudo -E … --data`) are given to that folder's owner, so that the user's own later
// runs can still read, replace and move them. Code that holds the folder open uses
// kit::Folder::GiveToOwner (kit/base/folder.h); this is the same rule for a path.
#pragma once

#include <string>

namespace kit {

// When the process runs as root and the folder holding `path` belongs to another user, gives
// the entry at `path` to the folder's owner and group. Only a regular file (with one link) or a
// folder that root owns is given, never what a symbolic link names: a user cannot make root
// hand over a file of root's from elsewhere. `fd`, when given, is the entry opened by the
// caller; it must still be what `path` names. Nothing happens otherwise, or when the change is
// refused: the entry stays as it was.
void GiveToFolderOwner(const std::string& path, int fd = -1);

}  // namespace kit
