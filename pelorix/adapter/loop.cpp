/*
 * Ties a runtime to a context and later picks an executor from it. The lookup narrows from the
 * specific to the general: the connection's own loop, the ConnectionLoop in the context, the
 * calling thread's loop, and last the runtime's next executor.
 */
#include "pelorix/adapter/loop.h"

#include <cassert>
#include <cstdio>
#include <mutex>

#include "kit/net/layers.h"

namespace pelorix::adapter {

namespace {
// Context values are looked up by type; since this one is private to the file, WithRuntime is the
// sole way to set it.
struct InstanceRuntime {
  kit::async::Runtime* runtime;
};
}  // namespace

kit::async::ContextPtr WithRuntime(const kit::async::ContextPtr& ctx,
                                   kit::async::Runtime& runtime) {
  return kit::async::WithValue(ctx ? ctx : kit::async::Context::Background(),
                               InstanceRuntime{&runtime});
}

kit::async::Runtime& RuntimeOf(const kit::async::ContextPtr& ctx) {
  if (ctx) {
    if (const auto* r = ctx->Value<InstanceRuntime>()) return *r->runtime;
  }
  assert(!"a platform part was given a context without its runtime (see WithRuntime)");
  static std::once_flag told;
  std::call_once(told, [] {
    std::fputs("pelorix: a context without a runtime: using the process's runtime\n", stderr);
  });
  // The one deliberate use of the process's runtime: a release build's way out of the fault.
  return kit::async::Runtime::Global();
}

kit::async::Executor LoopOf(const kit::async::ContextPtr& ctx) {
  if (ctx) {
    if (const auto* l = ctx->Value<ConnectionLoop>()) return l->executor;
  }
  // A null context still gets an answer on a loop thread; off every loop it falls into RuntimeOf's
  // fault path.
  if (kit::async::Executor here = kit::async::CurrentLoop()) return here;
  return RuntimeOf(ctx).NextExecutor();
}

kit::async::Executor LoopOf(const kit::async::ContextPtr& ctx, kit::net::Conn* conn) {
  if (kit::async::Executor own = kit::net::LoopOf(conn)) return own;
  return LoopOf(ctx);
}

}  // namespace pelorix::adapter
