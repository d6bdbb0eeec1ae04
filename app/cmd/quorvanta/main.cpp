#include <iostream>

#include "app/cmd/run.h"
#include "app/cmd/session_user_switch.h"
#include "kit/net/memory_trim.h"
#include "kit/net/socket_options.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QV_LEAK_CHECK 1
#endif
#ifdef QV_LEAK_CHECK
// Builds with the leak checker (tests only): the allocations the toolkit libraries keep for the
// process's life. A run from a copy with file capabilities is not dumpable from its start, so
// the checker cannot read its options (LSAN_OPTIONS) from /proc/self/environ.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libcairo.so\n"
         "leak:libharfbuzz.so\nleak:libdbus-1.so\n";
}
#endif

int main(int argc, char** argv) {
  // Started as root for a desktop user, the program is that user from here on, with only the
  // network capabilities: before any thread starts and before anything of the user's is read.
  if (auto st = app::cmd::BecomeSessionUser(argc, argv); !st) {
    std::cerr << "quorvanta: " << st.error().Message() << std::endl;
    return 1;
  }
  // Every relayed connection holds descriptors: take what the system allows.
  (void)kit::net::RaiseOpenFileLimit();
  // After a burst of connections closes, what they took goes back to the system.
  kit::net::StartMemoryTrimmer();
  return app::cmd::Main(argc, argv);
}
