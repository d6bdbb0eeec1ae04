// Big- and little-endian integer access on byte buffers, and a buffer for secrets that is
// wiped when released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace kit {

template <class B>
concept ByteLike = sizeof(B) == 1 && std::is_trivial_v<B>;

template <class T, ByteLike B>
inline T LoadBE(const B* p, int n = sizeof(T)) {
  T v = 0;
  for (int i = 0; i < n; ++i) v = static_cast<T>((v << 8) | static_cast<uint8_t>(p[i]));
  return v;
}
template <class T, ByteLike B>
inline T LoadLE(const B* p, int n = sizeof(T)) {
  T v = 0;
  for (int i = n - 1; i >= 0; --i) v = static_cast<T>((v << 8) | static_cast<uint8_t>(p[i]));
  return v;
}
template <class T, ByteLike B>
inline void StoreBE(B* p, T v, int n = sizeof(T)) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<B>(static_cast<uint8_t>(v));
    v = static_cast<T>(static_cast<uint64_t>(v) >> 8);
  }
}
template <class T, ByteLike B>
inline void StoreLE(B* p, T v, int n = sizeof(T)) {
  for (int i = 0; i < n; ++i) {
    p[i] = static_cast<B>(static_cast<uint8_t>(v));
    v = static_cast<T>(static_cast<uint64_t>(v) >> 8);
  }
}

// clang-format off
template <ByteLike B> inline uint16_t GetU16BE(const B* p) { return LoadBE<uint16_t>(p); }
template <ByteLike B> inline uint32_t GetU24BE(const B* p) { return LoadBE<uint32_t>(p, 3); }
template <ByteLike B> inline uint32_t GetU32BE(const B* p) { return LoadBE<uint32_t>(p); }
template <ByteLike B> inline uint64_t GetU64BE(const B* p) { return LoadBE<uint64_t>(p); }
template <ByteLike B> inline uint16_t GetU16LE(const B* p) { return LoadLE<uint16_t>(p); }
template <ByteLike B> inline uint32_t GetU24LE(const B* p) { return LoadLE<uint32_t>(p, 3); }
template <ByteLike B> inline uint32_t GetU32LE(const B* p) { return LoadLE<uint32_t>(p); }
template <ByteLike B> inline uint64_t GetU64LE(const B* p) { return LoadLE<uint64_t>(p); }
template <ByteLike B> inline void PutU16BE(B* p, uint16_t v) { StoreBE(p, v); }
template <ByteLike B> inline void PutU24BE(B* p, uint32_t v) { StoreBE(p, v, 3); }
template <ByteLike B> inline void PutU32BE(B* p, uint32_t v) { StoreBE(p, v); }
template <ByteLike B> inline void PutU64BE(B* p, uint64_t v) { StoreBE(p, v); }
template <ByteLike B> inline void PutU16LE(B* p, uint16_t v) { StoreLE(p, v); }
template <ByteLike B> inline void PutU24LE(B* p, uint32_t v) { StoreLE(p, v, 3); }
template <ByteLike B> inline void PutU32LE(B* p, uint32_t v) { StoreLE(p, v); }
template <ByteLike B> inline void PutU64LE(B* p, uint64_t v) { StoreLE(p, v); }
// clang-format on

// Appends big-endian integers to a byte vector.
template <ByteLike B>
inline void AppendU16BE(std::vector<B>& out, uint16_t v) {
  size_t n = out.size();
  out.resize(n + 2);
  PutU16BE(out.data() + n, v);
}
template <ByteLike B>
inline void AppendU32BE(std::vector<B>& out, uint32_t v) {
  size_t n = out.size();
  out.resize(n + 4);
  PutU32BE(out.data() + n, v);
}

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}
inline std::string_view AsText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Reads big-endian fields from the front of a byte view, for parsers of wire formats. A read
// past the end fails the reader: ok() turns false, that read and every later one yield zero or
// an empty view, and nothing is left. Nothing is copied: views point into the input.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}
  explicit ByteReader(std::string_view in)
      : in_(reinterpret_cast<const uint8_t*>(in.data()), in.size()) {}

  bool ok() const { return ok_; }
  // Nothing left to read (also once failed).
  bool Empty() const { return at_ == in_.size(); }
  size_t Left() const { return in_.size() - at_; }
  // How much has been read: an offset into the input.
  size_t Pos() const { return at_; }
  std::span<const uint8_t> Rest() const { return in_.subspan(at_); }
  // Fails the reader, for a field that is whole but wrong.
  void Fail() {
    ok_ = false;
    at_ = in_.size();
  }

  uint8_t U8() { return static_cast<uint8_t>(N(1)); }
  uint16_t U16() { return static_cast<uint16_t>(N(2)); }
  uint32_t U24() { return static_cast<uint32_t>(N(3)); }
  uint32_t U32() { return static_cast<uint32_t>(N(4)); }
  uint64_t U64() { return N(8); }
  // An unsigned integer of `n` bytes, at most 8.
  uint64_t N(size_t n) {
    if (!Need(n)) return 0;
    const uint64_t v = LoadBE<uint64_t>(in_.data() + at_, static_cast<int>(n));
    at_ += n;
    return v;
  }
  std::span<const uint8_t> Take(size_t n) {
    if (!Need(n)) return {};
    const auto v = in_.subspan(at_, n);
    at_ += n;
    return v;
  }
  // A field after its length, an integer of `len_bytes` bytes.
  std::span<const uint8_t> Vec(size_t len_bytes) { return Take(N(len_bytes)); }

 private:
  bool Need(size_t n) {
    if (ok_ && Left() >= n) return true;
    Fail();
    return false;
  }
  std::span<const uint8_t> in_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Overwrites memory in a way the optimiser may not remove.
void SecureWipe(void* p, size_t n);

// A byte buffer for keys and other secrets: wiped on destruction, on clear and before any
// reallocation, never copied implicitly.
class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(size_t n) : data_(n) {}
  explicit SecureBuffer(std::span<const uint8_t> b) : data_(b.begin(), b.end()) {}
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  SecureBuffer(SecureBuffer&& o) noexcept : data_(std::move(o.data_)) {}
  SecureBuffer& operator=(SecureBuffer&& o) noexcept {
    if (this != &o) {
      Clear();
      data_ = std::move(o.data_);
    }
    return *this;
  }
  ~SecureBuffer() { Clear(); }

  SecureBuffer Clone() const { return SecureBuffer(std::span<const uint8_t>(data_)); }
  void Resize(size_t n);
  void Clear() {
    SecureWipe(data_.data(), data_.size());
    data_.clear();
  }
  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<uint8_t> span() { return data_; }
  std::span<const uint8_t> span() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

}  // namespace kit
