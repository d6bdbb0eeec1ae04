// The window shell over GTK 3 and WebKitGTK 4.1. The page is served through the options'
// custom URI scheme (registered as secure and CORS-enabled, every file with the page's
// Content-Security-Policy); the bound object reaches the program through a script message
// handler, and its replies, like events, are evaluated in the page; every navigation away from
// the app's own scheme and every new window is refused; the bridge script is injected into the
// app's own top frame only. Bound calls run on worker threads; every toolkit and script engine
// call runs on the thread that called RunGtk, while the view lives.
#pragma once

#include "kit/base/error.h"
#include "kit/webview/webview.h"

namespace kit::webview {

// Opens the window and runs until it has closed (after `shutdown`). Fails when there is no
// display to open.
Status RunGtk(const Options& options, const Callbacks& callbacks);

}  // namespace kit::webview
