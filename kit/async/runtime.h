// The network runtime: a pool of event loops, one io_context per thread. A connection lives
// on one loop from accept or dial to close; NextExecutor spreads new connections round-robin.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kit/async/context.h"
#include "kit/async/task.h"
#include "kit/base/error.h"

namespace kit::async {

class Runtime {
 public:
  // Default size: one loop per hardware thread (at least 1, at most 256).
  static size_t DefaultThreads();

  // Starts `threads` loops (0: DefaultThreads()).
  explicit Runtime(size_t threads = 0);
  // Stops the loops and joins their threads. Pending coroutines are destroyed unfinished,
  // those suspended in a kit::async wait (Sleep, Context::Wait, Event, Semaphore, Channel,
  // the blocking pool) included; a completion that arrives for them later (a timer on the
  // process-wide clock, a context's deadline, a producer) is dropped. Code that posts into a
  // loop by itself (asio::post from another thread) must still stop before the runtime goes.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, started on first use with the size set by SetGlobalThreads
  // (or DefaultThreads()).
  static Runtime& Global();
  // Sets the size of the process-wide runtime; effective only before its first use.
  // Returns false when it has already started.
  static bool SetGlobalThreads(size_t threads);

  size_t Size() const;
  // The loops in turn: the home of a new connection.
  Executor NextExecutor();
  // The loop with index i % Size().
  Executor ExecutorAt(size_t i) const;
  // True when the calling thread is one of this runtime's loops.
  bool InLoopThread() const;
  // Stops the loops (idempotent); the destructor also does it.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the calling thread runs any Runtime's loop (blocking there would stall it).
bool InAnyLoopThread();
// The loop the calling thread runs (of any Runtime), or an empty executor off the loops.
Executor CurrentLoop();

// Starts `task` on `ex`, detached. Anything it throws is caught and reported to stderr.
void Spawn(const Executor& ex, Task<void> task);

// Runs `task` on `ex` (another loop, usually the home loop of a shared object) and resumes
// the caller on its own executor with the result. Cancellation of the caller reaches the task.
template <class T>
Task<T> RunOn(Executor ex, Task<T> task) {
  co_return co_await boost::asio::co_spawn(std::move(ex), std::move(task),
                                           boost::asio::use_awaitable_t<Executor>());
}

namespace detail {
Status RunSyncErased(const ContextPtr& ctx, Task<void> task, const Executor* ex);

template <class R, class Fn>
Task<void> CaptureInto(Fn& fn, std::optional<R>& out) {
  out.emplace(co_await fn());
}
}  // namespace detail

// The bridge for application threads: runs the coroutine made by `fn` (a callable returning
// Task<Result<T>> or Task<Status>) on a loop of the global runtime (or on `ex`) and blocks the
// calling thread until it completes. When `ctx` ends first, the coroutine is cancelled
// (through its Asio cancellation slot), and once it has unwound the context's error is
// returned. Must not be called from a loop thread: that returns an error instead of
// deadlocking.
template <class Fn>
auto RunSync(const ContextPtr& ctx, Fn&& fn, std::optional<Executor> ex = std::nullopt) ->
    typename std::invoke_result_t<Fn&>::value_type {
  using R = typename std::invoke_result_t<Fn&>::value_type;
  std::optional<R> out;
  Status st = detail::RunSyncErased(ctx, detail::CaptureInto<R>(fn, out), ex ? &*ex : nullptr);
  if (!st) return R(Fail(std::move(st).error()));
  if (!out) return R(Fail(Error("coroutine ended without a result")));
  return std::move(*out);
}

}  // namespace kit::async
