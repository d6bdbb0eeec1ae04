// A one-shot wake-up that any thread may complete and one coroutine awaits: the building block
// of Context::Wait, Semaphore, Event, Channel and the blocking pool. Exactly one party claims
// it (a producer handing over, a canceller), so a hand-over and a cancellation never both
// take effect.
//
// A suspended waiter's completion handler (which owns the awaiting coroutine's frame) is held
// by its loop, not by the waiter: when the loop's io_context is destroyed (a Runtime going
// away), the handlers still held there are destroyed with it, like the handlers queued in the
// loop, and a completion arriving later (a timer on the process-wide clock, a context's
// deadline, a producer on another thread) finds the loop gone and is dropped instead of being
// posted into a destroyed io_context.
#pragma once

#include <atomic>
#include <boost/asio/execution_context.hpp>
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

  // The completions suspended on one loop; shared by the loop and its waiters, so a waiter
  // can tell the loop has gone after its io_context is destroyed.
  struct LoopWaits;

  static std::shared_ptr<Waiter> Make() { return std::make_shared<Waiter>(); }
  Waiter() = default;
  // Destroys the handler of a wait that nobody completed (its coroutine frame with it).
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // The first caller wins; every later call returns false.
  bool TryClaim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool Claimed() const { return claimed_.load(std::memory_order_acquire); }
  // Delivers the result; only the party that claimed the waiter calls it, once. Dropped when
  // the awaiting loop has been destroyed.
  void Complete(Status st);
  // Run by a canceller that won the claim, before completing: removes the waiter from the
  // queue that holds it. Set before awaiting; runs outside Waiter's lock.
  void SetOnCancel(std::function<void()> fn) { on_cancel_ = std::move(fn); }
  // Claims, runs the on-cancel hook and completes with `err`; false when someone else had
  // already claimed it.
  bool CancelWith(const Error& err);

  // Hands over the awaiting coroutine's handler; `loop` is the execution context it resumes
  // on, which holds the handler until the result comes (or the context is destroyed).
  void Install(boost::asio::execution_context& loop, std::unique_ptr<Handler> h);

 private:
  std::atomic<bool> claimed_{false};
  std::mutex mu_;
  std::optional<Status> result_;
  // Set by Install when the result has not come yet: the loop holding the handler.
  std::shared_ptr<LoopWaits> loop_;
  std::function<void()> on_cancel_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Suspends until `w` completes and returns its result. When `cancellable`, cancellation of
// the awaiting operation (its Asio cancellation slot) ends the wait with ErrCanceled, and
// the end of `ctx` (when given) with ctx->Err(); whoever claims first decides.
// `w` is consumed: the caller keeps no reference while suspended.
Task<Status> Await(WaiterPtr w, ContextPtr ctx = nullptr, bool cancellable = true);

}  // namespace kit::async::detail
