// A one-shot broadcast signal: Set wakes every waiter, present and future. Thread-safe.
#pragma once

#include <memory>

#include "kit/async/context.h"
#include "kit/async/task.h"
#include "kit/base/error.h"

namespace kit::async {

class Event {
 public:
  Event();
  // Pending waiters are woken with ErrClosed.
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Signals every waiter; later calls do nothing.
  void Set();
  bool IsSet() const;
  // Ok once set (at once if it already is); the context's error when it ends first;
  // ErrCanceled when the awaiting operation is cancelled.
  Task<Status> Wait(ContextPtr ctx = nullptr);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kit::async
