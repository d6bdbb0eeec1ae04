// Warns when a start or close step runs longer than its limit; never cancels the step.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kit/async/clock.h"
#include "pelorix/log/log.h"

namespace pelorix::common::taskmonitor {

class Monitor {
 public:
  // Times with the system clock.
  Monitor(log::ContextLoggerPtr logger, std::chrono::nanoseconds timeout);
  Monitor(log::ContextLoggerPtr logger, std::chrono::nanoseconds timeout,
          kit::async::ClockPtr clock);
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

  log::ContextLoggerPtr logger_;
  std::chrono::nanoseconds timeout_;
  kit::async::ClockPtr clock_;
  kit::async::Clock::TimerId timer_ = 0;
};

}  // namespace pelorix::common::taskmonitor
