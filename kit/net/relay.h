// Copies bytes between two connections in both directions.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "kit/async/context.h"
#include "kit/net/conn.h"

namespace kit::net {

// The step of a direction that ended it.
enum class RelayStep {
  kReadAhead,  // passing on bytes read ahead
  kEarlyData,  // the destination's first write
  kCopy,       // the copy itself, or the half-close after it
};

struct RelayOptions {
  // Called on the relay's loop after bytes went out: `a_to_b` tells the direction. The counting
  // layers the relay looks through (layers.h) are counted by the relay itself.
  std::function<void(bool a_to_b, size_t n)> on_bytes;
  // Move bytes with splice(2) when both ends are plain kernel sockets.
  bool allow_splice = true;
  // Size of the copy buffer taken from the pool while data flows.
  size_t buffer_size = 64 * 1024;
  // The relayed connection's context: when it ends, both connections are closed and the relay
  // returns (an ordinary ending).
  async::ContextPtr ctx;
  // A destination that needs the client's first write before it can read gets, as that write,
  // what its source sends within this wait (possibly nothing).
  std::chrono::milliseconds early_data_wait{300};
  // After one direction ended on a destination that cannot half-close, the other direction may
  // stay silent this long before both connections are closed; zero: no limit.
  std::chrono::nanoseconds half_open_idle = std::chrono::minutes(5);
  // Called once per direction when it ends, with the step it ended in and its outcome (success:
  // end of stream).
  std::function<void(bool a_to_b, RelayStep step, const Status& outcome)> on_direction_end;
};

// Copies a->b and b->a until both directions have ended. Each direction first passes on bytes
// its source read ahead (a sniffed connection), then early data when the destination needs it,
// then copies through the counting and replaceable layers down to the kernel sockets where it
// can. When one direction reaches end of stream the other side's write is half-closed (a side
// that cannot half-close stays open, within `half_open_idle`); when one fails, both connections
// are closed so the other direction ends too. Both connections are closed when Relay returns.
// Ordinary endings (end of stream, reset, closed, time-out, ...) are not failures. Runs on the
// connections' loop.
Task<Status> Relay(ConnPtr a, ConnPtr b, RelayOptions options = {});

// One direction: copies src to dst until src ends; returns the bytes copied or the error. Does
// not half-close dst and does not look through layers.
Task<Result<uint64_t>> Copy(Conn& dst, Conn& src, RelayOptions options, bool a_to_b = true);

}  // namespace kit::net
