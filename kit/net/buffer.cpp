/*
 * Implements a movable buffer: one memory block with a data window from start_ to end_, backed by
 * a per-thread cache of blocks. Get takes a block from the cache or the allocator; Release caches
 * or frees it. The window operations clamp their arguments to keep start_ <= end_ <= cap_, so an
 * oversized request is cut short without an error.
 */
#include "kit/net/buffer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace kit::net {

namespace {

// Size classes: 2 KiB, 4 KiB, ... up to kPooledMax. A few free blocks per class are kept per
// thread; the rest go back to the allocator so idle memory stays small.
constexpr size_t kClasses[] = {2048, 4096, 8192, 16384, 32768, Buffer::kPooledMax};
constexpr size_t kNumClasses = std::size(kClasses);
// Bounds what a thread keeps: 16 blocks of each class come to 2080 KiB.
constexpr size_t kKeepPerClass = 16;

int ClassOf(size_t n) {
  for (size_t i = 0; i < kNumClasses; ++i) {
    if (n <= kClasses[i]) return static_cast<int>(i);
  }
  return -1;
}

struct Pool {
  std::array<std::vector<std::byte*>, kNumClasses> free;
  ~Pool() {
    for (auto& list : free) {
      for (auto* p : list) ::operator delete(p);
    }
  }
};

Pool& ThreadPool() {
  thread_local Pool pool;
  return pool;
}

}  // namespace

Buffer Buffer::Get(size_t size, size_t headroom) {
  Buffer b;
  size_t want = std::max<size_t>(size + headroom, 1);
  int cls = ClassOf(want);
  if (cls >= 0) {
    // A request for 1500 + 100 bytes gets a whole 2048-byte block, so Cap() can exceed what was
    // asked.
    want = kClasses[cls];
    auto& list = ThreadPool().free[cls];
    if (!list.empty()) {
      b.block_ = list.back();
      list.pop_back();
    }
  }
  if (!b.block_) b.block_ = static_cast<std::byte*>(::operator new(want));
  b.cap_ = want;
  b.start_ = b.end_ = headroom;
  return b;
}

Buffer::Buffer(Buffer&& o) noexcept
    : block_(o.block_), cap_(o.cap_), start_(o.start_), end_(o.end_) {
  // Empties the source, so its destructor does not release the same block again.
  o.block_ = nullptr;
  o.cap_ = o.start_ = o.end_ = 0;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    Release();
    block_ = o.block_;
    cap_ = o.cap_;
    start_ = o.start_;
    end_ = o.end_;
    o.block_ = nullptr;
    o.cap_ = o.start_ = o.end_ = 0;
  }
  return *this;
}

void Buffer::Commit(size_t n) { end_ += std::min(n, cap_ - end_); }

void Buffer::Append(std::span<const std::byte> b) {
  size_t n = std::min(b.size(), cap_ - end_);
  if (n) std::memcpy(block_ + end_, b.data(), n);
  end_ += n;
}

// With 10 bytes of headroom, Prepend(16) returns only 10: check the size before writing a header.
std::span<std::byte> Buffer::Prepend(size_t n) {
  n = std::min(n, start_);
  start_ -= n;
  return {block_ + start_, n};
}

void Buffer::Advance(size_t n) { start_ += std::min(n, Len()); }

void Buffer::Truncate(size_t n) { end_ = start_ + std::min(n, Len()); }

void Buffer::Reset(size_t headroom) { start_ = end_ = std::min(headroom, cap_); }

void Buffer::Release() {
  if (!block_) return;
  int cls = ClassOf(cap_);
  // Only a block of exactly the class size may join the list, since Get hands it out with that
  // capacity.
  if (cls >= 0 && kClasses[cls] == cap_) {
    auto& list = ThreadPool().free[cls];
    if (list.size() < kKeepPerClass) {
      list.push_back(block_);
      block_ = nullptr;
    }
  }
  if (block_) ::operator delete(block_);
  block_ = nullptr;
  cap_ = start_ = end_ = 0;
}

}  // namespace kit::net
