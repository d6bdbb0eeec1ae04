// The first step of the program: started as root for a desktop user, it becomes that user with
// the two network capabilities; started with file capabilities, it keeps only those two.
#pragma once

#include "kit/base/error.h"

namespace app::cmd {

// Run before anything else in `main`: before any thread starts and before any file of the user
// is read. Root for itself (no desktop user: no SUDO_UID, no PKEXEC_UID, a data folder of
// root's) stays root. An error: the program must end without doing anything.
kit::Status BecomeSessionUser(int argc, char** argv);

}  // namespace app::cmd
