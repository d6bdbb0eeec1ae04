#include "kit/webview/open.h"

#include <cstdlib>

#include "kit/base/spawn.h"

namespace kit::webview {

namespace {

// The desktop's handler. Development builds let tests name another program (an absolute path)
// in QUORVANTA_TEST_OPENER; the shipped program always starts this one.
std::string Opener() {
#ifndef NDEBUG
  if (const char* p = std::getenv("QUORVANTA_TEST_OPENER"); p && p[0] == '/') return p;
#endif
  return "/usr/bin/xdg-open";
}

}  // namespace

Status OpenWithDesktop(const std::string& target) {
  // An argument that looks like an option would be read as one.
  if (target.empty() || target[0] == '-') return Fail("refusing to open " + target);
  const std::vector<std::string> argv{Opener(), target};
  auto pid = Spawn(argv, {.new_session = true});
  if (!pid) return Fail(Error::Wrap(pid.error(), "start " + argv.front()));
  ReapInBackground(*pid);
  return Ok();
}

}  // namespace kit::webview
