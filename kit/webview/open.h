// Opening a link or a file with the desktop's handler: "xdg-open" started with the one argument
// (never through a shell), its standard streams on the null device, not waited for.
//
// The handler runs as this process's user with its environment: started as root for a desktop
// user, the program has become that user before anything else (kit::BecomeUser), and its
// children hold no capability. It is started by its absolute path: a PATH from the user's
// environment does not choose it.
#pragma once

#include <string>

#include "kit/base/error.h"

namespace kit::webview {

// Opens `target` with the desktop's handler.
Status OpenWithDesktop(const std::string& target);

}  // namespace kit::webview
