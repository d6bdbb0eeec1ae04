// The V2-QUIC forwarder's VLESS reading: byte 0 chooses reliable DNS and the piece size the
// sidecar's connection delivers; the rest is what the sidecar sends. The request is read and
// its road chosen, then records are read while they parse. What comes out must respect the
// layouts' bounds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>

#include "qrvn/quic/udp/vless.h"

namespace {

using qrvn::quic::Bytes;

class Source final : public kit::net::Conn {
 public:
  Source(Bytes b, size_t piece) : data_(std::move(b)), piece_(piece) {}
  kit::async::Task<kit::Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    if (pos_ == data_.size()) co_return kit::Fail(kit::ErrEOF);
    const size_t n = std::min({buf.size(), data_.size() - pos_, piece_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  kit::async::Task<kit::Status> Write(std::span<const std::byte>) override { co_return kit::Ok(); }
  void Close() override {}
  kit::net::Socksaddr LocalAddr() const override { return {}; }
  kit::net::Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}

 private:
  Bytes data_;
  size_t pos_ = 0, piece_;
};

kit::async::Task<void> Run(Bytes in, bool reliable_dns, size_t piece) {
  const size_t total = in.size();
  Source src(std::move(in), piece);
  kit::net::BufferedReader r(src, 4096);
  auto req = co_await qrvn::quic::ReadLocalRequest(r, reliable_dns);
  if (!req) co_return;
  if (req->request.header.size() > 18 + 256 + 3 + 256 || req->prefix.size() > total) abort();
  if (req->road != qrvn::quic::LocalRequest::Road::kUdpFlow) co_return;
  const uint8_t command = req->request.command;
  for (;;) {
    auto rec = co_await qrvn::quic::ReadVlessRecord(r, command);
    if (!rec) co_return;
    if (rec->size() > 8192 + 2) abort();
    auto parsed = qrvn::quic::ParseVlessRecord(*rec, command);
    if (!parsed || *parsed != rec->size()) abort();
    (void)qrvn::quic::ValidUdpRecord(*rec, command);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, Run(Bytes(data + 1, data + size), data[0] & 1, 1 + (data[0] >> 1)),
                        boost::asio::detached);
  io.run();
  return 0;
}
