// Copies bytes between two connections in both directions.
#pragma once

#include <cstddef>
#include <functional>

#include "kit/async/context.h"
#include "kit/net/conn.h"

namespace kit::net {

struct RelayOptions {
  // Called on the relay's loop after bytes went out: `a_to_b` tells the direction.
  std::function<void(bool a_to_b, size_t n)> on_bytes;
  // Move bytes with splice(2) when both ends are plain kernel sockets.
  bool allow_splice = true;
  // Size of the copy buffer taken from the pool while data flows.
  size_t buffer_size = 64 * 1024;
  // The relayed connection's context: when it ends, both connections are closed and the relay
  // returns (an ordinary ending).
  async::ContextPtr ctx;
};

// Copies a->b and b->a until both directions have ended. When one direction reaches end of stream
// the other side's write is half-closed; when one fails, both connections are closed so the other
// direction ends too. Both connections are closed when Relay returns. Ordinary endings (end of
// stream, reset, closed, time-out, ...) are not failures. Runs on the connections' loop.
Task<Status> Relay(ConnPtr a, ConnPtr b, RelayOptions options = {});

// One direction: copies src to dst until src ends; returns the bytes copied or the error. Does
// not half-close dst.
Task<Result<uint64_t>> Copy(Conn& dst, Conn& src, RelayOptions options, bool a_to_b = true);

}  // namespace kit::net
