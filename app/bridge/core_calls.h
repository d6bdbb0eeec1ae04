// The page's calls on the application core: connect and disconnect, selection, the screen model
// and the counters, the log, links, the update offer and the notice of routing a killed run
// left. Every change goes through App; the screen model is rebuilt from App's state after each.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/bridge_options.h"
#include "app/update/update.h"
#include "kit/base/error.h"
#include "kit/json/json.h"

namespace app {

class App;
class PageEvents;

class CoreCalls {
 public:
  CoreCalls(App& core, const BridgeOptions& opts, PageEvents& events);

  kit::Status Connect();
  kit::Status Disconnect();
  kit::Status Toggle();
  kit::Status Select(const std::string& id);
  // True while a connect or a reconnecting select of the page runs.
  bool connecting() const { return connecting_ > 0; }
  // A step of the connect in flight (tor's bootstrap), from the thread of its start: kept by
  // the core as the connect's detail until the start ends, and sent to the page at once as
  // "connecting-detail". Dropped when no start is under way.
  void ConnectProgress(const std::string& detail);

  kit::json::OrderedJson view();
  kit::json::OrderedJson stats();
  // Builds the view and emits it as "view". Safe from any thread.
  void pushView();

  kit::Result<bool> FixTun();
  std::string ReadLog(int64_t lines);
  kit::Status ClearLog();
  kit::Status OpenURL(const std::string& url);
  kit::Result<std::optional<UpdateInfo>> CheckUpdate();
  kit::Status InstallUpdate();

  // The commands of the notice of routing left by a killed "tun" run (empty: no notice).
  std::vector<std::string> tunLeftover();
  // Replaces them; false when they were the same.
  bool setTunLeftover(std::vector<std::string> commands);

 private:
  std::string logPath() const;
  void beginConnect();
  // Ends the mark of one connect; the last one clears the connect's detail.
  void endConnect();

  App& core_;
  const BridgeOptions& opts_;
  PageEvents& events_;

  std::atomic<bool> connectGuard_{false};
  std::atomic<int> connecting_{0};  // changed under mu_

  // What the view shows besides the core's state: the update offer and the notice.
  std::mutex mu_;
  std::optional<UpdateInfo> update_;
  std::vector<std::string> tunLeftover_;
  // One view is built and emitted at a time: views pushed from two threads (a connect's end
  // and the core's change) reach the page in the order they were built, so the last one it
  // gets is the newest.
  std::mutex view_mu_;
};

}  // namespace app
