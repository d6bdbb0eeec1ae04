// The reconnect watcher every QRVN client starts with each new session: when the session is
// lost it reconnects at once, then after pauses of 250 ms doubling up to 5 s, until a
// connection succeeds or the client ends. A session that ends soon after its set-up counts as
// a failed attempt: the pauses go on growing across such sessions instead of starting again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kit/async/context.h"
#include "kit/async/event.h"
#include "kit/async/task.h"
#include "kit/base/error.h"

namespace qrvn::reconnect {

using ConnectFunc = std::function<kit::async::Task<kit::Status>(kit::async::ContextPtr)>;

inline constexpr auto kFirstPause = std::chrono::milliseconds(250);
inline constexpr auto kMaxPause = std::chrono::seconds(5);
// The pause after an attempt the server refused outright (a rejected device): retrying fast
// cannot help and only floods the server.
inline constexpr auto kRejectedPause = std::chrono::seconds(30);
// A session lost within this time of its set-up counts as a failed attempt. A server that
// accepts the set-up and then drops the session at once (overloaded, or refusing the device
// only after the handshake) would otherwise get a new handshake as fast as the two sides can
// make one; a session that carried traffic for longer than the largest pause was a real one,
// and its loss starts the schedule again with an immediate attempt.
inline constexpr auto kShortSession = std::chrono::seconds(5);

// The pause schedule of one client, shared by the watchers of its successive sessions and by
// every set-up the client makes (a stream open that finds no session included): after a failed
// attempt the next one is due only once its pause has passed. Safe from any thread.
class Backoff {
 public:
  // The pause before the next attempt; the one after it is twice as long, at most kMaxPause.
  kit::async::Clock::Duration Next();
  // Starts the schedule again at kFirstPause, with the next attempt due at once.
  void Reset();
  // Records an attempt that failed at `now`: the next is due after the schedule's next pause,
  // or after `at_least` when that is longer.
  void Failed(kit::async::Clock::TimePoint now,
              kit::async::Clock::Duration at_least = kit::async::Clock::Duration::zero());
  // When the next attempt is due; none: at once.
  std::optional<kit::async::Clock::TimePoint> Due() const;

 private:
  mutable std::mutex mu_;
  kit::async::Clock::Duration pause_ = kFirstPause;
  std::optional<kit::async::Clock::TimePoint> due_;
};

struct Options {
  // True for errors after which the watcher waits kRejectedPause.
  std::function<bool(const kit::Error&)> rejected;
  // The client's schedule; none: one of this watcher's own.
  std::shared_ptr<Backoff> backoff;
  // When the watched session was set up, on the context's clock; none: its loss never counts
  // as a failed attempt.
  std::optional<kit::async::Clock::TimePoint> established;
};

// Waits for `lost` (or the end of `ctx`), then calls `connect` until it succeeds or `ctx`
// ends, each attempt when the schedule has it due. The first attempt is immediate unless the
// session was short-lived (then it waits the schedule's next pause). A failed attempt that
// `connect` did not record in the schedule itself is recorded here. Pauses run on the
// context's clock.
kit::async::Task<void> Watch(kit::async::ContextPtr ctx, std::shared_ptr<kit::async::Event> lost,
                             ConnectFunc connect, Options options = {});

}  // namespace qrvn::reconnect
