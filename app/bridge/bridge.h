// The one object the window binds into the page: every operation the page calls by name and
// the shell's callbacks, handed to three parts with one concern each: the page's calls on the
// application core (CoreCalls), the window's life with its events and timers (WindowLife), and
// the long-running tests (LatencyTests). It owns no application data: every change goes through
// App, and the screen model is rebuilt from App's state after each one.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "app/bridge/bridge_options.h"
#include "app/bridge/bridge_tasks.h"
#include "app/bridge/core_calls.h"
#include "app/bridge/latency_tests.h"
#include "app/bridge/page_events.h"
#include "app/bridge/window_life.h"
#include "kit/base/error.h"
#include "kit/json/json.h"
#include "kit/webview/webview.h"

namespace app {

class App;

class Bridge {
 public:
  Bridge(App& core, BridgeOptions options);
  // Stops the bridge's tasks and waits for them.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The window shell's callbacks, wired to this bridge.
  kit::webview::Callbacks Callbacks();
  // One bound call by name with its arguments (a JSON array).
  kit::webview::CallResult Call(const std::string& method, const std::string& argsJson);

  CoreCalls& calls() { return calls_; }
  WindowLife& window() { return window_; }
  LatencyTests& tests() { return tests_; }

  // Builds the view and emits it as "view". Safe from any thread.
  void pushView() { calls_.pushView(); }
  // Waits up to `limit` for every task the bridge started; false when some still run.
  bool Finish(std::chrono::milliseconds limit) { return tasks_.Finish(limit); }

 private:
  using Json = kit::json::Json;
  using OrderedJson = kit::json::OrderedJson;
  using Op = std::function<kit::Result<OrderedJson>(const Json& args)>;

  void registerOps();

  App& core_;
  const BridgeOptions opts_;
  PageEvents events_;
  BridgeTasks tasks_;
  CoreCalls calls_;
  LatencyTests tests_;
  WindowLife window_;
  std::map<std::string, Op, std::less<>> ops_;
};

}  // namespace app
