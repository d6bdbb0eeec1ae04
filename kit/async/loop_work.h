// What a loop has waiting besides the task it runs, for a task that could keep the loop for long
// (a copy whose source never runs dry): it hands the loop over at once when something waits, and
// otherwise keeps it for a time slice. Loop work that does not show here (another copy's next
// burst, say) waits at most that slice.
#pragma once

#include <atomic>
#include <memory>

#include "kit/async/task.h"

namespace kit::async {

// The count of connections being set up on a loop (accepted or dialled, not yet copying in
// bulk): each step of their handshakes should not wait behind a bulk copy. Any thread may change
// it; a connection holds it, so that it may let go after its loop has gone.
using SetupCount = std::shared_ptr<std::atomic<int>>;
SetupCount SetupCounter(const Executor& loop);

// Descriptors whose readiness brings new work to `loop` (listeners). Any thread.
void Watch(const Executor& loop, int fd);
void Unwatch(const Executor& loop, int fd);

// On `loop`'s thread: true when connections are being set up there or a watched descriptor is
// readable.
bool OthersWaiting(const Executor& loop);

}  // namespace kit::async
