/*
 * Counts detached threads under one mutex so that Finish can wait for zero; Stop only raises a
 * flag, which tasks must heed themselves.
 */
#include "app/bridge/bridge_tasks.h"

#include <thread>

#include "kit/base/guard.h"

namespace app {

void BridgeTasks::Spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Counted before the thread starts, so a Finish right after Spawn already waits for it.
    ++running_;
  }
  std::thread([this, fn = std::move(fn)] {
    (void)kit::Guard("bridge task", fn);
    std::lock_guard lock(mu_);
    --running_;
    // Notified under the lock, so Finish cannot return while cv_ is still in use here.
    cv_.notify_all();
  }).detach();
}

bool BridgeTasks::Finish(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return running_ == 0; });
}

void BridgeTasks::Stop() {
  // Set under the lock the sleepers wait with, so that none misses the wake-up.
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool BridgeTasks::SleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // After Stop the predicate already holds, so this returns false without waiting.
  return !cv_.wait_for(lock, d, [this] { return stopped_.load(); });
}

}  // namespace app
