/*
 * Keeps a setup count and a list of watched descriptors for each execution context, in an Asio
 * service that use_service creates on first use. OthersWaiting tries the count first and polls the
 * descriptors only when it is not positive.
 */
#include "kit/async/loop_work.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <vector>

namespace kit::async {
namespace asio = boost::asio;

namespace {

// One per loop (execution context).
class LoopWork final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopWork(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override {}

  const SetupCount setup = std::make_shared<std::atomic<int>>(0);
  std::mutex mu;
  std::vector<int> watched;  // under mu
};

LoopWork& Of(const Executor& loop) {
  return asio::use_service<LoopWork>(asio::query(loop, asio::execution::context));
}

}  // namespace

SetupCount SetupCounter(const Executor& loop) { return Of(loop).setup; }

void Watch(const Executor& loop, int fd) {
  LoopWork& w = Of(loop);
  std::lock_guard lock(w.mu);
  w.watched.push_back(fd);
}

void Unwatch(const Executor& loop, int fd) {
  LoopWork& w = Of(loop);
  std::lock_guard lock(w.mu);
  // Removes a single entry: a descriptor watched twice stays watched until the second Unwatch, and
  // an unknown one is ignored.
  if (auto it = std::find(w.watched.begin(), w.watched.end(), fd); it != w.watched.end()) {
    w.watched.erase(it);
  }
}

bool OthersWaiting(const Executor& loop) {
  LoopWork& w = Of(loop);
  if (w.setup->load(std::memory_order_relaxed) > 0) return true;
  // A loop holds few listeners; beyond this many, something is taken to wait.
  constexpr size_t kMaxPolled = 16;
  pollfd fds[kMaxPolled];
  size_t n = 0;
  {
    std::lock_guard lock(w.mu);
    if (w.watched.empty()) return false;
    // Sixteen descriptors exactly fill fds; a seventeenth returns true here, before the copy could
    // overrun it.
    if (w.watched.size() > kMaxPolled) return true;
    for (int fd : w.watched) fds[n++] = pollfd{fd, POLLIN, 0};
  }
  // The zero timeout never blocks the loop. A failed poll returns -1 and so counts as nothing
  // waiting.
  return ::poll(fds, n, 0) > 0;
}

}  // namespace kit::async
