// The loop a connection lives on. An accepted connection's socket belongs to one event loop;
// the tasks that read and write it (the inbound's, the router's, the connection manager's) run
// there too, so that its deadlines and waits are only ever touched from that loop.
#pragma once

#include "kit/async/context.h"
#include "kit/async/runtime.h"
#include "kit/net/conn.h"

namespace pelorix::adapter {

// Carried in the context handed to a connection handler.
struct ConnectionLoop {
  kit::async::Executor executor;
};

// The loop of the connection this context belongs to; without one the loop of the calling
// thread when it runs one of the global runtime's loops, else the next loop of that runtime.
kit::async::Executor LoopOf(const kit::async::ContextPtr& ctx);
// The loop of `conn`'s own socket when it has one, else as above.
kit::async::Executor LoopOf(const kit::async::ContextPtr& ctx, kit::net::Conn* conn);

}  // namespace pelorix::adapter
