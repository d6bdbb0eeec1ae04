// A counting semaphore whose Acquire can be cancelled (by a Context or the awaiting
// operation's cancellation slot) without ever losing a permit. Thread-safe; waiters are
// served in arrival order.
#pragma once

#include <cstddef>
#include <memory>

#include "kit/async/context.h"
#include "kit/async/task.h"
#include "kit/base/error.h"

namespace kit::async {

class Semaphore {
 public:
  explicit Semaphore(size_t permits);
  // Pending acquirers are woken with ErrClosed.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a permit if one is free now.
  bool TryAcquire();
  // Waits for a permit. Ok: the caller holds one; an error (the context's, ErrCanceled on
  // cancellation, ErrClosed on destruction): it holds none.
  Task<Status> Acquire(ContextPtr ctx = nullptr);
  // Returns `n` permits, handing them to waiters first.
  void Release(size_t n = 1);
  size_t Available() const;
  size_t Waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kit::async
