// The connections an instance's outbound dialers opened, so that all of them can be closed at
// once (network change, memory guard). Each instance keeps its own tracker and guard: a second
// instance in the process neither sees nor changes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kit/net/conn.h"
#include "pelorix/adapter/lifecycle.h"

namespace pelorix::common::conntrack {

namespace internal {
class TrackedConn;
class TrackedPacketConn;
}  // namespace internal

class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  static std::shared_ptr<Tracker> New();
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Tracks `conn` and returns the wrapper to use; closing (or dropping) the wrapper untracks it.
  // Reads and writes may bypass the wrapper; closing must go through it.
  kit::net::ConnPtr Track(kit::net::ConnPtr conn);
  kit::net::PacketConnPtr Track(kit::net::PacketConnPtr conn);

  // Closes every tracked connection. Wrappers closed later only close their inner connection.
  void CloseAll();
  // The number of tracked connections.
  size_t Count() const;

  // A wrapper's place in the list: in the wrapper itself, so tracking allocates nothing more.
  struct Entry {
    Entry* prev = nullptr;
    Entry* next = nullptr;
    bool linked = false;
    kit::net::ConnPtr* stream = nullptr;        // the wrapped stream, or
    kit::net::PacketConnPtr* packet = nullptr;  // the wrapped packet connection
  };

 private:
  friend class internal::TrackedConn;
  friend class internal::TrackedPacketConn;
  Tracker();
  void Link(Entry* e);
  void Unlink(Entry* e);
  mutable std::mutex mu_;
  Entry head_;  // sentinel of a circular list
  size_t count_ = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

// The process's resident memory (VmRSS of /proc/self/status) in bytes; 0 when unreadable.
uint64_t MemoryFootprint();

struct MemoryGuardOptions {
  // Above this many bytes (strictly) every tracked connection is closed.
  uint64_t limit = 0;
  std::chrono::milliseconds interval{3000};
  // Reads the memory in use; null: MemoryFootprint.
  std::function<uint64_t()> footprint;
};

// The memory guard: an instance service that reads the process's memory on a thread of its own,
// once per interval, off the network loops, and closes the tracker's connections when it is
// above the limit; a second later it hands freed memory back to the system.
class MemoryGuard final : public adapter::LifecycleService {
 public:
  MemoryGuard(TrackerPtr tracker, MemoryGuardOptions options);
  ~MemoryGuard() override;

  std::string Name() const override { return "memory guard"; }
  // The sampling thread starts at the "start" stage.
  kit::Status Start(adapter::StartStage stage) override;
  // Stops and joins the thread; idempotent.
  kit::Status Close() override;

  // One reading: true when it was above the limit and everything tracked was closed.
  bool Sample();
  // Readings taken so far.
  uint64_t Samples() const;

 private:
  void Run();
  TrackerPtr tracker_;
  MemoryGuardOptions options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  uint64_t samples_ = 0;
  std::thread thread_;
};

}  // namespace pelorix::common::conntrack
