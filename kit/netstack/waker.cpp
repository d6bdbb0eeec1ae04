/*
 * Uses a timer that never expires by itself as a signal: Wait suspends on it and Notify ends the
 * waits by cancelling it. SetDeadline arms a second timer whose call also notifies. Wait then
 * works out from the clock and the cancellation state why it woke.
 */
#include "kit/netstack/waker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kit::netstack {

namespace asio = boost::asio;

async::Task<Waker::Why> Waker::Wait() {
  if (Expired()) co_return Why::kTimeout;
  // Being cancelled is the normal wake-up, so as_tuple returns the error as a value instead of
  // throwing it.
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return Why::kCanceled;
  if (Expired()) co_return Why::kTimeout;
  co_return Why::kWoken;
}

void Waker::SetDeadline(net::TimePoint t, std::weak_ptr<const void> owner) {
  deadline_ = t;
  // Wakes current waiters so that they judge the new deadline, which may already have passed.
  Notify();
  if (t == net::kNoDeadline) {
    deadline_timer_.Stop(timers_);
    return;
  }
  // The owner's life guards the waker, a member of it.
  deadline_timer_.Arm(timers_, t, [this, owner = std::move(owner)] {
    auto alive = owner.lock();
    if (!alive) return;
    deadline_timer_.Fired();
    Notify();
  });
}

}  // namespace kit::netstack
