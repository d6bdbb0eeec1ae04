// Private to the stack: its time. Every timer of the stack (retransmission, keep-alive, TIME-WAIT,
// deadlines, idle flows, fragment reassembly) runs on the stack's clock, so that a test can move
// time by hand; all of them share one wake-up on the clock, which runs the due ones on the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "kit/async/clock.h"
#include "kit/async/task.h"

namespace kit::netstack {

class Timers : public std::enable_shared_from_this<Timers> {
 public:
  using TimePoint = async::Clock::TimePoint;

  // What Add returns; withdraws the call through Remove. `id` 0: nothing pending.
  struct Handle {
    TimePoint at{};
    uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
  };

  static std::shared_ptr<Timers> New(async::ClockPtr clock, async::Executor loop);
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  TimePoint Now() const { return clock_->Now(); }
  const async::Clock& Clock() const { return *clock_; }

  // Calls `fn` on the loop once `at` has passed on the clock. `fn` must hold its object weakly:
  // an owner that goes away may leave its calls behind. Any thread.
  Handle Add(TimePoint at, std::function<void()> fn);
  // Withdraws a pending call; nothing when it ran already. Any thread.
  void Remove(Handle& h);

 private:
  struct Wake;
  Timers(async::ClockPtr clock, async::Executor loop);
  void Reschedule();  // with mu_ held
  void RunDue(uint64_t wake_seq);

  async::ClockPtr clock_;
  async::Executor loop_;
  std::shared_ptr<Wake> wake_;
  std::mutex mu_;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> entries_;
  uint64_t next_id_ = 1;
  // The one call scheduled on the clock: its time, its id there, and which one it is.
  TimePoint wake_at_{};
  async::Clock::TimerId wake_id_ = 0;
  uint64_t wake_seq_ = 0;
};

// One re-armable timer of a connection or flow: at most one pending call.
class Timer {
 public:
  bool Armed() const { return bool(h_); }
  // When it fires, if armed.
  Timers::TimePoint At() const { return h_.at; }
  // Replaces what was armed.
  void Arm(Timers& t, Timers::TimePoint at, std::function<void()> fn) {
    t.Remove(h_);
    h_ = t.Add(at, std::move(fn));
  }
  void Stop(Timers& t) { t.Remove(h_); }
  // Called first thing by the armed function when it runs.
  void Fired() { h_ = {}; }

 private:
  Timers::Handle h_;
};

}  // namespace kit::netstack
