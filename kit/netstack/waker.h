// Private to the stack: a wake-up point for the coroutines of one connection direction, with
// that direction's deadline on the stack's clock. Waiters re-check their condition after every
// wake-up.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "kit/async/task.h"
#include "kit/net/conn.h"
#include "kit/netstack/timers.h"

namespace kit::netstack {

class Waker {
 public:
  enum class Why { kWoken, kTimeout, kCanceled };
  // `timers` belong to the owner of the waker and outlive it.
  Waker(const async::Executor& ex, Timers& timers)
      : timer_(ex, boost::asio::steady_timer::time_point::max()), timers_(timers) {}
  ~Waker() { deadline_timer_.Stop(timers_); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Waits for Notify, the deadline, or cancellation of the awaiting operation.
  async::Task<Why> Wait();
  void Notify() { timer_.cancel(); }
  async::Executor Executor() { return timer_.get_executor(); }
  // Sets the deadline; `owner` is the object holding the waker, which its time-out call checks
  // is still there. Call on the loop.
  void SetDeadline(net::TimePoint t, std::weak_ptr<const void> owner);
  bool Expired() const { return deadline_ != net::kNoDeadline && timers_.Now() >= deadline_; }

 private:
  // Never expires by itself: Notify cancels the waits.
  boost::asio::steady_timer timer_;
  Timers& timers_;
  Timer deadline_timer_;
  net::TimePoint deadline_ = net::kNoDeadline;
};

}  // namespace kit::netstack
