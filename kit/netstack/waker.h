// Private to the stack: a wake-up point for the coroutines of one connection direction, with
// that direction's deadline. Waiters re-check their condition after every wake-up.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include "kit/async/task.h"
#include "kit/net/conn.h"

namespace kit::netstack {

class Waker {
 public:
  enum class Why { kWoken, kTimeout, kCanceled };
  explicit Waker(const async::Executor& ex) : timer_(ex) {}
  // Waits for Notify, the deadline, or cancellation of the awaiting operation.
  async::Task<Why> Wait();
  void Notify() { timer_.cancel(); }
  void SetDeadline(net::TimePoint t) {
    deadline_ = t;
    timer_.cancel();
  }
  bool Expired() const {
    return deadline_ != net::kNoDeadline && net::Clock::now() >= deadline_;
  }

 private:
  boost::asio::steady_timer timer_;
  net::TimePoint deadline_ = net::kNoDeadline;
};

}  // namespace kit::netstack
