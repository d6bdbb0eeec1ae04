// Context: the request context that every dial, request and relayed connection carries.
// It ends by cancellation or at its deadline, ends with its parent, and carries typed values.
// Contexts are shared across loops and fully thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "kit/async/clock.h"
#include "kit/async/task.h"
#include "kit/base/error.h"

namespace kit::async {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Withdraws an AfterFunc registration. Copyable; a default-constructed handle does nothing.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  // True when this call prevented the function from running; false when it already ran (or
  // is running), or was already stopped.
  bool Stop();

 private:
  friend class Context;
  AfterFuncHandle(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  using TimePoint = Clock::TimePoint;

  // The root: never ends, no deadline, no values. Uses the system clock unless given one.
  static ContextPtr Background();
  static ContextPtr Background(ClockPtr clock);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends this context and its descendants with ErrCanceled. Idempotent; a context that has
  // already ended keeps its first error. Does nothing on a Background context.
  void Cancel();

  // True once the context has ended.
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Why it ended: kit::ErrCanceled or kit::ErrDeadlineExceeded; an empty Error while alive.
  Error Err() const;
  // The effective deadline: the earliest of its own and its ancestors'.
  std::optional<TimePoint> Deadline() const { return deadline_; }
  // The clock that drives the deadlines (inherited from the root).
  const ClockPtr& GetClock() const { return clock_; }
  // True for a root made by Background(): it never ends.
  bool IsBackground() const { return root_; }

  // Completes when the context ends, or when the awaiting operation is cancelled (Asio
  // cancellation slot), whichever is first. Never throws.
  Task<void> Wait();

  // Calls `fn` once when the context ends (at once, on this thread, if it already has). It
  // runs on the thread that ends the context (a canceller, a timer thread), outside any lock:
  // keep it short and post real work to an executor.
  AfterFuncHandle AfterFunc(std::function<void()> fn);

  // The value of type T stored by WithValue here or in an ancestor (the nearest wins), or
  // nullptr. The pointer lives as long as this context.
  template <class T>
  const T* Value() const {
    const void* v = FindValue(typeid(T));
    return static_cast<const T*>(v);
  }

  // Friends that build derived contexts.
  friend ContextPtr WithCancel(const ContextPtr& parent);
  friend ContextPtr WithDeadline(const ContextPtr& parent, Clock::TimePoint deadline);
  template <class T>
  friend ContextPtr WithValue(const ContextPtr& parent, T value);

 private:
  friend class AfterFuncHandle;
  struct PrivateTag {};

 public:
  Context(PrivateTag, ContextPtr parent, ClockPtr clock, bool root);

 private:
  static ContextPtr MakeChild(const ContextPtr& parent);
  void Arm(std::optional<TimePoint> own_deadline);
  void End(const Error& err);
  bool StopFunc(uint64_t id);
  const void* FindValue(const std::type_info& type) const;

  const ContextPtr parent_;
  const ClockPtr clock_;
  const bool root_;
  std::optional<TimePoint> deadline_;

  // Value stored by WithValue at this node.
  std::shared_ptr<const void> value_;
  const std::type_info* value_type_ = nullptr;

  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  Error err_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> funcs_;
  // Link to the parent (stopped on destruction) and the deadline timer, if any.
  AfterFuncHandle parent_link_;
  Clock::TimerId timer_ = 0;
};

// A child that can be cancelled on its own, and ends with its parent.
ContextPtr WithCancel(const ContextPtr& parent);
// A child that ends at `deadline` (or earlier, with its parent). A deadline already passed
// gives a context that has ended with ErrDeadlineExceeded.
ContextPtr WithDeadline(const ContextPtr& parent, Clock::TimePoint deadline);
// WithDeadline(parent, now + timeout) on the parent's clock.
ContextPtr WithTimeout(const ContextPtr& parent, Clock::Duration timeout);

// A child carrying `value`, found by Value<T>() on it and its descendants. To keep two values
// of one type apart, wrap them in distinct types.
template <class T>
ContextPtr WithValue(const ContextPtr& parent, T value) {
  ContextPtr child = Context::MakeChild(parent);
  child->value_ = std::make_shared<const T>(std::move(value));
  child->value_type_ = &typeid(T);
  return child;
}

}  // namespace kit::async
