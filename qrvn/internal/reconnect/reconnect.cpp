/*
 * Keeps a client connected by running one coroutine per session that waits for the loss and then
 * retries on a pause schedule. Failed sets the due time, Watch sleeps until it, and Reset clears
 * it. Because the schedule may be shared, its state sits behind a mutex and Watch reads the due
 * time afresh before each attempt.
 */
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
  due_.reset();
}

void Backoff::Failed(kit::async::Clock::TimePoint now, Duration at_least) {
  std::lock_guard lock(mu_);
  const Duration pause = std::max<Duration>(pause_, at_least);
  // Doubles the schedule's own pause, not the longer `at_least`: a 30 s floor at 250 ms delays
  // this attempt by 30 s but leaves 500 ms as the next pause.
  pause_ = std::min<Duration>(pause_ * 2, kMaxPause);
  due_ = now + pause;
}

std::optional<kit::async::Clock::TimePoint> Backoff::Due() const {
  std::lock_guard lock(mu_);
  return due_;
}

kit::async::Task<void> Watch(kit::async::ContextPtr ctx, std::shared_ptr<kit::async::Event> lost,
                             ConnectFunc connect, Options options) {
  if (!co_await lost->Wait(ctx)) co_return;
  auto backoff = options.backoff ? options.backoff : std::make_shared<Backoff>();
  const auto clock = ctx->GetClock();
  const bool short_lived =
      options.established && clock->Now() - *options.established < kShortSession;
  if (short_lived) {
    // Lost right after its set-up: as a failed attempt.
    backoff->Failed(clock->Now());
  } else {
    backoff->Reset();
  }
  for (;;) {
    if (auto due = backoff->Due(); due && *due > clock->Now()) {
      if (!co_await kit::async::SleepUntil(ctx, *due)) co_return;
    }
    if (ctx->Done()) co_return;
    const auto started = clock->Now();
    kit::Status st = co_await connect(ctx);
    // The schedule goes on: the new session's own watcher resets it once that one lasts.
    if (st) co_return;
    // A due time later than `started` means `connect` already recorded this failure; recording it
    // again would double the pause twice.
    if (auto due = backoff->Due(); !due || *due <= started) {
      const bool rejected = options.rejected && options.rejected(st.error());
      backoff->Failed(clock->Now(), rejected ? Duration(kRejectedPause) : Duration::zero());
    }
  }
}

}  // namespace qrvn::reconnect
