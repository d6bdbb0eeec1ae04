// Per-packet records indexed by packet number, for the bandwidth sampler: a ring buffer that
// doubles when full, holding entries for consecutive packet numbers (gaps are absent entries).
// Lookup, insertion at the back and removal from the front are constant time (no division:
// the ring's length is a power of two).
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qrvn::quic {

template <class T>
class RingBuffer {
 public:
  // The capacity is rounded up to a power of two, so that positions wrap by a mask.
  explicit RingBuffer(size_t capacity = 256) : items_(std::bit_ceil(capacity ? capacity : 1)) {}

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  void PushBack(T v) {
    if (size_ == items_.size()) Grow();
    items_[(head_ + size_) & (items_.size() - 1)] = std::move(v);
    ++size_;
  }
  void PopFront() {
    assert(size_ > 0);
    items_[head_] = T{};
    head_ = (head_ + 1) & (items_.size() - 1);
    --size_;
  }
  T& At(size_t i) {
    assert(i < size_);
    return items_[(head_ + i) & (items_.size() - 1)];
  }
  T& Front() { return At(0); }
  void Clear() {
    while (!Empty()) PopFront();
  }

 private:
  void Grow() {
    std::vector<T> bigger(items_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(At(i));
    items_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> items_;
  size_t head_ = 0;
  size_t size_ = 0;
};

template <class T>
class PacketNumberIndexedQueue {
 public:
  // The largest run of missing numbers filled with absent entries. Packet numbers come from the
  // connection's own sends and grow by one; a jump past this (a connection that skipped numbers
  // on purpose, or a bug) restarts the queue instead of reserving memory for the gap.
  static constexpr int64_t kMaxGap = 1 << 16;

  bool Emplace(int64_t pn, T value) {
    if (pn < 0) return false;
    if (!entries_.Empty()) {
      const int64_t last = first_ + static_cast<int64_t>(entries_.Size()) - 1;
      if (pn <= last) return false;
      if (pn - last > kMaxGap) {
        entries_.Clear();
        present_ = 0;
      } else {
        for (int64_t i = last + 1; i < pn; ++i) entries_.PushBack({});
      }
    }
    if (entries_.Empty()) first_ = pn;
    entries_.PushBack({std::move(value)});
    ++present_;
    return true;
  }

  T* Get(int64_t pn) {
    if (entries_.Empty() || pn < first_) return nullptr;
    const int64_t i = pn - first_;
    if (i >= static_cast<int64_t>(entries_.Size())) return nullptr;
    auto& e = entries_.At(static_cast<size_t>(i));
    return e ? &*e : nullptr;
  }

  // Forgets every entry below `pn`, then the absent entries at the front.
  void RemoveUpTo(int64_t pn) {
    while (!entries_.Empty() && first_ < pn) {
      if (entries_.Front()) --present_;
      entries_.PopFront();
      ++first_;
    }
    while (!entries_.Empty() && !entries_.Front()) {
      entries_.PopFront();
      ++first_;
    }
  }

  size_t NumberOfPresentEntries() const { return present_; }
  size_t Size() const { return entries_.Size(); }

 private:
  RingBuffer<std::optional<T>> entries_;
  int64_t first_ = -1;
  size_t present_ = 0;
};

}  // namespace qrvn::quic
