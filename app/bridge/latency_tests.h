// The page's long-running tests: the latency sweep over a group in the background, one profile
// now, and the test of the selected server or of the running connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kit/base/error.h"

namespace app {

class App;
class BridgeTasks;
class CoreCalls;
class PageEvents;
struct BridgeOptions;

class LatencyTests {
 public:
  LatencyTests(App& core, const BridgeOptions& opts, PageEvents& events, BridgeTasks& tasks,
               CoreCalls& calls);

  // Starts the sweep over the group `groupKey` (empty: every profile) as a task: a "latency"
  // event per profile, then the view. One sweep at a time (kErrSweepRunning).
  kit::Status PingAll(const std::string& groupKey);
  kit::Result<int64_t> PingOne(const std::string& id);
  // Through the local proxy port while connected; else the selected server's profile test.
  kit::Result<int64_t> TestConnection();

 private:
  App& core_;
  const BridgeOptions& opts_;
  PageEvents& events_;
  BridgeTasks& tasks_;
  CoreCalls& calls_;
  std::atomic<bool> sweeping_{false};
};

}  // namespace app
