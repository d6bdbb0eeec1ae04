// Fuzz target for the TLS engine's record and handshake readers: the input is what the server
// sends. Nothing may crash or hang; the handshake simply fails.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kit/tls/client.h"

namespace {

// Reads come from the input, in pieces of varying size; writes vanish.
class FeedConn final : public kit::net::Conn {
 public:
  FeedConn(const uint8_t* data, size_t size) : data_(data, data + size) {}
  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override {
    if (closed_ || pos_ >= data_.size()) co_return kit::Fail(kit::ErrEOF);
    // The size depends on the position, so records and their headers get split at varied but
    // repeatable places: with enough buffer and input, reads from position 0 return 1, 8, 64 and
    // then 212 bytes. The leading 1 keeps a read into a non-empty buffer from returning nothing.
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{1} + (pos_ * 7) % 300});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte>) override {
    if (closed_) co_return kit::Fail(kit::ErrClosed);
    co_return kit::Ok();
  }
  // Setting the flag is enough, since no Read or Write ever suspends and there is no waiter to
  // wake. The deadlines below are ignored for the same reason.
  void Close() override { closed_ = true; }
  kit::net::Socksaddr LocalAddr() const override { return {}; }
  kit::net::Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// Both pointers are taken by value so that the coroutine frame shares ownership across its
// suspensions.
kit::async::Task<void> Run(std::shared_ptr<FeedConn> conn,
                           std::shared_ptr<kit::tls::ClientConfig> config) {
  auto r = co_await kit::tls::Handshake(nullptr, conn, config);
  if (r) {
    std::array<std::byte, 512> buf;
    while (co_await (*r)->Read(buf)) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  auto config = std::make_shared<kit::tls::ClientConfig>();
  config->server_name = "fuzz.test";
  config->insecure = true;
  // The parity of the length picks the client's fingerprint, so one extra byte switches it: 101
  // bytes run as kAndroid11, 100 as kSafari16.
  config->fingerprint =
      size % 2 ? kit::tls::Fingerprint::kAndroid11 : kit::tls::Fingerprint::kSafari16;
  auto conn = std::make_shared<FeedConn>(data, size);
  boost::asio::co_spawn(io, Run(conn, config), boost::asio::detached);
  io.run();
  return 0;
}
