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

  // The stack's time. Within a Moment the first call reads the clock and the others return
  // that reading; outside one every call reads it. On the loop.
  TimePoint Now() const {
    if (moments_ == 0) return clock_->Now();
    if (!have_now_) {
      now_ = clock_->Now();
      have_now_ = true;
    }
    return now_;
  }
  const async::Clock& Clock() const { return *clock_; }

  // One unit of the stack's work on its loop: a packet or a batch of packets from the device,
  // the calls due at one wake-up, an application's write. All of it happens at one time: the
  // clock is read at most once, when first asked, where every segment's timestamp, RTT sample,
  // RACK record and timer would otherwise read it again. Moments nest; the outermost one
  // decides.
  //
  // The bound: work late in a moment sees a time older than the real one by at most the
  // moment's own duration (one batch's or one wake-up's work), never older than a reading seen
  // before, as every moment reads afresh from a monotonic clock. So a timer armed at Now() + d
  // fires at most that much early and never late, a time already due stays due, and an interval
  // between two moments is off by at most one moment. For TCP that stays below what its numbers
  // mean: the RTO is at least tcp_min_rto and RTT samples and TSval are whole milliseconds
  // (TSval stays monotonic); RACK orders the segments sent in one moment, which share a send
  // time, by its own count of sendings, and its reordering window is either none (loss by
  // count) or a quarter of a minimum RTT of at least a millisecond.
  //
  // Never keep a moment across a co_await: the loop runs other work meanwhile, and the stack's
  // time would stand still for all of it.
  class Moment {
   public:
    explicit Moment(Timers& t) : t_(t) { ++t_.moments_; }
    ~Moment() {
      if (--t_.moments_ == 0) t_.have_now_ = false;
    }
    Moment(const Moment&) = delete;
    Moment& operator=(const Moment&) = delete;

   private:
    Timers& t_;
  };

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
  // The current moment: how deep, and the reading of the clock it took.
  int moments_ = 0;
  mutable bool have_now_ = false;
  mutable TimePoint now_{};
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
