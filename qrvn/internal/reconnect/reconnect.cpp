#include "qrvn/internal/reconnect/reconnect.h"

#include "kit/async/timer.h"

namespace qrvn::reconnect {

kit::async::Task<void> Watch(kit::async::ContextPtr ctx, std::shared_ptr<kit::async::Event> lost,
                             ConnectFunc connect, Options options) {
  if (!co_await lost->Wait(ctx)) co_return;
  kit::async::Clock::Duration pause = kFirstPause;
  for (;;) {
    if (ctx->Done()) co_return;
    kit::Status st = co_await connect(ctx);
    if (st) co_return;
    auto wait = pause;
    if (options.rejected && options.rejected(st.error())) wait = std::max<kit::async::Clock::Duration>(wait, kRejectedPause);
    if (!co_await kit::async::Sleep(ctx, wait)) co_return;
    pause = std::min<kit::async::Clock::Duration>(pause * 2, kMaxPause);
  }
}

}  // namespace qrvn::reconnect
