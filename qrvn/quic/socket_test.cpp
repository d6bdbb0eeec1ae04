// The session socket against a UDP peer on loopback: the discovery ping first (unless
// skipped), then QUIC packets in frames both ways.
#include "qrvn/quic/socket.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kit/async/runtime.h"
#include "kit/base/bytes.h"
#include "kit/net/test_util.h"
#include "kit/net/udp.h"
#include "qrvn/internal/raknet/message.h"

namespace qrvn::quic {
namespace {

using kit::async::Task;
using Bytes = std::vector<uint8_t>;

const Bytes kPacket = {0xC3, 0, 0, 0, 1, 2, 3};
const Bytes kReply = {0x40, 9, 9};

Task<void> Session(bool skip_discovery) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto server = kit::net::ListenUdp(ex, kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), 0));
  CO_ASSERT(server);
  v2::Config cfg;
  cfg.server = (*server)->LocalAddr().ToString();
  cfg.skip_discovery = skip_discovery;
  auto ctx = kit::async::Context::Background();
  // The server answers the ping (when one comes) from its own task.
  auto answer = [](kit::net::PacketConnPtr s) -> Task<void> {
    std::array<uint8_t, 2048> buf;
    auto r = co_await s->ReadFrom(std::as_writable_bytes(std::span(buf)));
    if (!r || r->size != 33 || buf[0] != raknet::kUnconnectedPing) co_return;
    const Bytes empty;
    auto pong = raknet::UnconnectedPong(kit::GetU64BE(buf.data() + 1), 1, empty);
    (void)co_await s->WriteTo(std::as_bytes(std::span(pong)), r->from);
  };
  if (!skip_discovery) kit::async::Spawn(ex, answer(*server));
  auto sock = co_await DialFramed(ctx, cfg);
  CO_ASSERT(sock);
  EXPECT_EQ(sock->peer.ToString(), cfg.server);
  CO_ASSERT(co_await sock->wire->WriteTo(std::as_bytes(std::span(kPacket)), sock->peer));
  // The first datagram the server reads now is the frame (the ping, if any, was taken).
  std::array<uint8_t, 2048> buf;
  auto r = co_await (*server)->ReadFrom(std::as_writable_bytes(std::span(buf)));
  CO_ASSERT(r);
  auto packet = DecodeWire(std::span<const uint8_t>(buf).first(r->size));
  CO_ASSERT(packet);
  EXPECT_EQ(Bytes(packet->begin(), packet->end()), kPacket);
  EXPECT_EQ(buf[1], 1);  // the first frame
  Bytes frame(64);
  auto f = EncodeWire(frame, kReply, 77);
  CO_ASSERT(f);
  CO_ASSERT(co_await (*server)->WriteTo(std::as_bytes(*f), r->from));
  std::vector<std::byte> in(1500);
  auto got = co_await sock->wire->ReadFrom(in);
  CO_ASSERT(got);
  EXPECT_EQ(got->size, kReply.size());
  EXPECT_EQ(got->from, sock->peer);
  sock->wire->Close();
  (*server)->Close();
}

TEST(DialFramed, WithDiscovery) {
  kit::net::testing::Loops loops(1);
  loops.Run(0, Session(false));
}

TEST(DialFramed, WithoutDiscovery) {
  kit::net::testing::Loops loops(1);
  loops.Run(0, Session(true));
}

TEST(DialFramed, BadServerAddress) {
  v2::Config cfg;
  cfg.server = "no port";
  kit::net::testing::Loops loops(1);
  loops.Run(0, [](v2::Config c) -> Task<void> {
    auto s = co_await DialFramed(kit::async::Context::Background(), c);
    EXPECT_FALSE(s);
  }(std::move(cfg)));
}

}  // namespace
}  // namespace qrvn::quic
