// Threads for the page's bound calls: a call may block for seconds (a connect, a latency test),
// so every call gets a thread of its own up to a limit, and idle threads are reused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kit::webview {

class Workers {
 public:
  explicit Workers(size_t max_threads = 16);
  // Runs the jobs already queued, then joins the threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues `job`; it starts at once when fewer than the limit are busy.
  void Post(std::function<void()> job);

 private:
  void Run();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace kit::webview
