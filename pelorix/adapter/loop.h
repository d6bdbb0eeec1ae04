// The loops an instance and its connections run on. Every platform instance carries its runtime
// in its context, and its parts start their tasks there, so two instances in one process share
// nothing they did not choose to share. An accepted connection's socket belongs to one event loop;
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

// A child of `ctx` whose parts run on `runtime`, which its owner (the instance, or a test that
// uses a part on its own) keeps until no part of it runs any more.
kit::async::ContextPtr WithRuntime(const kit::async::ContextPtr& ctx, kit::async::Runtime& runtime);
// The runtime the context's instance runs on. Whatever runs in the platform names its runtime, so
// a context without one is a programming fault: debug builds stop at it; a release build says so
// once on the standard error stream and uses the process's runtime rather than fail a user.
kit::async::Runtime& RuntimeOf(const kit::async::ContextPtr& ctx);

// The loop of the connection this context belongs to; without one the loop the calling thread
// runs, else the next loop of the context's runtime.
kit::async::Executor LoopOf(const kit::async::ContextPtr& ctx);
// The loop of `conn`'s own socket when it has one, else as above.
kit::async::Executor LoopOf(const kit::async::ContextPtr& ctx, kit::net::Conn* conn);

}  // namespace pelorix::adapter
