// The QRVN-V2 message layer over a RakNet connection: the input is a series of messages
// (2-byte length, then the bytes) delivered in order as reliable ordered frames, while a reader
// takes what arrives in pieces of 1 to 64 bytes. Whether a grant is allowed comes from byte 0.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/async/runtime.h"
#include "qrvn/internal/raknet/conn.h"
#include "qrvn/v2/message_conn.h"

namespace {

namespace rk = qrvn::raknet;

// A socket that drops what is written to it.
class Sink final : public kit::net::PacketConn {
 public:
  kit::async::Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte>) override {
    co_return kit::Fail(kit::ErrClosed);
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

kit::async::Task<void> ReadAll(std::shared_ptr<qrvn::v2::MessageConn> mc, size_t piece) {
  std::vector<std::byte> buf(piece);
  while (co_await mc->Read(buf)) {
  }
}

kit::async::Task<void> Feed(const uint8_t* data, size_t size) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto rc = rk::Conn::New(ex, std::make_shared<Sink>(), {}, 1492, nullptr);
  auto mc = qrvn::v2::MessageConn::Adapt(rc);
  mc->SetUpgradeAllowed(data[0] & 1);
  kit::async::Spawn(ex, ReadAll(mc, 1 + data[0] % 64));
  uint32_t seq = 0, dseq = 0;
  size_t off = 1;
  while (off + 2 <= size) {
    const size_t len = static_cast<size_t>(data[off] << 8 | data[off + 1]);
    off += 2;
    const size_t n = std::min(len, size - off);
    rk::Frame f;
    f.order_index = seq;
    f.content.assign(data + off, data + off + n);
    off += n;
    if (f.content.empty()) continue;
    // Large messages go as fragments, as the peer's connection would send them.
    const size_t piece = 1400;
    const size_t count = (f.content.size() + piece - 1) / piece;
    for (size_t i = 0; i < count; ++i) {
      rk::Frame part;
      part.order_index = seq;
      part.message_index = 0;
      const size_t from = i * piece;
      part.content.assign(f.content.begin() + static_cast<std::ptrdiff_t>(from),
                          f.content.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min(from + piece, f.content.size())));
      if (count > 1) {
        part.split = true;
        part.split_count = static_cast<uint32_t>(count);
        part.split_index = static_cast<uint32_t>(i);
        part.split_id = static_cast<uint16_t>(seq);
      }
      rk::Bytes d{rk::kFlagData, static_cast<uint8_t>(dseq), static_cast<uint8_t>(dseq >> 8),
                  static_cast<uint8_t>(dseq >> 16)};
      ++dseq;
      part.Write(d);
      (void)rc->Receive(d);
    }
    ++seq;
    co_await boost::asio::post(ex, boost::asio::use_awaitable_t<kit::async::Executor>());
  }
  mc->Close();
  rc->CloseNow();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, Feed(data, size), boost::asio::detached);
  io.run();
  return 0;
}
