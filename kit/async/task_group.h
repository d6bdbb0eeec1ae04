// A group of concurrent tasks with an optional limit on how many run at once. Spawn waits
// for a free slot (so a producer is held back), Wait waits for every task started so far and
// returns the first error. Tasks may run on any loop; the group is thread-safe.
#pragma once

#include <cstddef>
#include <memory>

#include "kit/async/context.h"
#include "kit/async/task.h"
#include "kit/base/error.h"

namespace kit::async {

class TaskGroup {
 public:
  // `limit` tasks run at once at most (0: no limit).
  explicit TaskGroup(size_t limit = 0);
  // Tasks still running keep what they need alive; nobody waits for them any more.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Waits for a free slot (honouring `ctx` and cancellation), then starts `task` on the
  // caller's executor, or on `ex`. An error means the task was not started (and is dropped).
  // A task that throws counts as failed with a panic error.
  Task<Status> Spawn(Task<Status> task, ContextPtr ctx = nullptr);
  Task<Status> Spawn(Executor ex, Task<Status> task, ContextPtr ctx = nullptr);

  // Waits until no task of the group is running; returns the first error any task returned
  // (Ok when none failed). The context's error (or ErrCanceled) when waiting is cut short.
  Task<Status> Wait(ContextPtr ctx = nullptr);

  // Tasks started and not yet finished.
  size_t Running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kit::async
