/*
 * Schedules a warning on a clock and cancels it if the step ends first, holding at most one timer
 * at a time.
 */
#include "pelorix/common/taskmonitor/taskmonitor.h"

namespace pelorix::common::taskmonitor {

Monitor::Monitor(log::ContextLoggerPtr logger, std::chrono::nanoseconds timeout)
    : Monitor(std::move(logger), timeout, kit::async::SystemClock::Get()) {}

Monitor::Monitor(log::ContextLoggerPtr logger, std::chrono::nanoseconds timeout,
                 kit::async::ClockPtr clock)
    : logger_(std::move(logger)),
      timeout_(timeout),
      clock_(clock ? std::move(clock) : kit::async::SystemClock::Get()) {}

Monitor::~Monitor() { Finish(); }

void Monitor::Arm(std::string text) {
  // Dropping the previous timer first keeps its id from being overwritten, after which it could no
  // longer be cancelled.
  Finish();
  auto at = clock_->Now() + std::chrono::duration_cast<kit::async::Clock::Duration>(timeout_);
  // The callback owns copies of the logger and text and does not touch the Monitor.
  timer_ = clock_->Schedule(at, [logger = logger_, text = std::move(text)] {
    if (logger) logger->Warn(text, " take too much time to finish!");
  });
}

void Monitor::Finish() {
  // Zero means no timer, so repeated calls do nothing.
  if (timer_ != 0) {
    clock_->Cancel(timer_);
    timer_ = 0;
  }
}

}  // namespace pelorix::common::taskmonitor
