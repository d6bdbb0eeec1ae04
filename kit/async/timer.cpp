/*
 * Suspends a coroutine until a time passes, a context ends or one of several tasks completes.
 * Sleep turns a duration into a point on the context's clock for SleepUntil, which parks a waiter
 * that the timer or a cancellation claims. WithContext and FirstOf instead race whole coroutines
 * and cancel the losers.
 */
#include "kit/async/timer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/async/waiter.h"

namespace kit::async {
namespace asio = boost::asio;

Task<Status> SleepUntil(ContextPtr ctx, Clock::TimePoint at) {
  if (!ctx) ctx = Context::Background();
  if (ctx->Done()) co_return Fail(ctx->Err());
  ClockPtr clock = ctx->GetClock();
  if (at <= clock->Now()) co_return Ok();
  auto w = detail::Waiter::Make();
  // The timer entry owns the waiter until it fires or is withdrawn.
  Clock::TimerId id = clock->Schedule(at, [w] {
    if (w->TryClaim()) w->Complete(Ok());
  });
  w->SetOnCancel([clock, id] { clock->Cancel(id); });
  co_return co_await detail::Await(std::move(w), std::move(ctx));
}

Task<Status> Sleep(ContextPtr ctx, Clock::Duration d) {
  if (!ctx) ctx = Context::Background();
  Clock::TimePoint at = ctx->GetClock()->Now() + d;
  co_return co_await SleepUntil(std::move(ctx), at);
}

Task<Status> WithContext(ContextPtr ctx, Task<void> op) {
  if (!ctx || ctx->IsBackground()) {
    co_await std::move(op);
    co_return Ok();
  }
  if (ctx->Done()) co_return Fail(ctx->Err());
  using namespace asio::experimental::awaitable_operators;  // NOLINT
  auto r = co_await (std::move(op) || ctx->Wait());
  // Index 0 means op finished first, even if the context has ended since.
  if (r.index() == 0) co_return Ok();
  Error err = ctx->Err();
  co_return Fail(err.Empty() ? ErrCanceled : err);
}

Task<size_t> FirstOf(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return 0;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  // Deferred, so no task starts until the parallel group is awaited.
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  auto [order, errors] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<Executor>());
  // Indexes are in order of completion: when the second of three tasks ends first, order[0] is 1.
  co_return order.empty() ? 0 : order[0];
}

}  // namespace kit::async
