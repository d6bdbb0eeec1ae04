/*
 * Waiters queue in a State held by shared pointer. Setting the flag or destroying the event
 * empties that queue, and each waiter whose claim succeeds is completed with the matching status.
 */
#include "kit/async/event.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "kit/async/waiter.h"

namespace kit::async {

struct Event::State {
  std::mutex mu;
  std::atomic<bool> set{false};
  std::vector<detail::WaiterPtr> waiters;

  void Remove(const detail::Waiter* w) {
    std::lock_guard lock(mu);
    auto it = std::find_if(waiters.begin(), waiters.end(),
                           [w](const detail::WaiterPtr& p) { return p.get() == w; });
    if (it != waiters.end()) waiters.erase(it);
  }

  void WakeAll(const Status& st) {
    std::vector<detail::WaiterPtr> all;
    {
      std::lock_guard lock(mu);
      // Taking the whole list lets Complete run without mu, so a completion that reaches Remove
      // cannot deadlock.
      all.swap(waiters);
    }
    for (auto& w : all) {
      if (w->TryClaim()) w->Complete(st);
    }
  }
};

Event::Event() : state_(std::make_shared<State>()) {}

Event::~Event() { state_->WakeAll(Fail(ErrClosed)); }

void Event::Set() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->set.exchange(true)) return;
  }
  state_->WakeAll(Ok());
}

bool Event::IsSet() const { return state_->set.load(std::memory_order_acquire); }

Task<Status> Event::Wait(ContextPtr ctx) {
  if (IsSet()) co_return Ok();
  if (ctx && ctx->Done()) co_return Fail(ctx->Err());
  auto w = detail::Waiter::Make();
  // Weak, because the State's list owns the waiter: a strong pointer would close an ownership
  // cycle.
  std::weak_ptr<State> weak = state_;
  w->SetOnCancel([weak, raw = w.get()] {
    if (auto s = weak.lock()) s->Remove(raw);
  });
  {
    std::lock_guard lock(state_->mu);
    // Set flips the flag under this mutex, so a waiter either sees it here or is queued before
    // WakeAll takes the list.
    if (state_->set.load(std::memory_order_relaxed)) co_return Ok();
    state_->waiters.push_back(w);
  }
  co_return co_await detail::Await(std::move(w), std::move(ctx));
}

}  // namespace kit::async
