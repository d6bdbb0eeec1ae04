// The bridge's background tasks: each runs on a thread of its own and is counted, so that the
// bridge's end can wait for all of them. Stop tells them to end and cuts their sleeps short.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace app {

class BridgeTasks {
 public:
  // Runs `fn` as a task of its own; what it throws is caught and dropped.
  void Spawn(std::function<void()> fn);
  // Waits up to `limit` for every task; false when some still run.
  bool Finish(std::chrono::milliseconds limit);
  // Ends every sleep now and every later one at once.
  void Stop();
  bool Stopped() const { return stopped_; }
  // Sleeps up to `d` (steady time); false, early, once stopped.
  bool SleepUnlessStopped(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace app
