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

// Batches through real sockets on loopback: the framed socket over the connected one over a
// dialled UDP socket, against a plain UDP peer that reads and sends datagrams one by one.
struct BatchCase {
  const char* name;
  size_t packets;  // how many, each `segment` bytes but the last
  size_t segment;
  size_t last;
};

Task<void> BatchesOnLoopback(BatchCase c) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Room for every datagram of a case, which are read only after all were sent.
  kit::net::SocketOptions o;
  o.receive_buffer = 1 << 20;
  auto peer = kit::net::ListenUdp(ex, Socksaddr(kit::net::IpAddr::Loopback4(), 0), o);
  CO_ASSERT(peer);
  const Socksaddr peer_addr = (*peer)->LocalAddr();
  auto dialled = kit::net::DialUdp(ex, peer_addr, o);
  CO_ASSERT(dialled);
  auto connected = std::make_shared<ConnectedPacket>(*dialled, peer_addr);
  WireConn w(connected);
  CO_ASSERT(w.Caps().batch != nullptr);
  CO_ASSERT(connected->Caps().batch != nullptr);

  // One single write first: the batch goes on numbering after it.
  const Bytes first = Packet(10);
  CO_ASSERT(co_await w.WriteTo(B(first), peer_addr));
  Bytes data;
  std::vector<Bytes> packets;
  for (size_t i = 0; i < c.packets; ++i) {
    Bytes p = Packet(i + 1 == c.packets ? c.last : c.segment);
    p[0] = static_cast<uint8_t>(i);  // tells the packets apart
    data.insert(data.end(), p.begin(), p.end());
    packets.push_back(std::move(p));
  }
  auto st = co_await w.WriteBatch(B(data), c.packets == 1 ? 0 : c.segment, peer_addr);
  CO_ASSERT(st);
  // Every frame is the one a single write would have made, numbered on from 2.
  Bytes got(2048), scratch(2048);
  auto frame = [&](const Bytes& packet, size_t seq) {
    auto f = EncodeWire(scratch, packet, static_cast<uint32_t>(seq));
    return f ? Bytes(f->begin(), f->end()) : Bytes{};
  };
  auto read = [&]() -> Task<Bytes> {
    auto r = co_await (*peer)->ReadFrom(std::as_writable_bytes(std::span(got)));
    if (!r) co_return Bytes{};
    co_return Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(r->size));
  };
  EXPECT_EQ(co_await read(), frame(first, 1)) << c.name;
  for (size_t i = 0; i < c.packets; ++i) {
    EXPECT_EQ(co_await read(), frame(packets[i], i + 2)) << c.name << " packet " << i;
  }
  EXPECT_EQ(w.Sequence(), c.packets + 1) << c.name;

  // The way back: invalid datagrams among valid frames are dropped, the rest handed over in
  // order, each at the front of its slot, from the peer.
  const auto from = (*dialled)->LocalAddr();
  Bytes noise = {0x84, 1, 0, 0, 0, 0, 0x10, 0xFD, 7};  // not a game packet
  for (size_t i = 0; i < c.packets; ++i) {
    if (i % 3 == 1) {
      CO_ASSERT(co_await (*peer)->WriteTo(B(noise), from));
    }
    const Bytes f = frame(packets[i], i + 1);
    CO_ASSERT(co_await (*peer)->WriteTo(B(f), from));
  }
  CO_ASSERT(co_await (*peer)->WriteTo(B(noise), from));
  constexpr size_t kSlot = 2048;
  std::vector<std::byte> buf(kSlot * 16);
  std::array<kit::net::Packet, 16> out;
  size_t received = 0;
  w.SetReadDeadline(kit::net::Clock::now() + 5s);
  while (received < c.packets) {
    auto n = co_await w.ReadBatch(buf, kSlot, out);
    CO_ASSERT(n);
    CO_ASSERT(*n >= 1);
    for (size_t i = 0; i < *n; ++i, ++received) {
      CO_ASSERT(received < c.packets);
      EXPECT_EQ(out[i].from, peer_addr) << c.name;
      const auto* p = reinterpret_cast<const uint8_t*>(buf.data() + i * kSlot);
      EXPECT_EQ(Bytes(p, p + out[i].size), packets[received]) << c.name << " packet " << received;
    }
  }
  // Only noise is left: the read waits for a valid frame until the deadline.
  w.SetReadDeadline(kit::net::Clock::now() + 100ms);
  auto none = co_await w.ReadBatch(buf, kSlot, out);
  EXPECT_TRUE(!none && kit::Is(none.error(), kit::ErrTimeout)) << c.name;
  (*peer)->Close();
  w.Close();
}

TEST(WireConn, BatchesAreTheFramesOfSingleWrites) {
  const std::vector<BatchCase> cases = {
      {"one packet", 1, 1200, 700},
      {"full packets and a short last", 40, 1200, 33},
      // More than one pooled buffer of frames: the batch is sent in parts.
      {"several buffers", 130, 1200, 1200},
      {"small segments", 20, 50, 1},
  };
  kit::net::testing::Loops loops(1);
  for (const auto& c : cases) loops.Run(0, BatchesOnLoopback(c));
}

Task<void> RefusedBatches() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto peer = kit::net::ListenUdp(ex, Socksaddr(kit::net::IpAddr::Loopback4(), 0));
  CO_ASSERT(peer);
  const Socksaddr peer_addr = (*peer)->LocalAddr();
  auto dialled = kit::net::DialUdp(ex, peer_addr);
  CO_ASSERT(dialled);
  auto connected = std::make_shared<ConnectedPacket>(*dialled, peer_addr);
  WireConn w(connected);
  // Packets over 1200 bytes send nothing and number nothing: the first frame the peer sees
  // after them is number 1.
  const Bytes big(1201 * 3, 1), fine(1200 * 3, 1);
  auto over = co_await w.WriteBatch(B(big), 1201, peer_addr);
  EXPECT_TRUE(!over && kit::Is(over.error(), ErrInvalidWireSize));
  const Bytes one = Packet(5);
  CO_ASSERT(co_await w.WriteTo(B(one), peer_addr));
  Bytes got(2048);
  auto r = co_await (*peer)->ReadFrom(std::as_writable_bytes(std::span(got)));
  CO_ASSERT(r);
  EXPECT_EQ(r->size, 13u);
  EXPECT_EQ(got[1], 0x01);
  // A batch to another peer, and an empty packet, are refused.
  auto elsewhere = co_await w.WriteBatch(
      B(fine), 1200, Socksaddr(peer_addr.Addr(), static_cast<uint16_t>(peer_addr.Port() + 1)));
  EXPECT_TRUE(!elsewhere && kit::Is(elsewhere.error(), ErrUnexpectedPeer));
  auto empty = co_await w.WriteBatch({}, 0, peer_addr);
  EXPECT_TRUE(!empty && kit::Is(empty.error(), ErrInvalidWireSize));
  // Nothing of them arrived: the next datagram is the next frame.
  CO_ASSERT(co_await w.WriteTo(B(one), peer_addr));
  (*peer)->SetReadDeadline(kit::net::Clock::now() + 5s);
  r = co_await (*peer)->ReadFrom(std::as_writable_bytes(std::span(got)));
  CO_ASSERT(r);
  EXPECT_EQ(r->size, 13u);
  (*peer)->Close();
  w.Close();
}

TEST(WireConn, RefusedBatchesSendNothing) {
  kit::net::testing::Loops loops(1);
  loops.Run(0, RefusedBatches());
}

// A connection that takes no batches gives none to the layers above.
TEST(WireConn, NoBatchesOverAConnectionWithout) {
  auto mem = std::make_shared<MemoryPacketConn>();
  WireConn w(std::make_shared<ConnectedPacket>(mem, mem->from));
  EXPECT_EQ(w.Caps().batch, nullptr);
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

// The bounds tell the outcomes apart (a pong or the caller's deadline ends the wait before its
// second; silence ends it after the second, not never), with room for a loaded machine.
TEST(PrimeDiscovery, WaitsForThePongAtMostASecond) {
  const std::vector<DiscoveryCase> cases = {
      {"pong", Answer::kPong, 0ms, true, 0ms, 900ms},
      {"silent server", Answer::kSilent, 0ms, true, 950ms, 5000ms},
      {"pong with a bad length", Answer::kBadPong, 0ms, true, 950ms, 5000ms},
      {"caller's deadline first", Answer::kSilent, 300ms, false, 250ms, 900ms},
  };
  kit::net::testing::Loops loops(1);
  for (const auto& c : cases) loops.Run(0, Discover(c));
}

}  // namespace
}  // namespace qrvn::quic
