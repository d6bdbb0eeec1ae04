/*
 * Runs queued jobs on threads started on demand. The queue, the idle count and the stop flag are
 * guarded by mu_, which is released while a job runs.
 */
#include "kit/webview/workers.h"

namespace kit::webview {

Workers::Workers(size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

Workers::~Workers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void Workers::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(job));
  // A woken worker counts as idle until it takes its job off the queue, so more jobs than idle
  // workers means one has nobody to take it.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { Run(); });
  } else {
    cv_.notify_one();
  }
}

void Workers::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace kit::webview
