// A few threads for work that may block (file reads of unknown size, process table walks,
// libraries with blocking calls), awaitable from a coroutine without stalling its loop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kit/async/context.h"
#include "kit/async/task.h"
#include "kit/base/error.h"
#include "kit/base/guard.h"

namespace kit::async {

class BlockingPool {
 public:
  explicit BlockingPool(size_t threads = 4);
  // Runs the jobs already queued, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The process-wide pool (4 threads).
  static BlockingPool& Default();

  // Runs `fn` on a pool thread and resumes the caller on its own executor. The result is
  // what kit::Guard gives: Status for void, the Result itself for a Result, Result<R>
  // otherwise; an exception becomes a panic error. The job runs to the end even when the
  // caller is cancelled (it cannot be interrupted), so the caller waits for it.
  template <class Fn>
  auto Run(Fn fn) -> Task<decltype(kit::Guard("", fn))> {
    using R = decltype(kit::Guard("", fn));
    std::optional<R> out;
    co_await RunErased([&fn, &out] { out.emplace(kit::Guard("blocking job", fn)); });
    co_return std::move(*out);
  }

  // Runs `fn` on a pool thread like Run, but the caller stops waiting when `ctx` ends (its
  // error) or the awaiting operation is cancelled (ErrCanceled); the job still runs to its end
  // and its result is dropped. The job may so outlive the caller and all the caller borrowed:
  // `fn` owns (holds by value) everything it uses.
  template <class Fn>
  auto RunOwned(ContextPtr ctx, Fn fn) -> Task<decltype(kit::Guard("", fn))> {
    using R = decltype(kit::Guard("", fn));
    auto out = std::make_shared<std::optional<R>>();
    // Named: g++ 12 mishandles non-trivial temporaries inside a co_await's arguments.
    std::function<void()> job = [fn = std::move(fn), out]() mutable {
      out->emplace(kit::Guard("blocking job", fn));
    };
    auto running = RunErasedUntil(std::move(ctx), std::move(job));
    Status st = co_await std::move(running);
    if (!st) co_return Fail(st.error());
    co_return std::move(**out);
  }

  // `fn` must not throw.
  Task<void> RunErased(std::function<void()> fn);
  // The same, ending the wait early when `ctx` ends or the wait is cancelled.
  Task<Status> RunErasedUntil(ContextPtr ctx, std::function<void()> fn);

  // Blocks until no job is queued or running and every finished one has handed its result to
  // its loop: lets a test tear down a loop without a job completing into it afterwards.
  void WaitIdle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// BlockingPool::Default().Run(fn).
template <class Fn>
auto RunBlocking(Fn fn) -> Task<decltype(kit::Guard("", fn))> {
  return BlockingPool::Default().Run(std::move(fn));
}

// BlockingPool::Default().RunOwned(ctx, fn).
template <class Fn>
auto RunBlockingOwned(ContextPtr ctx, Fn fn) -> Task<decltype(kit::Guard("", fn))> {
  return BlockingPool::Default().RunOwned(std::move(ctx), std::move(fn));
}

}  // namespace kit::async
