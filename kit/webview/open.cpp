#include "kit/webview/open.h"

#include "kit/base/spawn.h"

namespace kit::webview {

Status OpenWithDesktop(const std::string& target) {
  // An argument that looks like an option would be read as one.
  if (!target.empty() && target[0] == '-') return Fail("refusing to open " + target);
  auto pid = Spawn({"xdg-open", target}, {.new_session = true});
  if (!pid) return Fail(Error::Wrap(pid.error(), "start xdg-open"));
  ReapInBackground(*pid);
  return Ok();
}

}  // namespace kit::webview
