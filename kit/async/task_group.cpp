/*
 * Runs coroutines as a counted group and lets callers wait for the count to reach zero. Spawn
 * takes a slot when there is a limit, raises the count and launches the member; Finished undoes
 * both when the member ends. The group and its running members share ownership of State, so
 * members can outlive the group.
 */
#include "kit/async/task_group.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/async/event.h"
#include "kit/async/semaphore.h"
#include "kit/async/waiter.h"
#include "kit/base/guard.h"

namespace kit::async {
namespace asio = boost::asio;

struct TaskGroup::State {
  explicit State(size_t limit) {
    if (limit > 0) slots.emplace(limit);
  }
  std::optional<Semaphore> slots;
  mutable std::mutex mu;
  size_t running = 0;
  Error first_error;
  std::vector<detail::WaiterPtr> idle_waiters;

  void Finished(Status st) {
    std::vector<detail::WaiterPtr> wake;
    Status result;
    {
      std::lock_guard lock(mu);
      // Later errors are dropped and this one is never cleared, so a later Wait reports it too.
      if (!st && first_error.Empty()) first_error = st.error();
      if (--running == 0) wake.swap(idle_waiters);
      if (!first_error.Empty()) result = Fail(first_error);
    }
    // Freed after the count has dropped: with a limit of 2, running falls to 1 before another
    // Spawn can raise it, so it never reaches 3.
    if (slots) slots->Release();
    for (auto& w : wake) {
      if (w->TryClaim()) w->Complete(result);
    }
  }
};

namespace {

Task<void> RunMember(std::shared_ptr<TaskGroup::State> state, Task<Status> task) {
  Status st;
  try {
    st = co_await std::move(task);
  } catch (...) {
    // Without this catch Finished would be skipped and Wait would hang on a count that never
    // drops.
    st = Fail(PanicError("task group member", std::current_exception()));
  }
  state->Finished(std::move(st));
}

}  // namespace

TaskGroup::TaskGroup(size_t limit) : state_(std::make_shared<State>(limit)) {}

TaskGroup::~TaskGroup() {
  std::vector<detail::WaiterPtr> wake;
  {
    std::lock_guard lock(state_->mu);
    wake.swap(state_->idle_waiters);
  }
  for (auto& w : wake) {
    if (w->TryClaim()) w->Complete(Fail(ErrClosed));
  }
}

Task<Status> TaskGroup::Spawn(Task<Status> task, ContextPtr ctx) {
  Executor ex = co_await asio::this_coro::executor;
  co_return co_await Spawn(std::move(ex), std::move(task), std::move(ctx));
}

Task<Status> TaskGroup::Spawn(Executor ex, Task<Status> task, ContextPtr ctx) {
  // A copy, since the group may be destroyed while Acquire is suspended.
  std::shared_ptr<State> state = state_;
  if (state->slots) {
    Status st = co_await state->slots->Acquire(std::move(ctx));
    if (!st) co_return st;
  } else if (ctx && ctx->Done()) {
    co_return Fail(ctx->Err());
  }
  {
    // Counted before the launch: a member ending at once on another thread would otherwise
    // decrement zero, which wraps.
    std::lock_guard lock(state->mu);
    ++state->running;
  }
  asio::co_spawn(ex, RunMember(state, std::move(task)), asio::detached);
  co_return Ok();
}

Task<Status> TaskGroup::Wait(ContextPtr ctx) {
  auto w = detail::Waiter::Make();
  std::weak_ptr<State> weak = state_;
  // The raw pointer is only compared; capturing w itself would make the waiter own itself.
  w->SetOnCancel([weak, raw = w.get()] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    std::erase_if(s->idle_waiters, [raw](const detail::WaiterPtr& p) { return p.get() == raw; });
  });
  {
    // Check and registration share one lock, so the last member cannot finish between them and
    // leave this waiter asleep.
    std::lock_guard lock(state_->mu);
    if (state_->running == 0) {
      if (state_->first_error.Empty()) co_return Ok();
      co_return Fail(state_->first_error);
    }
    state_->idle_waiters.push_back(w);
  }
  co_return co_await detail::Await(std::move(w), std::move(ctx));
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace kit::async
