#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/net/internal/op_queue.h"

namespace kit::net::internal {

namespace asio = boost::asio;

struct OpQueue::Waiter {
  explicit Waiter(OpQueue& q) : q(q), timer(q.ex_, asio::steady_timer::time_point::max()) {}
  ~Waiter() {
    auto it = std::find(q.waiters_.begin(), q.waiters_.end(), this);
    if (it != q.waiters_.end()) q.waiters_.erase(it);
    // Granted but never taken (the waiting coroutine was destroyed): pass the lock on.
    if (granted && !taken) q.Unlock();
  }
  OpQueue& q;
  asio::steady_timer timer;
  bool granted = false;
  bool taken = false;
};

OpQueue::OpQueue(asio::any_io_executor ex) : ex_(ex), timer_(ex) {}

OpQueue::Op::Op(OpQueue& q) : q_(q) {
  q_.ops_.push_back(this);
  if (q_.NeedsArming()) q_.Arm();
}

OpQueue::Op::~Op() {
  auto it = std::find(q_.ops_.begin(), q_.ops_.end(), this);
  if (it != q_.ops_.end()) q_.ops_.erase(it);
}

void OpQueue::Op::Cancel(bool timed_out) {
  timed_out_ = timed_out_ || timed_out;
  signal_.emit(asio::cancellation_type::terminal);
}

void OpQueue::SetDeadline(TimePoint t) {
  deadline_ = t;
  if (t == kNoDeadline) {
    if (armed_for_ != kNoDeadline) {
      armed_for_ = kNoDeadline;
      timer_.cancel();
    }
    return;
  }
  if (!ops_.empty() && NeedsArming()) Arm();
}

bool OpQueue::NeedsArming() const {
  // A deadline moved later keeps the timer armed for the earlier one: when that fires, Fire
  // finds nothing expired and arms for the new deadline. A connection that pushes its deadline
  // forward before every write then costs no timer change per write.
  return deadline_ != kNoDeadline && (armed_for_ == kNoDeadline || deadline_ < armed_for_);
}

bool OpQueue::Expired() const { return deadline_ != kNoDeadline && Clock::now() >= deadline_; }

void OpQueue::Arm() {
  if (shutdown_) return;
  armed_for_ = deadline_;
  timer_.expires_at(deadline_);
  timer_.async_wait([weak = weak_from_this(), at = deadline_](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->armed_for_ != at) return;
    self->armed_for_ = kNoDeadline;
    self->Fire();
  });
}

void OpQueue::Fire() {
  if (!Expired()) {
    // Moved later while the wait was completing.
    if (deadline_ != kNoDeadline && !ops_.empty()) Arm();
    return;
  }
  // Cancelling may complete operations inline and unregister them, so work on a copy.
  auto ops = ops_;
  for (Op* op : ops) {
    if (std::find(ops_.begin(), ops_.end(), op) != ops_.end()) op->Cancel(true);
  }
}

void OpQueue::Shutdown() {
  if (shutdown_) return;
  shutdown_ = true;
  armed_for_ = kNoDeadline;
  timer_.cancel();
  auto ops = ops_;
  for (Op* op : ops) {
    if (std::find(ops_.begin(), ops_.end(), op) != ops_.end()) op->Cancel(false);
  }
}

bool OpQueue::TryLock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

asio::awaitable<bool> OpQueue::Lock(Op& op) {
  if (TryLock()) co_return true;
  Waiter w(*this);
  waiters_.push_back(&w);
  co_await w.timer.async_wait(
      asio::bind_cancellation_slot(op.Slot(), asio::as_tuple(asio::use_awaitable)));
  if (w.granted) {
    w.taken = true;
    co_return true;
  }
  co_return false;
}

void OpQueue::Unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.erase(waiters_.begin());
  next->granted = true;
  next->timer.cancel();
}

Error OpQueue::OpError(const boost::system::error_code& ec, const Op& op, const char* what) const {
  if (shutdown_) return Error::Wrap(ErrClosed, what);
  if (op.TimedOut() || (ec == asio::error::operation_aborted && Expired())) {
    return Error::Wrap(ErrTimeout, what);
  }
  return FromCode(ec, what);
}

}  // namespace kit::net::internal
