/*
 * Free permits and a queue of waiters share one mutex. Acquire takes a free permit or queues;
 * Release adds permits and passes them to waiters from the front. TryClaim settles the race
 * between a grant and a cancellation, and completions run after the lock is dropped.
 */
#include "kit/async/semaphore.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "kit/async/waiter.h"

namespace kit::async {

struct Semaphore::State {
  mutable std::mutex mu;
  size_t permits = 0;
  std::deque<detail::WaiterPtr> waiters;

  void Remove(const detail::Waiter* w) {
    std::lock_guard lock(mu);
    auto it = std::find_if(waiters.begin(), waiters.end(),
                           [w](const detail::WaiterPtr& p) { return p.get() == w; });
    if (it != waiters.end()) waiters.erase(it);
  }
};

Semaphore::Semaphore(size_t permits) : state_(std::make_shared<State>()) {
  state_->permits = permits;
}

Semaphore::~Semaphore() {
  std::deque<detail::WaiterPtr> waiters;
  {
    std::lock_guard lock(state_->mu);
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) {
    if (w->TryClaim()) w->Complete(Fail(ErrClosed));
  }
}

bool Semaphore::TryAcquire() {
  std::lock_guard lock(state_->mu);
  // The queue needs no check: Acquire queues only when no permit is free, and Release leaves
  // permits over only once the queue is empty.
  if (state_->permits == 0) return false;
  --state_->permits;
  return true;
}

Task<Status> Semaphore::Acquire(ContextPtr ctx) {
  if (ctx && ctx->Done()) co_return Fail(ctx->Err());
  auto w = detail::Waiter::Make();
  std::weak_ptr<State> weak = state_;
  w->SetOnCancel([weak, raw = w.get()] {
    if (auto s = weak.lock()) s->Remove(raw);
  });
  {
    std::lock_guard lock(state_->mu);
    if (state_->permits > 0 && state_->waiters.empty()) {
      --state_->permits;
      co_return Ok();
    }
    state_->waiters.push_back(w);
  }
  co_return co_await detail::Await(std::move(w), std::move(ctx));
}

void Semaphore::Release(size_t n) {
  std::vector<detail::WaiterPtr> granted;
  {
    std::lock_guard lock(state_->mu);
    state_->permits += n;
    // With no permits and a queue of A (already cancelled) and B, Release(2) drops A at no cost,
    // grants B one permit and leaves one free.
    while (state_->permits > 0 && !state_->waiters.empty()) {
      detail::WaiterPtr w = std::move(state_->waiters.front());
      state_->waiters.pop_front();
      // A waiter claimed by its canceller is on its way out and takes nothing.
      if (!w->TryClaim()) continue;
      --state_->permits;
      granted.push_back(std::move(w));
    }
  }
  // These waiters were claimed and their permits deducted under the lock, so neither a
  // cancellation nor a TryAcquire can take the permit before they resume.
  for (auto& w : granted) w->Complete(Ok());
}

size_t Semaphore::Available() const {
  std::lock_guard lock(state_->mu);
  return state_->permits;
}

size_t Semaphore::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace kit::async
