// The window's side of the bridge: the shell's callbacks, show, hide and quit, the offer of a
// deep link, the second launch with its relaunch, and the background loop with the one-second
// sample, the automatic subscription refresh and the periodic update check. Its timers run on
// the options' steady clock, so a change of the system's time never moves them.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/bridge_options.h"
#include "kit/webview/webview.h"

namespace app {

class App;
class BridgeTasks;
class CoreCalls;
class PageEvents;

class WindowLife {
 public:
  WindowLife(App& core, const BridgeOptions& opts, PageEvents& events, BridgeTasks& tasks,
             CoreCalls& calls);

  // The command-line choices, before the window runs.
  void SetStart(bool hidden, bool connect, std::string importURL);

  // Shell callbacks.
  void startup(kit::webview::Window& w);
  void domReady();
  bool beforeClose(kit::webview::Window& w);
  void shutdown();
  void secondInstance(const std::vector<std::string>& args);

  void Show();
  void Hide();
  void Quit();

  // The command to start after the window has closed (empty path: none).
  RelaunchCommand pendingRelaunch();
  bool quitting() const;
  bool visible() const;

 private:
  using Clock = std::chrono::steady_clock;

  Clock::time_point now() const;
  void loop();
  // A refresh of the subscriptions due (forced: all of them) as a task, unless one runs; a
  // forced one at most once per forcedRefreshGap.
  void autoUpdateSubs(bool force);
  // While the notice of routing left by a killed "tun" run is shown: look again, and drop or
  // refresh it.
  void recheckTunLeftover();
  void requestImport(const std::string& url);

  App& core_;
  const BridgeOptions& opts_;
  PageEvents& events_;
  BridgeTasks& tasks_;
  CoreCalls& calls_;

  std::atomic<bool> loopStarted_{false};
  std::atomic<bool> subUpdating_{false};

  // The start choices, the relaunch, and the refresh's timers.
  mutable std::mutex mu_;
  bool startHidden_ = false;
  bool startConnect_ = false;
  std::string startImport_;
  RelaunchCommand relaunch_;
  std::optional<Clock::time_point> lastForcedRefresh_;
  std::map<std::string, Clock::time_point> subRetryAt_;
};

}  // namespace app
