#include "kit/netstack/waker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kit::netstack {

namespace asio = boost::asio;

async::Task<Waker::Why> Waker::Wait() {
  if (Expired()) co_return Why::kTimeout;
  // Several coroutines may wait at once; setting the expiry would cancel the others' waits, so it
  // is only set when it changes.
  auto at = deadline_ == net::kNoDeadline ? net::TimePoint::max() : deadline_;
  if (timer_.expiry() != at) timer_.expires_at(at);
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return Why::kCanceled;
  if (Expired()) co_return Why::kTimeout;
  co_return Why::kWoken;
}

}  // namespace kit::netstack
