// A one-shot wake-up that any thread may complete and one coroutine awaits: the building block
// of Context::Wait, Semaphore, Event, Channel and the blocking pool. Exactly one party claims
// it (a producer handing over, a canceller), so a hand-over and a cancellation never both
// take effect.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kit/async/context.h"
#include "kit/async/task.h"
#include "kit/base/error.h"

namespace kit::async::detail {

class Waiter {
 public:
  struct Handler {
    virtual ~Handler() = default;
    // Resumes the awaiting coroutine on its executor with `st`.
    virtual void Post(Status st) = 0;
  };

  static std::shared_ptr<Waiter> Make() { return std::make_shared<Waiter>(); }

  // The first caller wins; every later call returns false.
  bool TryClaim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool Claimed() const { return claimed_.load(std::memory_order_acquire); }
  // Delivers the result; only the party that claimed the waiter calls it, once.
  void Complete(Status st);
  // Run by a canceller that won the claim, before completing: removes the waiter from the
  // queue that holds it. Set before awaiting; runs outside Waiter's lock.
  void SetOnCancel(std::function<void()> fn) { on_cancel_ = std::move(fn); }
  // Claims, runs the on-cancel hook and completes with `err`; false when someone else had
  // already claimed it.
  bool CancelWith(const Error& err);

  void Install(std::unique_ptr<Handler> h);

 private:
  std::atomic<bool> claimed_{false};
  std::mutex mu_;
  std::optional<Status> result_;
  std::unique_ptr<Handler> handler_;
  std::function<void()> on_cancel_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Suspends until `w` completes and returns its result. When `cancellable`, cancellation of
// the awaiting operation (its Asio cancellation slot) ends the wait with ErrCanceled, and
// the end of `ctx` (when given) with ctx->Err(); whoever claims first decides.
// `w` is consumed: the caller keeps no reference while suspended.
Task<Status> Await(WaiterPtr w, ContextPtr ctx = nullptr, bool cancellable = true);

}  // namespace kit::async::detail
