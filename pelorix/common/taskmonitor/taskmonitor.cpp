#include "pelorix/common/taskmonitor/taskmonitor.h"

namespace pelorix::common::taskmonitor {

Monitor::Monitor(log::ContextLoggerPtr logger, std::chrono::nanoseconds timeout)
    : logger_(std::move(logger)), timeout_(timeout) {}

Monitor::~Monitor() { Finish(); }

void Monitor::Arm(std::string text) {
  Finish();
  auto timer = std::make_shared<Timer>();
  timer_ = timer;
  thread_ = std::thread([timer, logger = logger_, timeout = timeout_, text = std::move(text)] {
    std::unique_lock lock(timer->mu);
    if (timer->cv.wait_for(lock, timeout, [&] { return timer->stopped; })) return;
    lock.unlock();
    if (logger) logger->Warn(text, " take too much time to finish!");
  });
}

void Monitor::Finish() {
  if (timer_) {
    {
      std::lock_guard lock(timer_->mu);
      timer_->stopped = true;
    }
    timer_->cv.notify_all();
    timer_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace pelorix::common::taskmonitor
