// Waiting from outside a loop until the loop has run what was posted to it.
#pragma once

#include <chrono>

#include "kit/async/task.h"

namespace kit::async {

// Blocks until `loop` has run every handler posted to it before the call (a loop runs its
// handlers in order, on one thread), or `limit` has passed (a stopped loop); at once on the
// loop's own thread. For a close that finishes on the object's loop, when its caller must not
// go on before it has (a port bound again, an owner freed next). False after `limit`.
bool WaitForLoop(const Executor& loop, std::chrono::milliseconds limit);

}  // namespace kit::async
