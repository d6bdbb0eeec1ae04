// An in-memory connection for exact-byte tests of protocol layers: every write is recorded as
// it came, reads are served from bytes the test queues (then end of stream).
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "kit/net/conn.h"

namespace qv::testing {

class MemConn final : public kit::net::Conn {
 public:
  // Queues bytes for reads; each Feed is handed out by reads of at most `max_read` bytes.
  void Feed(std::string bytes) { input_.insert(input_.end(), bytes.begin(), bytes.end()); }
  void SetMaxRead(size_t n) { max_read_ = n; }
  // Every write, in order.
  const std::vector<std::string>& Writes() const { return writes_; }
  std::string Written() const {
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }
  void FailWrites(bool fail) { fail_writes_ = fail; }
  bool Closed() const { return closed_; }

  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    if (closed_) co_return kit::Fail(kit::ErrClosed);
    if (input_.empty()) co_return kit::Fail(kit::ErrEOF);
    const size_t n = std::min({buf.size(), input_.size(), max_read_});
    std::copy_n(input_.begin(), n, reinterpret_cast<char*>(buf.data()));
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte> buf) override {
    if (fail_writes_ || closed_) co_return kit::Fail(kit::ErrClosed);
    writes_.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return kit::Ok();
  }
  kit::Status CloseWrite() override { return kit::Ok(); }
  void Close() override { closed_ = true; }
  kit::net::Socksaddr LocalAddr() const override { return {}; }
  kit::net::Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}

 private:
  std::deque<char> input_;
  std::vector<std::string> writes_;
  size_t max_read_ = SIZE_MAX;
  bool fail_writes_ = false;
  bool closed_ = false;
};

inline std::string Unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace qv::testing
