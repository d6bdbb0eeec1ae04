// A pooled byte buffer with free room in front, so that a protocol layer can prepend its header
// without copying the payload.
#pragma once

#include <cstddef>
#include <span>

namespace kit::net {

class Buffer {
 public:
  // Buffers of this size or smaller come from a per-thread pool.
  static constexpr size_t kPooledMax = 64 * 1024 + 4096;

  Buffer() = default;
  // A buffer with at least `headroom + size` bytes of room; the data window starts empty at
  // offset `headroom`.
  static Buffer Get(size_t size, size_t headroom = 0);
  ~Buffer() { Release(); }
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  explicit operator bool() const { return block_ != nullptr; }

  std::byte* Data() { return block_ + start_; }
  const std::byte* Data() const { return block_ + start_; }
  size_t Len() const { return end_ - start_; }
  bool Empty() const { return end_ == start_; }
  std::span<std::byte> Bytes() { return {Data(), Len()}; }
  std::span<const std::byte> Bytes() const { return {Data(), Len()}; }
  size_t Cap() const { return cap_; }
  size_t Headroom() const { return start_; }
  // The free room after the data, e.g. to read into; Commit(n) then adds n bytes of it.
  std::span<std::byte> FreeSpace() { return {block_ + end_, cap_ - end_}; }
  void Commit(size_t n);
  // Appends bytes at the back (at most the free room).
  void Append(std::span<const std::byte> b);
  // Grows the data window forward into the headroom by n bytes and returns them.
  std::span<std::byte> Prepend(size_t n);
  // Drops n bytes from the front / keeps the first n bytes.
  void Advance(size_t n);
  void Truncate(size_t n);
  // Empties the data window, leaving `headroom` bytes in front.
  void Reset(size_t headroom = 0);
  // Returns the memory to the pool.
  void Release();

 private:
  std::byte* block_ = nullptr;
  size_t cap_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace kit::net
