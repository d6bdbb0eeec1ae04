// Tasks a test runs beside its own coroutine (a server, a writer, a reader) often write into the
// test's locals. The test joins them before those locals go: on every path, errors included,
// since a task left running would write into a dead stack frame.
#pragma once

#include <chrono>

#include "kit/async/context.h"
#include "kit/async/task.h"
#include "kit/async/task_group.h"
#include "kit/base/error.h"

namespace qv::testing {

// Waits until every task of `group` has ended, at most `bound`, so that a task that never ends
// fails the test instead of hanging it. The first error a task returned, or the time out.
inline kit::async::Task<kit::Status> Join(kit::async::TaskGroup& group,
                                          std::chrono::seconds bound = std::chrono::seconds(20)) {
  const kit::Status st =
      co_await group.Wait(kit::async::WithTimeout(kit::async::Context::Background(), bound));
  if (!st && group.Running() > 0) {
    co_return kit::Fail(kit::Errorf("{} task(s) still running after {} s: {}", group.Running(),
                                    bound.count(), st.error().Message()));
  }
  co_return st;
}

}  // namespace qv::testing
