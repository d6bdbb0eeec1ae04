// A bounded queue between coroutines (and threads): TryPush never waits, Pop waits for an
// item, Close ends it. Items pushed before Close are still delivered; after that Pop returns
// ErrClosed. Thread-safe; poppers are served in arrival order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/async/context.h"
#include "kit/async/task.h"
#include "kit/async/waiter.h"
#include "kit/base/error.h"

namespace kit::async {

template <class T>
class Channel {
 public:
  // `capacity` items may wait in the queue (at least 1).
  explicit Channel(size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = capacity == 0 ? 1 : capacity;
  }
  ~Channel() { Close(); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Hands `value` to a waiting popper or queues it. False (and `value` untouched) when the
  // queue is full or closed.
  bool TryPush(T& value) { return state_->TryPush(value); }
  bool TryPush(T&& value) { return state_->TryPush(value); }

  std::optional<T> TryPop() {
    std::lock_guard lock(state_->mu);
    if (state_->items.empty()) return std::nullopt;
    T v = std::move(state_->items.front());
    state_->items.pop_front();
    return v;
  }

  // The next item; ErrClosed once closed and drained; the context's error when it ends
  // first; ErrCanceled when the awaiting operation is cancelled.
  Task<Result<T>> Pop(ContextPtr ctx = nullptr) {
    if (auto v = TryPop()) co_return std::move(*v);
    if (ctx && ctx->Done()) co_return Result<T>(Fail(ctx->Err()));
    auto slot = std::make_shared<PopSlot>();
    slot->w = detail::Waiter::Make();
    std::weak_ptr<State> weak = state_;
    slot->w->SetOnCancel([weak, raw = slot.get()] {
      if (auto s = weak.lock()) s->Remove(raw);
    });
    {
      std::lock_guard lock(state_->mu);
      if (!state_->items.empty()) {
        T v = std::move(state_->items.front());
        state_->items.pop_front();
        co_return std::move(v);
      }
      if (state_->closed) co_return Result<T>(Fail(ErrClosed));
      state_->poppers.push_back(slot);
    }
    Status st = co_await detail::Await(slot->w, std::move(ctx));
    if (!st) co_return Result<T>(Fail(std::move(st).error()));
    co_return std::move(*slot->value);
  }

  // Refuses further pushes and wakes waiting poppers with ErrClosed. Idempotent.
  void Close() {
    std::deque<std::shared_ptr<PopSlot>> poppers;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      poppers.swap(state_->poppers);
    }
    for (auto& p : poppers) {
      if (p->w->TryClaim()) p->w->Complete(Fail(ErrClosed));
    }
  }

  bool Closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  size_t Size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }
  size_t Capacity() const { return state_->capacity; }

 private:
  struct PopSlot {
    detail::WaiterPtr w;
    std::optional<T> value;
  };
  struct State {
    mutable std::mutex mu;
    size_t capacity = 1;
    bool closed = false;
    std::deque<T> items;
    std::deque<std::shared_ptr<PopSlot>> poppers;

    bool TryPush(T& value) {
      std::shared_ptr<PopSlot> target;
      {
        std::lock_guard lock(mu);
        if (closed) return false;
        while (!poppers.empty()) {
          std::shared_ptr<PopSlot> p = std::move(poppers.front());
          poppers.pop_front();
          if (p->w->TryClaim()) {
            p->value.emplace(std::move(value));
            target = std::move(p);
            break;
          }
        }
        if (!target) {
          if (items.size() >= capacity) return false;
          items.push_back(std::move(value));
          return true;
        }
      }
      target->w->Complete(Ok());
      return true;
    }

    void Remove(const PopSlot* slot) {
      std::lock_guard lock(mu);
      auto it = std::find_if(poppers.begin(), poppers.end(),
                             [slot](const std::shared_ptr<PopSlot>& p) { return p.get() == slot; });
      if (it != poppers.end()) poppers.erase(it);
    }
  };

  std::shared_ptr<State> state_;
};

// The same queue under the name the rest of the code may prefer.
template <class T>
using BoundedQueue = Channel<T>;

}  // namespace kit::async
