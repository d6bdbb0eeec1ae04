// Opening a link or a file with the desktop's handler: "xdg-open" started with the one argument
// (never through a shell), its standard streams on the null device, not waited for.
#pragma once

#include <string>

#include "kit/base/error.h"

namespace kit::webview {

Status OpenWithDesktop(const std::string& target);

}  // namespace kit::webview
