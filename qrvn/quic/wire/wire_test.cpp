// The V2-QUIC frame (golden bytes and the validation table), the framed and the connected
// packet sockets over an in-memory socket, and discovery against a UDP peer on loopback.
#include "qrvn/quic/wire/wire.h"

#include <gtest/gtest.h>

#include <deque>

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/base/bytes.h"
#include "kit/net/test_util.h"
#include "kit/net/udp.h"
#include "qrvn/internal/raknet/message.h"

namespace qrvn::quic {
namespace {

using kit::async::Task;
using kit::net::Socksaddr;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes Packet(size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

std::span<const std::byte> B(const Bytes& b) { return std::as_bytes(std::span(b)); }

TEST(WireFrame, Golden) {
  Bytes out(2048);
  auto f = EncodeWire(out, Bytes{0xC0, 0xDE}, 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(Bytes(f->begin(), f->end()),
            (Bytes{0x84, 0x01, 0x00, 0x00, 0x00, 0x00, 0x18, 0xFE, 0xC0, 0xDE}));
  // The sequence number is the counter's low 24 bits, little-endian.
  f = EncodeWire(out, Bytes{0x01}, 0x12345678);
  ASSERT_TRUE(f);
  EXPECT_EQ(Bytes(f->begin(), f->begin() + 8),
            (Bytes{0x84, 0x78, 0x56, 0x34, 0x00, 0x00, 0x10, 0xFE}));
  // A full packet: 1208 bytes, 9608 bits.
  const Bytes full = Packet(1200);
  f = EncodeWire(out, full, 2);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 1208u);
  EXPECT_EQ((*f)[5], 0x25);
  EXPECT_EQ((*f)[6], 0x88);
  EXPECT_TRUE(std::equal(full.begin(), full.end(), f->begin() + 8));
}

TEST(WireFrame, RefusedSizes) {
  Bytes out(2048), small(1207);
  EXPECT_EQ(EncodeWire(out, Bytes{}, 1).error().Message(), "invalid wire datagram size");
  EXPECT_EQ(EncodeWire(out, Packet(1201), 1).error().Message(), "invalid wire datagram size");
  EXPECT_FALSE(EncodeWire(small, Packet(1200), 1));
  EXPECT_TRUE(EncodeWire(std::span(out).first(9), Packet(1), 1));
}

TEST(WireFrame, Validation) {
  Bytes out(2048);
  auto frame = [&](size_t n) {
    auto f = EncodeWire(out, Packet(n), 5);
    return Bytes(f->begin(), f->end());
  };
  struct Case {
    const char* name;
    Bytes datagram;
    bool valid;
  };
  std::vector<Case> cases = {
      {"smallest frame", frame(1), true},
      {"largest frame", frame(1200), true},
      {"8 bytes",
       [&] {
         auto f = frame(1);
         f.resize(8);
         return f;
       }(),
       false},
      {"1209 bytes",
       [&] {
         auto f = frame(1200);
         f.push_back(0);
         f[5] = 0x25;
         f[6] = 0x90;
         return f;
       }(),
       false},
      {"reliability 0x40",
       [&] {
         auto f = frame(10);
         f[4] = 0x40;
         return f;
       }(),
       false},
      {"flags 0x80",
       [&] {
         auto f = frame(10);
         f[0] = 0x80;
         return f;
       }(),
       false},
      {"not a game packet",
       [&] {
         auto f = frame(10);
         f[7] = 0xFD;
         return f;
       }(),
       false},
      {"bit length 8 too many",
       [&] {
         auto f = frame(10);
         f[6] += 8;
         return f;
       }(),
       false},
      {"bit length 8 too few",
       [&] {
         auto f = frame(10);
         f[6] -= 8;
         return f;
       }(),
       false},
      {"sequence not checked",
       [&] {
         auto f = frame(10);
         f[1] = f[2] = f[3] = 0xEE;
         return f;
       }(),
       true},
  };
  for (const auto& c : cases) {
    auto p = DecodeWire(c.datagram);
    EXPECT_EQ(p.has_value(), c.valid) << c.name;
    if (p) {
      EXPECT_EQ(p->size(), c.datagram.size() - 8) << c.name;
    }
  }
}

// Datagrams queued to be read; what is written is kept. Reading an empty queue ends in EOF.
class MemoryPacketConn final : public kit::net::PacketConn {
 public:
  std::deque<Bytes> in;
  std::vector<std::pair<Bytes, Socksaddr>> out;
  Socksaddr from = *Socksaddr::Parse("192.0.2.7:4433");

  Task<kit::Result<kit::net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    if (in.empty()) co_return kit::Fail(kit::ErrEOF);
    Bytes d = std::move(in.front());
    in.pop_front();
    const size_t n = std::min(d.size(), buf.size());
    if (n) std::memcpy(buf.data(), d.data(), n);
    co_return kit::net::Packet{n, from};
  }
  Task<kit::Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    out.push_back({Bytes(p, p + buf.size()), to});
    co_return kit::Ok();
  }
  void Close() override {}
  Socksaddr LocalAddr() const override { return {}; }
  void SetReadDeadline(kit::net::TimePoint) override {}
  void SetWriteDeadline(kit::net::TimePoint) override {}
};

Task<void> FramedSocket() {
  auto mem = std::make_shared<MemoryPacketConn>();
  WireConn w(mem);
  const Socksaddr peer = mem->from;
  // Sends: the first frame carries 1, the next 2; a refused packet writes nothing.
  const Bytes p3 = Packet(3), p1200 = Packet(1200), p1201 = Packet(1201);
  CO_ASSERT(co_await w.WriteTo(B(p3), peer));
  CO_ASSERT(co_await w.WriteTo(B(p1200), peer));
  auto bad = co_await w.WriteTo(B(p1201), peer);
  CO_ASSERT(!bad);
  EXPECT_EQ(bad.error().Message(), "invalid wire datagram size");
  CO_ASSERT(mem->out.size() == 2);
  EXPECT_EQ(Bytes(mem->out[0].first.begin(), mem->out[0].first.begin() + 4),
            (Bytes{0x84, 0x01, 0x00, 0x00}));
  EXPECT_EQ(mem->out[1].first[1], 0x02);
  EXPECT_EQ(mem->out[1].first.size(), 1208u);
  EXPECT_EQ(mem->out[0].second, peer);

  // Receives: invalid datagrams are skipped and the next valid frame's packet delivered.
  Bytes scratch(2048);
  auto valid = [&](size_t n) {
    auto f = EncodeWire(scratch, Packet(n), 9);
    return Bytes(f->begin(), f->end());
  };
  Bytes off_by_8 = valid(20);
  off_by_8[6] += 8;
  Bytes reliable = valid(20);
  reliable[4] = 0x40;
  mem->in = {Bytes(8, 0x84), reliable, off_by_8, Bytes(3000, 0), valid(20), valid(100)};
  std::vector<std::byte> buf(1500);
  auto p = co_await w.ReadFrom(buf);
  CO_ASSERT(p);
  EXPECT_EQ(p->size, 20u);
  EXPECT_EQ(p->from, peer);
  EXPECT_EQ(std::memcmp(buf.data(), Packet(20).data(), 20), 0);
  // A packet that does not fit the caller's buffer is lost with a short-buffer error.
  std::vector<std::byte> tiny(50);
  auto short_read = co_await w.ReadFrom(tiny);
  CO_ASSERT(!short_read);
  EXPECT_EQ(short_read.error().Message(), "short buffer");
  EXPECT_TRUE(mem->in.empty());
  // A read error is returned at once.
  auto eof = co_await w.ReadFrom(buf);
  EXPECT_TRUE(!eof && kit::Is(eof.error(), kit::ErrEOF));
}

TEST(WireConn, FramesAndSkipsInvalidDatagrams) {
  kit::net::testing::Loops loops(1);
  loops.Run(0, FramedSocket());
}

Task<void> ConnectedSocket() {
  auto mem = std::make_shared<MemoryPacketConn>();
  mem->from = *Socksaddr::Parse("198.51.100.1:1");  // what the socket reports is replaced
  const Socksaddr peer = *Socksaddr::Parse("192.0.2.7:4433");
  ConnectedPacket c(mem, peer);
  const Bytes p5 = Packet(5);
  const Socksaddr elsewhere = *Socksaddr::Parse("192.0.2.7:4434");
  CO_ASSERT(co_await c.WriteTo(B(p5), peer));
  auto other = co_await c.WriteTo(B(p5), elsewhere);
  CO_ASSERT(!other);
  EXPECT_EQ(other.error().Message(), "qrvn-quic: unexpected peer");
  EXPECT_EQ(mem->out.size(), 1u);
  mem->in = {Packet(7)};
  std::vector<std::byte> buf(64);
  auto p = co_await c.ReadFrom(buf);
  CO_ASSERT(p);
  EXPECT_EQ(p->size, 7u);
  EXPECT_EQ(p->from, peer);
}

TEST(ConnectedPacket, OnlyTheDialledPeer) {
  kit::net::testing::Loops loops(1);
  loops.Run(0, ConnectedSocket());
}

enum class Answer { kPong, kBadPong, kSilent };

// A UDP server on loopback that answers pings as told.
Task<void> Serve(kit::net::PacketConnPtr server, Answer answer) {
  std::array<uint8_t, 1500> buf;
  for (;;) {
    auto r = co_await server->ReadFrom(std::as_writable_bytes(std::span(buf)));
    if (!r) co_return;
    if (r->size != 33 || buf[0] != raknet::kUnconnectedPing) continue;
    EXPECT_TRUE(std::equal(raknet::kMagic.begin(), raknet::kMagic.end(), buf.begin() + 9));
    const uint64_t time = kit::GetU64BE(buf.data() + 1);
    const Bytes text = {'M', 'C', 'P', 'E', ';'};
    auto pong = raknet::UnconnectedPong(time, 42, text);
    if (answer == Answer::kSilent) continue;
    if (answer == Answer::kBadPong) pong.push_back(0);  // length field disagrees
    // Noise first: it must be ignored.
    const Bytes noise = {0x1C, 1, 2, 3};
    (void)co_await server->WriteTo(std::as_bytes(std::span(noise)), r->from);
    (void)co_await server->WriteTo(std::as_bytes(std::span(pong)), r->from);
  }
}

struct DiscoveryCase {
  const char* name;
  Answer answer;
  std::chrono::milliseconds ctx_timeout;  // 0: none
  bool ok;
  std::chrono::milliseconds min_wait, max_wait;
};

Task<void> Discover(DiscoveryCase c) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto server = kit::net::ListenUdp(ex, Socksaddr(kit::net::IpAddr::Loopback4(), 0));
  CO_ASSERT(server);
  kit::async::Spawn(ex, Serve(*server, c.answer));
  auto conn = kit::net::DialUdp(ex, (*server)->LocalAddr());
  CO_ASSERT(conn);
  auto ctx = kit::async::Context::Background();
  if (c.ctx_timeout.count()) ctx = kit::async::WithTimeout(ctx, c.ctx_timeout);
  const auto start = std::chrono::steady_clock::now();
  auto st = co_await PrimeDiscovery(ctx, *conn);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.has_value(), c.ok) << c.name << (st ? "" : ": " + st.error().Message());
  if (!st) {
    EXPECT_TRUE(kit::Is(st.error(), kit::ErrDeadlineExceeded)) << c.name;
  }
  EXPECT_GE(took, c.min_wait) << c.name;
  EXPECT_LE(took, c.max_wait) << c.name;
  // The deadline was cleared: the socket still works.
  const Bytes hello = {1, 2, 3};
  EXPECT_TRUE(co_await (*conn)->WriteTo(std::as_bytes(std::span(hello)), {})) << c.name;
  (*server)->Close();
  (*conn)->Close();
}

TEST(PrimeDiscovery, WaitsForThePongAtMostASecond) {
  const std::vector<DiscoveryCase> cases = {
      {"pong", Answer::kPong, 0ms, true, 0ms, 500ms},
      {"silent server", Answer::kSilent, 0ms, true, 950ms, 1500ms},
      {"pong with a bad length", Answer::kBadPong, 0ms, true, 950ms, 1500ms},
      {"caller's deadline first", Answer::kSilent, 300ms, false, 250ms, 700ms},
  };
  kit::net::testing::Loops loops(1);
  for (const auto& c : cases) loops.Run(0, Discover(c));
}

}  // namespace
}  // namespace qrvn::quic
