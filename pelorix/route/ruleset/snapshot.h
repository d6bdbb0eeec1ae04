// A value published whole for many readers: readers take a reference to the current snapshot
// without a lock and never wait for a writer; writers replace it and wait only for readers that
// are in the middle of taking a reference (a few instructions).
//
// Two slots and a reader count per slot: a reader announces itself on the slot it saw as
// current, checks that it is still current and copies the pointer. A writer fills the other
// slot once nobody is announced there, makes it current, then waits for the announced readers
// of the old slot and empties it, so that a replaced value is freed as soon as its last holder
// lets go.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace pelorix::route::ruleset {

template <class T>
class AtomicSnapshot {
 public:
  std::shared_ptr<const T> Load() const {
    for (;;) {
      const int i = current_.load();
      readers_[i].fetch_add(1);
      if (current_.load() == i) {
        std::shared_ptr<const T> out = slots_[i];
        readers_[i].fetch_sub(1);
        return out;
      }
      readers_[i].fetch_sub(1);  // replaced meanwhile: look again
    }
  }

  // Publishes `value` and returns the one it replaced.
  std::shared_ptr<const T> Exchange(std::shared_ptr<const T> value) {
    std::lock_guard lock(write_);
    const int old = current_.load();
    const int next = 1 - old;
    Drain(next);
    slots_[next] = std::move(value);
    current_.store(next);
    Drain(old);
    return std::exchange(slots_[old], nullptr);
  }

 private:
  void Drain(int slot) const {
    while (readers_[slot].load() != 0) std::this_thread::yield();
  }

  std::mutex write_;
  std::atomic<int> current_{0};
  mutable std::atomic<int> readers_[2] = {0, 0};
  std::shared_ptr<const T> slots_[2];
};

}  // namespace pelorix::route::ruleset
