// The checksum arithmetic and the packets a device with offloads hands over: segments larger
// than the link, whose checksum the kernel left open.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <random>
#include <string>
#include <vector>

#include "kit/netstack/packet.h"
#include "kit/netstack/stack.h"

namespace kit::netstack {
namespace {

namespace asio = boost::asio;

// The parse result is dereferenced unchecked, so `text` must be a valid address literal.
Ip MakeIp(const char* text) { return Ip::FromAddr(*net::IpAddr::Parse(text)); }

// RFC 1071 word by word: what every faster sum must agree with.
uint32_t SlowSum(std::span<const uint8_t> d, uint32_t sum) {
  // The sum is 64 bits wide because `sum` may start near the top of 32 bits: from 0xfffffff0,
  // words adding up to just 16 would already wrap a 32-bit total and lose a carry.
  uint64_t s = sum;
  size_t i = 0;
  for (; i + 1 < d.size(); i += 2) s += (uint32_t(d[i]) << 8) | d[i + 1];
  // An odd last byte counts as the high half of a word padded with zero: a lone 0xab adds 0xab00.
  if (i < d.size()) s += uint32_t(d[i]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint32_t>(s);
}

TEST(ChecksumTest, AgreesWithTheWordByWordSum) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(70000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  struct Case {
    const char* name;
    size_t offset, length;
    uint32_t start;
    uint8_t fill;  // 0: random bytes
  } cases[] = {
      {"empty", 0, 0, 0, 0},
      {"one byte", 3, 1, 0, 0},
      {"odd length", 1, 1481, 0x1234, 0},
      {"even length, odd address", 5, 1500, 0, 0},
      {"a large segment", 0, 65535, 0xfffffff0, 0},
      {"every length up to 40 from the start", 0, 40, 0, 0},
      {"all ones", 0, 4096, 0, 0xff},
      {"all zeros", 0, 4096, 0, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(data.begin() + static_cast<ptrdiff_t>(c.offset),
                             data.begin() + static_cast<ptrdiff_t>(c.offset + c.length));
    if (c.fill) std::fill(buf.begin(), buf.end(), c.fill);
    for (size_t n = 0; n <= buf.size(); n += (n < 40 ? 1 : buf.size())) {
      std::span<const uint8_t> s(buf.data(), n);
      // Only the folded values are compared, so SumWords may hold its carries differently from
      // SlowSum.
      EXPECT_EQ(Fold(SumWords(s, c.start)), Fold(SlowSum(s, c.start))) << n;
      if (n == buf.size()) break;
    }
  }
}

TEST(ChecksumTest, UnalignedStartsAgree) {
  // The 16 spare bytes keep the furthest span inside the buffer: offset 15 plus 4096 bytes ends at
  // 4111 of 4112.
  std::vector<uint8_t> data(4096 + 16);
  std::mt19937 rng(11);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t off = 0; off < 16; ++off) {
    // Lengths just below, at and above 8 and 32 bytes reach the places where a sum taken in blocks
    // of those sizes passes to its remainder.
    for (size_t len : {7u, 8u, 9u, 31u, 32u, 33u, 1400u, 4096u}) {
      std::span<const uint8_t> s(data.data() + off, len);
      EXPECT_EQ(Fold(SumWords(s)), Fold(SlowSum(s, 0))) << off << " " << len;
    }
  }
}

// A TCP segment as the kernel writes it with checksum offload: the checksum field holds the
// pseudo-header sum only.
std::vector<uint8_t> OpenSegment(const FlowKey& k, uint32_t seq, uint32_t ack, uint8_t flags,
                                 TcpOptions o, std::span<const uint8_t> payload) {
  TcpSegment s;
  s.key = k;
  s.seq = seq;
  s.ack = ack;
  s.flags = flags;
  s.window = 65535;
  s.opts = o;
  s.payload = payload;
  std::vector<uint8_t> out;
  BuildTcp(s, out);
  // The packet starts at its IP header, 40 bytes for IPv6 and 20 for IPv4 without options; TCP
  // follows directly.
  size_t transport = k.src.v6 ? 40 : 20;
  // The pseudo-header counts the TCP header and payload, not the IP header.
  uint32_t len = static_cast<uint32_t>(out.size() - transport);
  // Fold gives the complemented sum that a finished checksum needs, so the complement is undone
  // here: the field of an open segment holds the plain sum.
  uint16_t partial = static_cast<uint16_t>(~Fold(PseudoSum(k.src, k.dst, kProtoTcp, len)));
  // The checksum is at bytes 16 and 17 of the TCP header, high byte first, and replaces the one
  // BuildTcp wrote.
  out[transport + 16] = static_cast<uint8_t>(partial >> 8);
  out[transport + 17] = static_cast<uint8_t>(partial);
  return out;
}

TEST(ParseTest, AnOpenChecksumPassesOnlyWhenVouchedFor) {
  FlowKey k{MakeIp("10.0.0.2"), MakeIp("198.51.100.1"), 40000, 80};
  std::string data(3000, 'x');
  auto pkt = OpenSegment(k, 1, 1, kAck, {},
                         {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  auto checked = Parse(pkt);
  ASSERT_FALSE(checked);
  EXPECT_NE(std::string(checked.error().what()).find("bad checksum"), std::string::npos);
  auto trusted = Parse(pkt, false);
  ASSERT_TRUE(trusted) << trusted.error().what();
  EXPECT_EQ(trusted->payload.size(), data.size());
  // The IP header is still checked.
  pkt[8] ^= 1;
  // Byte 8 of an IPv4 header is the TTL; one flipped bit there no longer matches the header
  // checksum, which `false` does not waive.
  EXPECT_FALSE(Parse(pkt, false));
}

// Accepts every flow and keeps its connections, so that the test can read from them after the
// stack has handed them over.
class Collector : public Handler {
 public:
  async::Task<Verdict> Prepare(Transport, net::Socksaddr, net::Socksaddr) override {
    co_return Verdict::kAccept;
  }
  void NewConnection(net::ConnPtr c, const net::Socksaddr&, const net::Socksaddr&) override {
    conns.push_back(std::move(c));
  }
  void NewPacketFlow(net::PacketConnPtr, const net::Socksaddr&, const net::Socksaddr&) override {}
  std::vector<net::ConnPtr> conns;
};

// Segments of 64 KiB whose checksums the kernel left open arrive whole: the stack takes them
// as they are, acknowledges them, and the reader gets every byte in order.
TEST(StackOffloadTest, LargeSegmentsVouchedForAreTakenWhole) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    asio::io_context io;
    auto handler = std::make_shared<Collector>();
    std::vector<std::vector<uint8_t>> out;
    Options o;
    // All 195000 bytes arrive before anyone reads, so the buffer must hold them at once.
    o.tcp_receive_buffer = 1 << 20;
    auto stack = NewStack(io.get_executor(), o, handler,
                          [&](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
    FlowKey k = v6 ? FlowKey{MakeIp("fd00::2"), MakeIp("2001:db8::1"), 40000, 443}
                   : FlowKey{MakeIp("10.0.0.2"), MakeIp("198.51.100.1"), 40000, 443};
    TcpOptions syn_opts;
    syn_opts.mss = 1460;
    // Window scaling applies only when both SYNs carry it; without it the stack could announce at
    // most 65535 bytes, less than what is sent below.
    syn_opts.wscale = 7;
    stack->InputVerified(OpenSegment(k, 100, 0, kSyn, syn_opts, {}));
    io.poll();
    ASSERT_EQ(out.size(), 1u);
    auto synack = Parse(out[0]);
    ASSERT_TRUE(synack);
    // The stack's SYN takes one sequence number, as ours at 100 does, hence our data starts at
    // 101.
    const uint32_t server_seq = synack->tcp.seq + 1;
    stack->InputVerified(OpenSegment(k, 101, server_seq, kAck, {}, {}));
    io.poll();
    // A poll() that runs out of work stops the context, and later polls would run nothing until
    // restart().
    io.restart();
    ASSERT_EQ(handler->conns.size(), 1u);

    std::string sent;
    uint32_t seq = 101;
    for (int i = 0; i < 3; ++i) {
      // With headers this stays under the 65535 bytes an IPv4 length field can tell.
      std::string chunk(65000, static_cast<char>('a' + i));
      // A distinct first byte and filler per chunk make a swapped or shifted chunk show in the
      // final comparison.
      chunk[0] = static_cast<char>('0' + i);
      stack->InputVerified(OpenSegment(
          k, seq, server_seq, kAck, {},
          {reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()}));
      seq += static_cast<uint32_t>(chunk.size());
      sent += chunk;
    }
    io.poll();
    io.restart();
    // The last word of the stack is an acknowledgement of everything.
    auto last = Parse(out.back());
    ASSERT_TRUE(last);
    // Three chunks from 101 on end at 195101.
    EXPECT_EQ(last->tcp.ack, seq);

    std::string got;
    asio::co_spawn(
        io,
        [&]() -> async::Task<void> {
          std::vector<std::byte> buf(100000);
          // No FIN is sent, so the reader stops by count; one more Read would wait for data that
          // never comes.
          while (got.size() < sent.size()) {
            auto n = co_await handler->conns[0]->Read(buf);
            if (!n) co_return;
            got.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(got.size(), sent.size());
    // Compared as a bool, so that a failure does not print both long strings.
    EXPECT_TRUE(got == sent);
    stack->Close();
    io.poll();
  }
}

}  // namespace
}  // namespace kit::netstack
