// Reading helpers over a Conn: exact reads, and a small read buffer for protocols that parse
// headers and frames field by field.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "kit/net/conn.h"

namespace kit::net {

// Reads exactly buf.size() bytes (none for an empty buffer). An end of stream in the middle is
// the error kit::ErrEOF like any other.
Task<Status> ReadFull(Conn& conn, std::span<std::byte> buf);

// Buffers reads from a connection it does not own (the owner keeps both alive together).
class BufferedReader {
 public:
  explicit BufferedReader(Conn& conn, size_t capacity = 16 * 1024)
      : conn_(&conn), buf_(capacity) {}
  // Exactly buf.size() bytes.
  Task<Status> ReadFull(std::span<std::byte> buf);
  // At least one byte (buffered ones first); reads larger than the buffer go straight to the
  // connection.
  Task<Result<size_t>> Read(std::span<std::byte> buf);
  // Fills `buf` from buffered bytes alone, without waiting; false (nothing taken) when fewer are
  // buffered. Lets frame parsers skip a suspension per field.
  bool TryReadFull(std::span<std::byte> buf);
  // Skips exactly n bytes.
  Task<Status> Discard(size_t n);
  size_t Buffered() const { return end_ - pos_; }
  // The buffered bytes, without taking them.
  std::span<const std::byte> Peek() const { return {buf_.data() + pos_, end_ - pos_}; }
  // Drops the first n buffered bytes (n at most Buffered()), for a caller that used them
  // through Peek.
  void Consume(size_t n) { pos_ += std::min(n, end_ - pos_); }

 private:
  Conn* conn_;
  std::vector<std::byte> buf_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace kit::net
