// Low-level writer and reader of DNS wire data, with name compression.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/base/error.h"

namespace kit::dns::internal {

class Writer {
 public:
  explicit Writer(bool compress) : compress_(compress) {}

  std::vector<uint8_t>& buf() { return buf_; }
  size_t size() const { return buf_.size(); }

  void U8(uint8_t v) { buf_.push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void Bytes(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void Bytes(std::string_view b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void PutU16At(size_t offset, uint16_t v);

  // Writes a fully qualified name; `compressible` allows pointers to earlier names (and
  // records this name's suffixes as targets) when the writer compresses.
  Status Name(std::string_view name, bool compressible);

  // Rolling back forgets the bytes and the compression targets written after the mark.
  size_t Mark() const { return buf_.size(); }
  void Rollback(size_t mark);

 private:
  bool compress_;
  std::vector<uint8_t> buf_;
  std::unordered_map<std::string, uint16_t> targets_;       // wire suffix -> offset
  std::vector<std::pair<size_t, std::string>> target_log_;  // insertion order, for rollback
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> msg) : msg_(msg), end_(msg.size()) {}

  size_t pos() const { return pos_; }
  size_t end() const { return end_; }
  size_t remaining() const { return end_ - pos_; }
  // Reads are bounded by `end` (an rdata's end); names may point anywhere before.
  void SetEnd(size_t end) { end_ = end; }
  void Seek(size_t pos) { pos_ = pos; }

  Result<uint8_t> U8();
  Result<uint16_t> U16();
  Result<uint32_t> U32();
  Result<std::span<const uint8_t>> Bytes(size_t n);
  // A name, decompressed, in presentation form.
  Result<std::string> Name();

 private:
  std::span<const uint8_t> msg_;
  size_t pos_ = 0;
  size_t end_;
};

}  // namespace kit::dns::internal
