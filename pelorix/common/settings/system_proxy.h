// The desktop's proxy settings pointed at a local inbound while it runs: GNOME's
// (org.gnome.system.proxy through gsettings) and KDE's (kioslaverc, then a reload signal), of
// this process's user (started as root for a desktop user, the program has become that user
// before anything else: kit::BecomeUser). The settings found before are kept
// in a recovery record until they are put back, so that a start after a crash puts them back
// too. The record holds parsed values only (modes, hosts, ports), and names its user.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "kit/base/session_user.h"
#include "pelorix/common/listener/listener.h"

namespace pelorix::common::settings {

struct Options {
  // Whose settings are changed: this process's user (kit::ProcessUser).
  kit::SessionUser user;
  // Where the settings found before are kept while the proxy is set (written with mode 0600).
  std::string recovery_file;
  // The desktop's names (XDG_CURRENT_DESKTOP): KDE's settings are changed when one is "KDE".
  std::string desktop;
  // KDE's configuration folder; empty: $XDG_CONFIG_HOME, else the user's ~/.config.
  std::string kde_config_dir;
};

// The options for this process: its user, XDG_CURRENT_DESKTOP, and `recovery_file`.
Options OptionsFromEnvironment(std::string recovery_file);

// A proxy for `host`:`port` (web and secure web; SOCKS too with `socks`), not yet enabled.
std::unique_ptr<listener::SystemProxy> NewSystemProxy(const std::string& host, uint16_t port,
                                                      bool socks, Options options);

// Puts back what a recovery record left by an earlier run holds, then removes it. Nothing to do
// without one. The record is ignored (an error saying why; the file stays) unless it is a
// regular file of its own (no link of either kind) owned by the options' user, in a folder that
// user or root owns, of a record's size and form, and written for that
// user: a record from another user's folder never changes anyone else's settings.
kit::Status RestoreAfterCrash(const Options& options);

}  // namespace pelorix::common::settings
