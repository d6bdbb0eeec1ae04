// Handing memory back to the system after many connections close. The allocator keeps what a
// burst of connections freed for reuse, so the process would stay at its peak size long after
// the burst. A thread of its own, off the network loops, reads the count of live connections
// twice a second and, after a large drop, asks the allocator to return its free pages; the
// trims are spaced so that a busy proxy does not pay for them often.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace kit::net {

// The connections over kernel sockets alive in the process now (TCP streams and UDP sockets
// made by kit::net, counted from their making until they are destroyed). Cheap: one atomic.
size_t LiveConnections();

namespace internal {
// Called by the connection classes as they are made (+1) and destroyed (-1).
void CountConnection(int delta);
}  // namespace internal

struct TrimPolicy {
  // A trim follows a fall of at least this many live connections from the highest count seen
  // since the previous trim.
  size_t min_drop = 1000;
  // Trims are at least this far apart.
  std::chrono::steady_clock::duration min_interval = std::chrono::seconds(10);
  // A fall still going on is waited for (the connections freeing their memory) at most this
  // long before the trim.
  std::chrono::steady_clock::duration max_wait = std::chrono::seconds(30);
};

// When to trim, from readings of the live-connection count: once the count has fallen by
// `min_drop` from its peak and has stopped falling (or the fall has gone on for `max_wait`),
// and `min_interval` has passed since the previous trim. The peak then starts again from the
// count at the trim. Pure logic: the caller provides the time and the count.
class TrimDecision {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit TrimDecision(TrimPolicy policy = {}) : policy_(policy) {}

  // One reading; true when the memory should be trimmed now.
  bool Sample(TimePoint now, size_t live);

 private:
  TrimPolicy policy_;
  size_t peak_ = 0;
  size_t last_ = 0;
  bool dropped_ = false;    // the count is min_drop below the peak
  TimePoint dropped_at_{};  // when it first was
  bool trimmed_ = false;
  TimePoint trimmed_at_{};
};

struct MemoryTrimmerOptions {
  TrimPolicy policy;
  std::chrono::milliseconds interval{500};  // between readings
  // The live-connection count; null: LiveConnections.
  std::function<size_t()> live;
  // Returns free memory to the system; null: malloc_trim(0).
  std::function<void()> trim;
};

// The thread that reads the count and trims. Stops and joins on destruction.
class MemoryTrimmer {
 public:
  explicit MemoryTrimmer(MemoryTrimmerOptions options = {});
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

 private:
  void Run();
  MemoryTrimmerOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Starts the process's trimmer with the default options (once; later calls do nothing). It runs
// until the process exits.
void StartMemoryTrimmer();

}  // namespace kit::net
