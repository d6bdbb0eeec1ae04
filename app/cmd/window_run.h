// The program's run with its window: the single-instance lock, the bridge, the window shell,
// the reaction to termination signals, and the relaunch after the window has closed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app.h"
#include "app/core/cli.h"
#include "kit/base/error.h"

namespace app::cmd {

// Takes the single-instance lock before anything touches the data directory. A later copy
// hands its arguments to the running one: `forwarded` is then set and the caller ends with 0.
// The key is the user and QUORVANTA_INSTANCE, not the data folder: a launch with another
// `--data` still hands over. The socket lives in a folder that only this user can write
// ($XDG_RUNTIME_DIR, /run/user/<euid> or /tmp/quorvanta-<euid>, each checked). When none
// passes, or another user's program listens on the socket anyway, nothing is handed over and
// this copy runs without the lock.
struct InstanceStart {
  bool forwarded = false;
  // A line the user should read: the launch handed over, or the name was held by a stranger.
  std::string notice;
  std::shared_ptr<void> lock;  // held for the process's life
  // Delivers later copies' arguments once the bridge exists (queued until then).
  std::function<void(std::function<void(std::vector<std::string>)>)> attach;
};
kit::Result<InstanceStart> takeInstanceLock(const std::vector<std::string>& args);

// Runs the window until it closes or a termination signal ends the program (taken with
// takeTerminationSignals); returns the exit status. `tunLeftover`: the commands that remove the
// routing a killed run in "tun" mode left, found at start while it blocks the network.
int runWindow(std::unique_ptr<App> core, const Flags& flags, const std::string& deepLink,
              InstanceStart& instance, const std::function<int(const kit::Error&)>& fatal,
              const std::function<void(std::string_view)>& log,
              std::vector<std::string> tunLeftover = {});

}  // namespace app::cmd
