#include "kit/async/notify.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kit::async {

namespace asio = boost::asio;

void Notify::Wake() {
  for (auto* t : waiting_) t->cancel();
}

Task<bool> Notify::Wait(TimePoint deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_at(deadline == TimePoint{} ? asio::steady_timer::time_point::max() : deadline);
  // Leaves the list however the wait ends: resumed, or destroyed unresumed with its loop (a
  // later Wake must not reach the timer that went with it).
  struct Leave {
    std::list<asio::steady_timer*>& list;
    std::list<asio::steady_timer*>::iterator it;
    ~Leave() { list.erase(it); }
  } leave{waiting_, waiting_.insert(waiting_.end(), &t)};
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable_t<Executor>()));
  co_return bool(ec);
}

bool Passed(std::chrono::steady_clock::time_point deadline) {
  return deadline != std::chrono::steady_clock::time_point{} &&
         std::chrono::steady_clock::now() >= deadline;
}

bool OnLoop(const Executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return true;
}

}  // namespace kit::async
