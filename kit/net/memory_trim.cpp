#include "kit/net/memory_trim.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>

namespace kit::net {

namespace {
std::atomic<int64_t> live_connections{0};
}  // namespace

size_t LiveConnections() {
  const int64_t n = live_connections.load(std::memory_order_relaxed);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

namespace internal {
void CountConnection(int delta) { live_connections.fetch_add(delta, std::memory_order_relaxed); }
}  // namespace internal

bool TrimDecision::Sample(TimePoint now, size_t live) {
  const size_t previous = last_;
  last_ = live;
  if (live > peak_) peak_ = live;
  if (peak_ - live < policy_.min_drop) {
    // Not fallen far, or the connections came back and reuse what the fall freed.
    dropped_ = false;
    return false;
  }
  if (!dropped_) {
    dropped_ = true;
    dropped_at_ = now;
  }
  // While the count still falls, the closing connections are still letting go of memory.
  const bool settled = live >= previous || now - dropped_at_ >= policy_.max_wait;
  const bool spaced = !trimmed_ || now - trimmed_at_ >= policy_.min_interval;
  if (!settled || !spaced) return false;
  trimmed_ = true;
  trimmed_at_ = now;
  peak_ = live;
  dropped_ = false;
  return true;
}

MemoryTrimmer::MemoryTrimmer(MemoryTrimmerOptions options) : options_(std::move(options)) {
  if (!options_.live) options_.live = LiveConnections;
  if (!options_.trim) options_.trim = [] { ::malloc_trim(0); };
  // A background thread takes no process signals: the program blocks its termination signals
  // only later, and a signal delivered here would end it by the default action. The new thread
  // inherits the mask in force when it is made.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread([this] { Run(); });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

MemoryTrimmer::~MemoryTrimmer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MemoryTrimmer::Run() {
  TrimDecision decision(options_.policy);
  std::unique_lock lock(mu_);
  for (;;) {
    if (wake_.wait_for(lock, options_.interval, [this] { return stop_; })) return;
    lock.unlock();
    // Trimming walks the allocator's free lists under its locks: here, never on a loop.
    if (decision.Sample(std::chrono::steady_clock::now(), options_.live())) options_.trim();
    lock.lock();
  }
}

void StartMemoryTrimmer() {
  // Joined when the process exits.
  static MemoryTrimmer trimmer;
}

}  // namespace kit::net
