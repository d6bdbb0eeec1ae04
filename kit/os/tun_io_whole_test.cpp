// Reading whole frames: what the kernel vouched for is handed on as it came, the rest as
// ReadBatch hands it on; frames written back with their header arrive unchanged.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kit/netstack/packet.h"
#include "kit/os/tun_io.h"

namespace kit::os {
namespace {

namespace ns = kit::netstack;

ns::FlowKey Key(bool v6) {
  auto ip = [](const char* s) { return ns::Ip::FromAddr(*net::IpAddr::Parse(s)); };
  return v6 ? ns::FlowKey{ip("fd00::2"), ip("2001:db8::1"), 40000, 80}
            : ns::FlowKey{ip("10.0.0.2"), ip("198.51.100.1"), 40000, 80};
}

std::vector<uint8_t> Tcp(bool v6, size_t payload) {
  ns::TcpSegment s;
  s.key = Key(v6);
  s.seq = 1000;
  s.ack = 5;
  s.flags = ns::kAck;
  s.window = 500;
  std::string data(payload, 0);
  for (size_t i = 0; i < payload; ++i) data[i] = char(i * 7);
  s.payload = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
  std::vector<uint8_t> out;
  ns::BuildTcp(s, out);
  return out;
}

std::vector<uint8_t> Icmp() {
  std::vector<uint8_t> out;
  auto k = Key(false);
  ns::BuildIcmp(k.src, k.dst, 8, 0, 1, {}, out);
  return out;
}

// The checksum field holds the pseudo-header sum, as the kernel leaves it with offload.
void LeaveOpen(std::vector<uint8_t>& pkt, size_t transport, size_t field, uint8_t proto) {
  auto p = ns::Parse(pkt);
  ASSERT_TRUE(p);
  uint32_t len = uint32_t(pkt.size() - transport);
  uint16_t partial = uint16_t(~ns::Fold(ns::PseudoSum(p->src, p->dst, proto, len)));
  pkt[transport + field] = uint8_t(partial >> 8);
  pkt[transport + field + 1] = uint8_t(partial);
}

// A pair of packet sockets standing in for the device.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fd), 0); }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  void Send(const VnetHeader& h, const std::vector<uint8_t>& pkt) const {
    std::vector<uint8_t> f(sizeof h);
    std::memcpy(f.data(), &h, sizeof h);
    f.insert(f.end(), pkt.begin(), pkt.end());
    ASSERT_EQ(::send(fd[1], f.data(), f.size(), 0), ssize_t(f.size()));
  }
};

struct Got {
  std::vector<uint8_t> pkt;
  bool good;
};

TEST(TunIoWholeTest, WhatTheKernelVouchedForComesAsItIs) {
  auto open_tcp = [](bool v6, size_t n) {
    auto p = Tcp(v6, n);
    LeaveOpen(p, v6 ? 40 : 20, 16, ns::kProtoTcp);
    return p;
  };
  auto gso = [](bool v6) {
    VnetHeader h{};
    h.flags = kVnetNeedsCsum;
    h.gso_type = v6 ? kVnetGsoTcp6 : kVnetGsoTcp4;
    h.gso_size = 1400;
    h.hdr_len = uint16_t((v6 ? 40 : 20) + 20);
    h.csum_start = uint16_t(v6 ? 40 : 20);
    h.csum_offset = 16;
    return h;
  };
  struct Case {
    const char* name;
    std::function<void(const Pair&)> send;
    size_t packets;     // handed on
    bool good;          // as the checksum's state
    size_t first_size;  // of the first packet handed on
  } cases[] = {
      {"a large IPv4 segment stays whole",
       [&](const Pair& p) { p.Send(gso(false), open_tcp(false, 30000)); }, 1, true, 30040},
      {"a large IPv6 segment stays whole",
       [&](const Pair& p) { p.Send(gso(true), open_tcp(true, 30000)); }, 1, true, 30060},
      {"a small segment with an open checksum",
       [&](const Pair& p) {
         VnetHeader h{};
         h.flags = kVnetNeedsCsum;
         h.csum_start = 20;
         h.csum_offset = 16;
         p.Send(h, open_tcp(false, 100));
       },
       1, true, 140},
      {"a checked packet",
       [&](const Pair& p) {
         VnetHeader h{};
         h.flags = kVnetDataValid;
         p.Send(h, Tcp(false, 10));
       },
       1, true, 50},
      {"a plain packet is still to be checked",
       [&](const Pair& p) { p.Send({}, Tcp(false, 10)); }, 1, false, 50},
      {"a large segment without an open checksum is split",
       [&](const Pair& p) {
         VnetHeader h = gso(false);
         h.flags = 0;
         p.Send(h, Tcp(false, 3000));
       },
       3, false, 1440},
      {"a large segment that is not TCP is dropped",
       [&](const Pair& p) {
         auto icmp = Icmp();
         p.Send(gso(false), icmp);
       },
       0, false, 0},
      {"an open ICMP checksum is completed",
       [&](const Pair& p) {
         auto icmp = Icmp();
         icmp[22] = icmp[23] = 0;
         VnetHeader h{};
         h.flags = kVnetNeedsCsum;
         h.csum_start = 20;
         h.csum_offset = 2;
         p.Send(h, icmp);
       },
       1, false, 28},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    c.send(pair);
    TunIo io(pair.fd[0], true);
    std::vector<Got> got;
    auto n = io.ReadWhole([&](std::span<const uint8_t> p, bool good) {
      got.push_back({{p.begin(), p.end()}, good});
    });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    ASSERT_EQ(got.size(), c.packets);
    for (const auto& g : got) {
      EXPECT_EQ(g.good, c.good);
      auto parsed = ns::Parse(g.pkt, !g.good);
      EXPECT_TRUE(parsed) << parsed.error().what();
    }
    if (!got.empty()) {
      EXPECT_EQ(got[0].pkt.size(), c.first_size);
    }
  }
}

TEST(TunIoWholeTest, FramesGoBackWithTheirHeader) {
  Pair pair;
  VnetHeader h{};
  h.flags = kVnetNeedsCsum;
  h.gso_type = kVnetGsoTcp4;
  h.gso_size = 1400;
  h.hdr_len = 40;
  h.csum_start = 20;
  h.csum_offset = 16;
  auto pkt = Tcp(false, 20000);
  pair.Send(h, pkt);
  TunIo io(pair.fd[0], true);
  std::vector<uint8_t> seen;
  VnetHeader seen_h{};
  ASSERT_TRUE(io.ReadFrames([&](VnetHeader& fh, std::span<uint8_t> p) {
    seen_h = fh;
    seen.assign(p.begin(), p.end());
    io.WriteFrame(fh, p);
  }));
  EXPECT_EQ(seen, pkt);
  EXPECT_EQ(std::memcmp(&seen_h, &h, sizeof h), 0);
  std::vector<uint8_t> back(70000);
  ssize_t r = ::recv(pair.fd[1], back.data(), back.size(), MSG_DONTWAIT);
  ASSERT_EQ(r, ssize_t(sizeof h + pkt.size()));
  EXPECT_EQ(std::memcmp(back.data(), &h, sizeof h), 0);
  EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), back.begin() + sizeof h));
}


// With TCP checksums left open, the stack's segments leave with the pseudo-header sum only and
// the kernel is asked to complete it, alone or joined; other packets leave as they are.
TEST(TunIoWholeTest, OpenTcpChecksumsAreLeftToTheKernel) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Pair pair;
    TunIo writer(pair.fd[1], true);
    writer.LeaveTcpChecksumsOpen();
    auto open_seg = [&](uint32_t seq, size_t n) {
      ns::TcpSegment s;
      s.key = Key(v6);
      s.seq = seq;
      s.ack = 5;
      s.flags = ns::kAck;
      s.window = 500;
      std::string data(n, 'q');
      s.payload = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
      s.open_checksum = true;
      std::vector<uint8_t> out;
      ns::BuildTcp(s, out);
      return out;
    };
    std::vector<uint8_t> udp;
    std::string d = "datagram";
    ns::BuildUdp(Key(v6), {reinterpret_cast<const uint8_t*>(d.data()), d.size()}, udp);
    writer.Write(open_seg(1000, 100));  // alone
    writer.Queue(open_seg(2000, 1000));  // joined with the next
    writer.Queue(open_seg(3000, 1000));
    writer.Flush();
    writer.Write(udp);
    // The reading side completes what is left open, as the kernel would.
    TunIo reader(pair.fd[0], true);
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(reader.ReadBatch(
        [&](std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); }));
    ASSERT_EQ(got.size(), 4u);
    uint32_t seqs[] = {1000, 2000, 3000};
    for (size_t i = 0; i < 3; ++i) {
      auto p = ns::Parse(got[i]);
      ASSERT_TRUE(p) << i << ": " << p.error().what();
      EXPECT_EQ(p->tcp.seq, seqs[i]);
    }
    EXPECT_EQ(got[3], udp);
    EXPECT_EQ(reader.Stats().checksummed, 1u);
    EXPECT_EQ(reader.Stats().split, 1u);
  }
}

}  // namespace
}  // namespace kit::os
