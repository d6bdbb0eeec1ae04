// A loop-bound wake-up for coroutines that wait for "something changed" (bytes arrived, room
// freed, a deadline moved) and then look again: Wake resumes every coroutine waiting at that
// moment; later waiters wait for the next Wake. Unlike Event it is used over and over, and unlike
// a condition variable it needs no lock, because the waiters and the wakers share one loop.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <list>

#include "kit/async/task.h"

namespace kit::async {

class Notify {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Every coroutine waiting now resumes (on the loop, after the caller returns).
  void Wake();
  // Resumes at the next Wake, when `deadline` passes (the clock's epoch means none) or when the
  // awaiting operation is cancelled. True when woken or cancelled, false at the deadline. Runs on
  // the loop that calls Wake.
  Task<bool> Wait(TimePoint deadline = {});

 private:
  std::list<boost::asio::steady_timer*> waiting_;
};

// True once `deadline` is set (not the epoch) and has passed.
bool Passed(std::chrono::steady_clock::time_point deadline);

// True when called on the thread that runs `ex`'s io_context (or when that cannot be told).
bool OnLoop(const Executor& ex);

}  // namespace kit::async
