// Waiting with time and contexts: Sleep honouring a Context, running an operation under a
// Context (cancelled through its Asio cancellation slot when the context ends), and waiting
// for the first of several awaitables.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "kit/async/clock.h"
#include "kit/async/context.h"
#include "kit/async/task.h"
#include "kit/base/error.h"

namespace kit::async {

// Waits `d` on the context's clock. Ok when the time has passed; the context's error when it
// ends first; ErrCanceled when the awaiting operation is cancelled.
Task<Status> Sleep(ContextPtr ctx, Clock::Duration d);
Task<Status> SleepUntil(ContextPtr ctx, Clock::TimePoint at);

// Runs `op` until it completes or `ctx` ends. When the context ends first, `op` is cancelled
// through its cancellation slot (operations it awaits see operation_aborted), allowed to
// unwind, and the context's error (ErrCanceled or ErrDeadlineExceeded) is returned.
Task<Status> WithContext(ContextPtr ctx, Task<void> op);

namespace detail {
template <class R>
Task<void> StoreInto(Task<R> task, std::optional<R>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

// Same, for an operation with a result: its result, or the context's error.
template <class T>
Task<Result<T>> WithContext(ContextPtr ctx, Task<Result<T>> op) {
  std::optional<Result<T>> out;
  Status st = co_await WithContext(std::move(ctx), detail::StoreInto(std::move(op), out));
  if (!st) co_return Result<T>(Fail(std::move(st).error()));
  if (!out) co_return Result<T>(Fail(ErrCanceled));
  co_return std::move(*out);
}

// Runs the awaitables together and returns the index of the first to complete; the others
// are cancelled through their cancellation slots and awaited before returning. An empty list
// returns 0 at once. Combine with Context::Wait, Sleep, Event::Wait and the like.
Task<size_t> FirstOf(std::vector<Task<void>> tasks);

}  // namespace kit::async
