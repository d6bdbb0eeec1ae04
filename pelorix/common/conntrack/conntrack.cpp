/*
 * Keeps open connections in a linked list so they can be closed together, and does so when the
 * process uses too much memory. Track wraps a connection, and the wrapper links its own entry on
 * construction and unlinks it on Close or destruction. CloseAll empties the list under the lock
 * and closes the inner connections after releasing it. MemoryGuard samples memory on its own
 * thread and calls CloseAll above the limit.
 */
#include "pelorix/common/conntrack/conntrack.h"

#include <malloc.h>

#include <fstream>
#include <string>
#include <vector>

#include "kit/net/wrapper.h"

namespace pelorix::common::conntrack {

namespace internal {

class TrackedConn final : public kit::net::WrapperConn {
 public:
  TrackedConn(TrackerPtr tracker, kit::net::ConnPtr inner)
      : WrapperConn(std::move(inner)), tracker_(std::move(tracker)) {
    // The inner connection's capabilities are kept, with the reader and writer marked replaceable
    // so that data may go straight to it. Close must still reach this wrapper, or the entry stays
    // linked.
    caps_ = inner_->Caps();
    caps_.upstream = inner_.get();
    caps_.reader_replaceable = true;
    caps_.writer_replaceable = true;
    // Points at the wrapper's own member, so the entry is valid only while the wrapper lives; the
    // destructor therefore unlinks it before the base class releases the connection.
    entry_.stream = &inner_;
    tracker_->Link(&entry_);
  }
  ~TrackedConn() override { tracker_->Unlink(&entry_); }
  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> b) override {
    return inner_->Read(b);
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte> b) override {
    return inner_->Write(b);
  }
  void Close() override {
    tracker_->Unlink(&entry_);
    inner_->Close();
  }

 private:
  TrackerPtr tracker_;
  Tracker::Entry entry_;
};

class TrackedPacketConn final : public kit::net::PacketWrapperConn {
 public:
  TrackedPacketConn(TrackerPtr tracker, kit::net::PacketConnPtr inner)
      : PacketWrapperConn(std::move(inner)), tracker_(std::move(tracker)) {
    entry_.packet = &inner_;
    tracker_->Link(&entry_);
  }
  ~TrackedPacketConn() override { tracker_->Unlink(&entry_); }
  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> b) override {
    return inner_->ReadFrom(b);
  }
  kit::async::Task<kit::Status> WriteTo(std::span<const std::byte> b,
                                        const kit::net::Socksaddr& to) override {
    return inner_->WriteTo(b, to);
  }
  void Close() override {
    tracker_->Unlink(&entry_);
    inner_->Close();
  }

 private:
  TrackerPtr tracker_;
  Tracker::Entry entry_;
};

}  // namespace internal

// An empty list is the sentinel pointing at itself, so linking and unlinking need no null checks.
Tracker::Tracker() { head_.prev = head_.next = &head_; }
Tracker::~Tracker() = default;

std::shared_ptr<Tracker> Tracker::New() { return std::shared_ptr<Tracker>(new Tracker()); }

void Tracker::Link(Entry* e) {
  std::lock_guard lock(mu_);
  e->prev = head_.prev;
  e->next = &head_;
  head_.prev->next = e;
  head_.prev = e;
  e->linked = true;
  ++count_;
}

void Tracker::Unlink(Entry* e) {
  std::lock_guard lock(mu_);
  // Makes a second call harmless: the destructor runs after Close, and CloseAll may already have
  // detached the entry, leaving its pointers null.
  if (!e->linked) return;
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->prev = e->next = nullptr;
  e->linked = false;
  --count_;
}

kit::net::ConnPtr Tracker::Track(kit::net::ConnPtr conn) {
  return std::make_shared<internal::TrackedConn>(shared_from_this(), std::move(conn));
}

kit::net::PacketConnPtr Tracker::Track(kit::net::PacketConnPtr conn) {
  return std::make_shared<internal::TrackedPacketConn>(shared_from_this(), std::move(conn));
}

void Tracker::CloseAll() {
  std::vector<kit::net::ConnPtr> streams;
  std::vector<kit::net::PacketConnPtr> packets;
  {
    // A wrapper is in the list until its destructor unlinks it under this lock, so its inner
    // connection can be taken here.
    std::lock_guard lock(mu_);
    streams.reserve(count_);
    for (Entry* e = head_.next; e != &head_;) {
      Entry* next = e->next;
      // Copying the shared pointer keeps the inner connection alive after the lock is released,
      // even if its wrapper is destroyed meanwhile.
      if (e->stream) streams.push_back(*e->stream);
      if (e->packet) packets.push_back(*e->packet);
      e->prev = e->next = nullptr;
      e->linked = false;
      e = next;
    }
    head_.prev = head_.next = &head_;
    count_ = 0;
  }
  // Closing outside the lock: a connection's Close may end wrappers that unlink themselves.
  for (auto& c : streams) c->Close();
  for (auto& c : packets) c->Close();
}

size_t Tracker::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

uint64_t MemoryFootprint() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      uint64_t kib = 0;
      try {
        // Skips the six characters of "VmRSS:"; stoull passes over the blanks and stops at the
        // unit. A line with 2048 kB gives 2048 * 1024 = 2097152 bytes.
        kib = std::stoull(line.substr(6));
      } catch (...) {
        return 0;
      }
      return kib * 1024;
    }
  }
  return 0;
}

MemoryGuard::MemoryGuard(TrackerPtr tracker, MemoryGuardOptions options)
    : tracker_(std::move(tracker)), options_(std::move(options)) {
  if (!options_.footprint) options_.footprint = MemoryFootprint;
}

MemoryGuard::~MemoryGuard() { (void)Close(); }

kit::Status MemoryGuard::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart) return kit::Ok();
  std::lock_guard lock(mu_);
  // Nothing happens if the thread already runs or Close came first: stop_ is never reset, so a
  // closed guard cannot be started again.
  if (thread_.joinable() || stop_) return kit::Ok();
  thread_ = std::thread([this] { Run(); });
  return kit::Ok();
}

kit::Status MemoryGuard::Close() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // Taking the thread out under the lock leaves a later Close nothing to join. The join itself
    // waits until the lock is free, since Run needs it to see stop_ and return.
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
  return kit::Ok();
}

bool MemoryGuard::Sample() {
  uint64_t used = options_.footprint();
  {
    std::lock_guard lock(mu_);
    ++samples_;
  }
  // With a limit of 100, a reading of 100 closes nothing and 101 closes everything tracked. An
  // unreadable footprint counts as 0 and so never triggers.
  if (used <= options_.limit) return false;
  tracker_->CloseAll();
  return true;
}

uint64_t MemoryGuard::Samples() const {
  std::lock_guard lock(mu_);
  return samples_;
}

void MemoryGuard::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Waiting comes first, so the first reading is taken one interval after the start. The
    // predicate ends the wait early on Close.
    if (wake_.wait_for(lock, options_.interval, [this] { return stop_; })) return;
    // Sample takes mu_ itself, and closing connections under it would hold up Close and Samples.
    lock.unlock();
    bool killed = Sample();
    lock.lock();
    if (!killed) continue;
    // Give the closed connections a moment to let go of their buffers, then return the freed
    // memory to the system.
    if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) return;
    malloc_trim(0);
  }
}

}  // namespace pelorix::common::conntrack
