// The bytes of a TCP connection's buffer: appended at the back, consumed from the front and read
// anywhere as at most two spans (the second after the wrap), so that a segment's payload is
// copied once, straight into its packet. Its memory is given back whenever it empties, so that
// an idle connection holds none; when data comes again it starts at the size it last reached,
// so that a busy connection, whose buffer fills and drains over and over, does not copy its
// bytes again at every doubling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace kit::netstack {

class ByteRing {
 public:
  // The smallest buffer.
  static constexpr size_t kMin = 2048;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t Capacity() const { return cap_; }

  void Append(std::span<const uint8_t> data) {
    if (data.empty()) return;
    if (size_ + data.size() > cap_) Grow(size_ + data.size());
    size_t tail = (head_ + size_) & (cap_ - 1);
    size_t first = std::min(data.size(), cap_ - tail);
    std::memcpy(buf_.get() + tail, data.data(), first);
    std::memcpy(buf_.get(), data.data() + first, data.size() - first);
    size_ += data.size();
  }

  // Drops the first `n` bytes (at most all of them).
  void Consume(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) & (cap_ - 1);
    if (size_ == 0 && cap_ > 0) {
      peak_ = cap_;
      buf_.reset();
      cap_ = 0;
    }
  }

  // The `n` bytes from offset `off` (off + n <= size()): the part before the wrap and the part
  // after it, which is often empty.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> Read(size_t off, size_t n) const {
    if (n == 0) return {};
    size_t at = (head_ + off) & (cap_ - 1);
    size_t first = std::min(n, cap_ - at);
    return {{buf_.get() + at, first}, {buf_.get(), n - first}};
  }

  // Copies the `n` bytes from offset `off` to `out`.
  void CopyOut(size_t off, size_t n, uint8_t* out) const {
    auto [a, b] = Read(off, n);
    if (!a.empty()) std::memcpy(out, a.data(), a.size());
    if (!b.empty()) std::memcpy(out + a.size(), b.data(), b.size());
  }

 private:
  void Grow(size_t need) {
    size_t cap = cap_ ? cap_ : std::max(kMin, peak_);
    while (cap < need) cap *= 2;
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(cap);
    CopyOut(0, size_, buf.get());
    buf_ = std::move(buf);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;   // a power of two, or 0
  size_t peak_ = 0;  // the capacity when it last emptied
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace kit::netstack
