// Warns when a start or close step runs longer than its limit; never cancels the step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pelorix/log/log.h"

namespace pelorix::common::taskmonitor {

class Monitor {
 public:
  Monitor(log::ContextLoggerPtr logger, std::chrono::nanoseconds timeout);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Arms the timer; when it fires, logs the joined values followed by
  // " take too much time to finish!" at warn level.
  template <class... A>
  void Start(const A&... values) {
    Arm(log::internal::Concat(values...));
  }
  // Stops the armed timer (a warning that already fired stays logged).
  void Finish();

 private:
  void Arm(std::string text);

  struct Timer {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  log::ContextLoggerPtr logger_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<Timer> timer_;
  std::thread thread_;
};

}  // namespace pelorix::common::taskmonitor
