// One process-wide list of the connections the outbound dialers opened, so that all of them can
// be closed at once (network change, memory guard).
#pragma once

#include <cstdint>

#include "kit/async/clock.h"
#include "kit/net/conn.h"

namespace pelorix::common::conntrack {

// Tracks `conn` and returns the wrapper to use; closing the wrapper untracks it. With the
// memory guard on, a check that kills fails the new connection too ("out of memory").
kit::Result<kit::net::ConnPtr> NewConn(kit::net::ConnPtr conn);
kit::Result<kit::net::PacketConnPtr> NewPacketConn(kit::net::PacketConnPtr conn);

// Closes every tracked connection.
void Close();

// The memory guard: at most one reading every 3 seconds; above the limit it closes everything
// and fails with "out of memory".
kit::Status KillerCheck();

void SetKillerEnabled(bool enabled);
void SetKillerMemoryLimit(uint64_t bytes);
bool KillerEnabled();
uint64_t KillerMemoryLimit();

// The number of tracked connections.
size_t Count();

// The process's resident memory (VmRSS of /proc/self/status) in bytes; 0 when unreadable.
uint64_t MemoryFootprint();

// Replaces the clock of the 3-second window (tests); null restores the system clock. Also
// forgets the last reading.
void SetClockForTesting(kit::async::ClockPtr clock);

extern const kit::Error& ErrOutOfMemory;  // "out of memory"

}  // namespace pelorix::common::conntrack
