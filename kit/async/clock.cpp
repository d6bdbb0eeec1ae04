#include "kit/async/clock.h"

#include <thread>
#include <vector>

namespace kit::async {

struct SystemClock::Impl {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool started = false;
  TimerId next_id = 1;
  std::map<std::pair<TimePoint, TimerId>, std::function<void()>> timers;
  std::map<TimerId, TimePoint> by_id;
  TimerId running = 0;
  std::thread thread;
  // While the thread waits: the time it will wake at by itself (max() when only a notification
  // wakes it). min() while it is awake, when it sees every timer before it waits again. Only a
  // timer due before this needs a notification: the others would wake it for nothing.
  TimePoint wakes_at = TimePoint::min();

  void Run() {
    std::unique_lock lock(mu);
    while (!stop) {
      if (timers.empty()) {
        wakes_at = TimePoint::max();
        cv.wait(lock);
        wakes_at = TimePoint::min();
        continue;
      }
      auto it = timers.begin();
      TimePoint at = it->first.first;
      if (std::chrono::steady_clock::now() < at) {
        wakes_at = at;
        cv.wait_until(lock, at);
        wakes_at = TimePoint::min();
        continue;
      }
      TimerId id = it->first.second;
      std::function<void()> fn = std::move(it->second);
      timers.erase(it);
      by_id.erase(id);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }
};

const ClockPtr& SystemClock::Get() {
  // Never destroyed: timers may be cancelled from static destructors.
  static const ClockPtr* clock = new ClockPtr(std::make_shared<SystemClock>());
  return *clock;
}

SystemClock::SystemClock() : impl_(std::make_unique<Impl>()) {}

SystemClock::~SystemClock() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Clock::TimerId SystemClock::Schedule(TimePoint at, std::function<void()> fn) {
  bool wake;
  TimerId id;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->started) {
      impl_->started = true;
      impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
    }
    id = impl_->next_id++;
    impl_->timers.emplace(std::make_pair(at, id), std::move(fn));
    impl_->by_id.emplace(id, at);
    wake = at < impl_->wakes_at;
  }
  if (wake) impl_->cv.notify_one();
  return id;
}

bool SystemClock::Cancel(TimerId id) {
  std::function<void()> fn;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->by_id.find(id);
    if (it == impl_->by_id.end()) return false;
    auto t = impl_->timers.find({it->second, id});
    fn = std::move(t->second);
    impl_->timers.erase(t);
    impl_->by_id.erase(it);
  }
  return true;  // `fn` is destroyed outside the lock
}

namespace {
// ManualClock's monotonic time starts here, far from zero so that earlier points exist.
constexpr auto kManualStart = std::chrono::hours(24);
}  // namespace

ManualClock::ManualClock()
    : ManualClock(WallTime(std::chrono::seconds(1767225600))) {}  // 2026-01-01T00:00:00Z

ManualClock::ManualClock(WallTime wall_start) : now_(TimePoint(kManualStart)), wall_(wall_start) {}

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::WallTime ManualClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::TimerId ManualClock::Schedule(TimePoint at, std::function<void()> fn) {
  TimerId id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    timers_.emplace(std::make_pair(at, id), std::move(fn));
    by_id_.emplace(id, at);
  }
  cv_.notify_all();
  return id;
}

bool ManualClock::Cancel(TimerId id) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    auto t = timers_.find({it->second, id});
    fn = std::move(t->second);
    timers_.erase(t);
    by_id_.erase(it);
  }
  cv_.notify_all();
  return true;
}

void ManualClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    if (d > Duration::zero()) {
      now_ += d;
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
    target = now_;
  }
  // Fire due timers one at a time, so a callback may schedule or cancel others.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first > target) break;
      fn = std::move(it->second);
      by_id_.erase(it->first.second);
      timers_.erase(it);
    }
    cv_.notify_all();
    fn();
  }
}

size_t ManualClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void ManualClock::WaitForTimers(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return timers_.size() >= n; });
}

}  // namespace kit::async
