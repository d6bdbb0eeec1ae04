#include "qrvn/internal/reconnect/reconnect.h"

#include <algorithm>

#include "kit/async/timer.h"

namespace qrvn::reconnect {

using Duration = kit::async::Clock::Duration;

Duration Backoff::Next() {
  std::lock_guard lock(mu_);
  const Duration now = pause_;
  pause_ = std::min<Duration>(pause_ * 2, kMaxPause);
  return now;
}

void Backoff::Reset() {
  std::lock_guard lock(mu_);
  pause_ = kFirstPause;
}

kit::async::Task<void> Watch(kit::async::ContextPtr ctx, std::shared_ptr<kit::async::Event> lost,
                             ConnectFunc connect, Options options) {
  if (!co_await lost->Wait(ctx)) co_return;
  auto backoff = options.backoff ? options.backoff : std::make_shared<Backoff>();
  const bool short_lived =
      options.established && ctx->GetClock()->Now() - *options.established < kShortSession;
  if (short_lived) {
    // Lost right after its set-up: as a failed attempt.
    if (!co_await kit::async::Sleep(ctx, backoff->Next())) co_return;
  } else {
    backoff->Reset();
  }
  for (;;) {
    if (ctx->Done()) co_return;
    kit::Status st = co_await connect(ctx);
    // The schedule goes on: the new session's own watcher resets it once that one lasts.
    if (st) co_return;
    Duration wait = backoff->Next();
    if (options.rejected && options.rejected(st.error())) {
      wait = std::max<Duration>(wait, kRejectedPause);
    }
    if (!co_await kit::async::Sleep(ctx, wait)) co_return;
  }
}

}  // namespace qrvn::reconnect
