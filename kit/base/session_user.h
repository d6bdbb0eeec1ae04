// Who the program works for. Started as root for a desktop user (through `sudo -E` or `pkexec`,
// or on a data folder that another user owns), the program becomes that user before it does
// anything else (kit::BecomeUser): that user's files, settings and programs are used as that
// user, never as root.
#pragma once

#include <sys/types.h>

#include <string>

namespace kit {

struct SessionUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // the user database's name; empty for a user it does not know
  std::string home;
  // This process runs as root for another user, and is to become that user (kit::BecomeUser).
  bool switch_user = false;
};

// The user who started the program. When this process runs as root: the user sudo ran it for
// (SUDO_UID, checked against the user database: a user it knows, not root, with SUDO_GID, when
// set, one of that user's groups; otherwise the values are ignored), else the user pkexec ran
// it for (PKEXEC_UID, a user the database knows, not root), else the owner of
// `folder` (the data folder, when given) when that is not root, the folder reached as
// kit::Folder::Open reaches it (one that a user's link leads to counts only when it is that
// user's); otherwise this process's own user. The group is the database's primary group of the
// user (for a user it does not know, the folder's group), never root's group for another user.
// The home is the user database's for another user, HOME (when set) for this process's own.
SessionUser FindSessionUser(const std::string& folder = {});

// This process's own user: its user and group ids, the user database's name, and its home (HOME
// when set, else the database's).
SessionUser ProcessUser();

}  // namespace kit
