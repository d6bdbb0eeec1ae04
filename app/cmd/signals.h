// The termination signals (SIGINT, SIGTERM, SIGHUP) end the program in order: they are blocked
// and waited for by one thread, which quits the window and disconnects.
#pragma once

#include <chrono>

namespace app::cmd {

// Blocks the termination signals in the calling thread, and so in every thread it starts
// later. A thread that a library started before main (the script engine's memory scavenger
// does, from its static initialisers) still has them unblocked: one that lands there is noted
// by a handler and handed to waitTerminationSignal instead of ending the program on the spot.
// Call before starting threads.
void takeTerminationSignals();

// The next termination signal, or 0 when none came within `limit`.
int waitTerminationSignal(std::chrono::milliseconds limit);

}  // namespace app::cmd
