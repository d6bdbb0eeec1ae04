// An injectable clock: monotonic time, wall time and timers. SystemClock runs in real time;
// ManualClock only moves when a test advances it, so timing rules can be tested without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace kit::async {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  using TimerId = uint64_t;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and intervals.
  virtual TimePoint Now() const = 0;
  // Wall time, for what the user reads.
  virtual WallTime WallNow() const = 0;

  // Calls `fn` once, at or after `at`, on a thread of the clock's choosing (the caller of
  // ManualClock::Advance, the timer thread of SystemClock). `fn` must be short and must not
  // block; post real work to an executor. A time already passed fires soon, never inside
  // Schedule itself. Returns an id for Cancel (never 0).
  virtual TimerId Schedule(TimePoint at, std::function<void()> fn) = 0;
  // Withdraws a scheduled call. True when it will not run; false when it already ran, is
  // running, or the id is unknown.
  virtual bool Cancel(TimerId id) = 0;
};

using ClockPtr = std::shared_ptr<Clock>;

// Real time. Timers share one timer thread (started on first use) with an ordered queue, so
// a pending timer costs one queue entry and no thread or busy loop.
class SystemClock final : public Clock {
 public:
  // The process-wide instance.
  static const ClockPtr& Get();

  SystemClock();
  ~SystemClock() override;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  TimerId Schedule(TimePoint at, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Test time: starts at a fixed point and moves only through Advance/Set, which run the timers
// that became due, in time order, on the calling thread.
class ManualClock final : public Clock {
 public:
  ManualClock();
  explicit ManualClock(WallTime wall_start);

  TimePoint Now() const override;
  WallTime WallNow() const override;
  TimerId Schedule(TimePoint at, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;

  // Moves time forward by `d` (negative values are ignored) and fires the timers now due.
  void Advance(Duration d);
  // Number of timers scheduled and not yet fired or cancelled.
  size_t PendingTimers() const;
  // Blocks until at least `n` timers are pending: lets a test wait until the code under test
  // has armed its timers before advancing time.
  void WaitForTimers(size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  WallTime wall_;
  TimerId next_id_ = 1;
  std::map<std::pair<TimePoint, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, TimePoint> by_id_;
};

}  // namespace kit::async
