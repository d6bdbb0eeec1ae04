#include "kit/webview/open.h"

#include <cstdlib>

#include "kit/base/session_user.h"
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

Status OpenWithDesktop(const std::string& target, const std::string& data_folder) {
  // An argument that looks like an option would be read as one.
  if (target.empty() || target[0] == '-') return Fail("refusing to open " + target);
  const SessionUser user = FindSessionUser(data_folder);
  std::vector<std::string> argv{Opener(), target};
  SpawnOptions options{.new_session = true};
  if (user.switch_user) {
    // Root's HOME (or the one `sudo -E` kept) is not the user's.
    if (!user.home.empty()) argv.insert(argv.begin(), {"/usr/bin/env", "HOME=" + user.home});
    options.user = UserIdentity(user.uid, user.gid);
  }
  auto pid = Spawn(argv, options);
  if (!pid) return Fail(Error::Wrap(pid.error(), "start " + argv.front()));
  ReapInBackground(*pid);
  return Ok();
}

}  // namespace kit::webview
