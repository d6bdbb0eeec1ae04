// The reconnect watcher every QRVN client starts with each new session: when the session is
// lost it reconnects at once, then after pauses of 250 ms doubling up to 5 s, until a
// connection succeeds or the client ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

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

struct Options {
  // True for errors after which the watcher waits kRejectedPause.
  std::function<bool(const kit::Error&)> rejected;
};

// Waits for `lost` (or the end of `ctx`), then calls `connect` until it succeeds or `ctx`
// ends. Pauses run on the context's clock.
kit::async::Task<void> Watch(kit::async::ContextPtr ctx, std::shared_ptr<kit::async::Event> lost,
                             ConnectFunc connect, Options options = {});

}  // namespace qrvn::reconnect
