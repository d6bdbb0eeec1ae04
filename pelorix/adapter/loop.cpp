#include "pelorix/adapter/loop.h"

#include <boost/asio/io_context.hpp>

#include "kit/net/layers.h"

namespace pelorix::adapter {

kit::async::Executor LoopOf(const kit::async::ContextPtr& ctx) {
  if (ctx) {
    if (const auto* l = ctx->Value<ConnectionLoop>()) return l->executor;
  }
  auto& rt = kit::async::Runtime::Global();
  if (rt.InLoopThread()) {
    for (size_t i = 0; i < rt.Size(); ++i) {
      kit::async::Executor ex = rt.ExecutorAt(i);
      const auto* io = ex.target<boost::asio::io_context::executor_type>();
      if (io && io->running_in_this_thread()) return ex;
    }
  }
  return rt.NextExecutor();
}

kit::async::Executor LoopOf(const kit::async::ContextPtr& ctx, kit::net::Conn* conn) {
  if (kit::async::Executor own = kit::net::LoopOf(conn)) return own;
  return LoopOf(ctx);
}

}  // namespace pelorix::adapter
