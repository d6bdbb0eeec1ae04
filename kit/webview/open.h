// Opening a link or a file with the desktop's handler: "xdg-open" started with the one argument
// (never through a shell), its standard streams on the null device, not waited for.
//
// Which program handles the target is the desktop user's choice (file associations, the
// environment `sudo -E` keeps), so the handler is started as the user the program works for
// (kit/base/session_user.h), never as root on that user's behalf, with that user's home. It is
// started by its absolute path: a PATH from the user's environment does not choose it.
#pragma once

#include <string>

#include "kit/base/error.h"

namespace kit::webview {

// Opens `target` for the user who started the program; `data_folder` (when given) is the folder
// the program works in, whose owner that user is when root was started without sudo.
Status OpenWithDesktop(const std::string& target, const std::string& data_folder = {});

}  // namespace kit::webview
