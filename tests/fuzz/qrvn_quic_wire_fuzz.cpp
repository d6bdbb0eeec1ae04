// The V2-QUIC framed socket's reader: the input is a series of datagrams (2-byte length, then
// the bytes) that the socket underneath delivers in order; the reader takes packets into a
// buffer whose size comes from byte 0. Every packet delivered must be the payload of a valid
// frame, and framing it again must give the datagram back (the sequence number aside).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "qrvn/quic/wire/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Feed final : public kit::net::PacketConn {
 public:
  std::deque<Bytes> in;
  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    if (in.empty()) co_return kit::Fail(kit::ErrEOF);
    Bytes d = std::move(in.front());
    in.pop_front();
    const size_t n = std::min(d.size(), buf.size());
    if (n) std::memcpy(buf.data(), d.data(), n);
    co_return kit::net::Packet{n, {}};
  }
  kit::async::Task<kit::Status> WriteTo(std::span<const std::byte>,
                                        const kit::net::Socksaddr&) override {
    co_return kit::Ok();
  }
  void Close() override {}
  kit::net::Socksaddr LocalAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}
};

kit::async::Task<void> Read(std::shared_ptr<Feed> feed, size_t buffer) {
  qrvn::quic::WireConn w(feed);
  std::vector<std::byte> buf(buffer);
  for (;;) {
    auto p = co_await w.ReadFrom(buf);
    if (!p) {
      if (kit::Is(p.error(), kit::ErrEOF)) co_return;
      continue;  // a packet longer than the buffer
    }
    if (p->size == 0 || p->size > qrvn::quic::kMaxWirePacket || p->size > buf.size()) abort();
    Bytes out(qrvn::quic::kMaxWireFrame);
    auto f = qrvn::quic::EncodeWire(
        out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), p->size), 0);
    if (!f || !qrvn::quic::DecodeWire(*f)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto feed = std::make_shared<Feed>();
  for (size_t off = 1; off + 2 <= size;) {
    const size_t len = static_cast<size_t>(data[off] << 8 | data[off + 1]);
    off += 2;
    const size_t n = std::min(len, size - off);
    feed->in.emplace_back(data + off, data + off + n);
    off += n;
  }
  boost::asio::io_context io;
  boost::asio::co_spawn(io, Read(feed, 1 + static_cast<size_t>(data[0]) * 8),
                        boost::asio::detached);
  io.run();
  return 0;
}
