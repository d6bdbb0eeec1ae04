// One direction (read or write) of a socket connection: its deadline, the operations in progress
// that the deadline and Close must wake, and the lock that keeps concurrent writers whole.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <vector>

#include "kit/base/error.h"
#include "kit/net/conn.h"

namespace kit::net::internal {

class OpQueue : public std::enable_shared_from_this<OpQueue> {
 public:
  explicit OpQueue(boost::asio::any_io_executor ex);

  // One operation in progress; bind its Slot() to the Asio operation.
  class Op {
   public:
    explicit Op(OpQueue& q);
    ~Op();
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    boost::asio::cancellation_slot Slot() { return signal_.slot(); }
    // Why the operation was cancelled by us: time-out, close, or not at all.
    bool TimedOut() const { return timed_out_; }

   private:
    friend class OpQueue;
    void Cancel(bool timed_out);
    OpQueue& q_;
    boost::asio::cancellation_signal signal_;
    bool timed_out_ = false;
  };

  void SetDeadline(TimePoint t);
  // A deadline is set and has passed.
  bool Expired() const;
  bool HasDeadline() const { return deadline_ != kNoDeadline; }
  // Wakes every pending operation as closed; the queue accepts no new waits afterwards.
  void Shutdown();
  bool IsShutdown() const { return shutdown_; }

  // FIFO writer lock. TryLock never waits; Lock waits in call order and returns false when the
  // wait was cancelled through `op` (deadline or close).
  bool TryLock();
  boost::asio::awaitable<bool> Lock(Op& op);
  void Unlock();

  // The error for an operation that ended with `ec`.
  Error OpError(const boost::system::error_code& ec, const Op& op, const char* what) const;

 private:
  struct Waiter;
  // The timer must be (re)armed: a deadline is set and the timer would fire after it.
  bool NeedsArming() const;
  void Arm();
  void Fire();

  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer timer_;
  TimePoint deadline_ = kNoDeadline;
  TimePoint armed_for_ = kNoDeadline;
  std::vector<Op*> ops_;
  std::vector<Waiter*> waiters_;
  bool locked_ = false;
  bool shutdown_ = false;
};

}  // namespace kit::net::internal
