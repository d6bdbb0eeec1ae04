/*
 * Builds exact reads from partial ones by shrinking the span after each read until it is empty,
 * stopping at the first error. In BufferedReader the bytes from pos_ up to end_ are unread, and
 * the connection is asked again only once they run out.
 */
#include "kit/net/io.h"

#include <algorithm>
#include <cstring>

namespace kit::net {

Task<Status> ReadFull(Conn& conn, std::span<std::byte> buf) {
  while (!buf.empty()) {
    auto n = co_await conn.Read(buf);
    if (!n) co_return Fail(n.error());
    buf = buf.subspan(*n);
  }
  co_return Ok();
}

Task<Result<size_t>> BufferedReader::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  if (pos_ == end_) {
    // A request this large gains nothing from the buffer, so it skips the copy; buffered bytes are
    // gone by now, so order holds.
    if (buf.size() >= buf_.size()) co_return co_await conn_->Read(buf);
    auto n = co_await conn_->Read(buf_);
    if (!n) co_return Fail(n.error());
    pos_ = 0;
    end_ = *n;
  }
  const size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

bool BufferedReader::TryReadFull(std::span<std::byte> buf) {
  if (end_ - pos_ < buf.size()) return false;
  if (!buf.empty()) std::memcpy(buf.data(), buf_.data() + pos_, buf.size());
  pos_ += buf.size();
  return true;
}

Task<Status> BufferedReader::ReadFull(std::span<std::byte> buf) {
  if (TryReadFull(buf)) co_return Ok();
  // Too few bytes were buffered: Read hands those out first.
  while (!buf.empty()) {
    auto n = co_await Read(buf);
    if (!n) co_return Fail(n.error());
    buf = buf.subspan(*n);
  }
  co_return Ok();
}

Task<Status> BufferedReader::Discard(size_t n) {
  std::byte scratch[4096];
  while (n > 0) {
    auto got = co_await Read(std::span<std::byte>(scratch, std::min(n, sizeof(scratch))));
    if (!got) co_return Fail(got.error());
    n -= *got;
  }
  co_return Ok();
}

}  // namespace kit::net
