// Connection helpers of the local proxy services: a buffered reader that lets a service peek
// and parse a request and then hands on every byte read ahead, and an in-memory pipe.
#pragma once

#include <functional>
#include <memory>

#include "kit/net/buffer.h"
#include "kit/net/conn.h"

namespace pelorix::common::proxyservice {

using kit::net::ConnPtr;

// Reads the wrapped connection through a buffer. Bytes buffered but not consumed come first on
// Read; once the buffer is empty reads go straight to the wrapped connection.
class BufferedConn final : public kit::net::Conn {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // Reuses `conn` when it already is a BufferedConn with at least `size` bytes of buffer.
  static std::shared_ptr<BufferedConn> Wrap(ConnPtr conn, size_t size = kDefaultSize);
  BufferedConn(ConnPtr conn, size_t size);

  // What is buffered now.
  std::span<const std::byte> Buffered() const;
  // Reads once more into the buffer (growing it up to `limit` bytes); fails with
  // ErrRequestTooLarge when it is full.
  kit::net::Task<kit::Status> Fill(size_t limit);
  // Drops n buffered bytes.
  void Consume(size_t n);
  // Reads until `parse` (a parser of socks.h shape) accepts the buffered bytes, consumes them
  // and returns their count. End of stream before that is kit::ErrEOF (io.ErrUnexpectedEOF
  // when something was buffered).
  using Parser = std::function<kit::Result<size_t>(std::span<const std::byte>)>;
  // Not a coroutine itself, so callers may pass a lambda in place.
  kit::net::Task<kit::Result<size_t>> ReadMessage(Parser parse, size_t limit = kDefaultSize) {
    return ReadMessageImpl(std::move(parse), limit);
  }

  const ConnPtr& Inner() const { return inner_; }

  kit::net::Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override;
  kit::net::Task<kit::Status> Write(std::span<const std::byte> buf) override;
  kit::Status CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  kit::net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  kit::net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(kit::net::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(kit::net::TimePoint t) override { inner_->SetWriteDeadline(t); }
  const kit::net::Capabilities& Caps() const override;

 private:
  kit::net::Task<kit::Result<size_t>> ReadMessageImpl(Parser parse, size_t limit);

  ConnPtr inner_;
  kit::net::Buffer buf_;
  size_t size_;
  mutable kit::net::Capabilities caps_;
};

// Two connected in-memory streams; thread-safe. Writes wait while the reader is behind.
struct PipePair {
  ConnPtr a, b;
};
// `a_addr` is what `a` reports as its local address and `b` as its remote one, and so on.
PipePair Pipe(kit::net::Socksaddr a_addr, kit::net::Socksaddr b_addr);

// The unexpected end of a stream in the middle of a message.
extern const kit::Error& ErrUnexpectedEOF;  // "unexpected EOF"
// A message that does not fit the buffer's limit.
extern const kit::Error& ErrRequestTooLarge;  // "request too large"

}  // namespace pelorix::common::proxyservice
