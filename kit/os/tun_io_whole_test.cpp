// Reading whole frames: what the kernel vouched for is handed on as it came, the rest as
// ReadBatch hands it on; frames written back with their header arrive unchanged.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kit/netstack/packet.h"
#include "kit/os/tun_io.h"
#include "kit/os/tun_io_fixture_test.h"

namespace kit::os {
namespace {

namespace ns = kit::netstack;

using namespace kit::os::testing;

// Builds an IPv4 echo request with no payload: a 20-byte IP header plus 8 bytes of ICMP, hence the
// 28 bytes expected below.
std::vector<uint8_t> Icmp() {
  std::vector<uint8_t> out;
  auto k = Key(false);
  ns::BuildIcmp(k.src, k.dst, 8, 0, 1, {}, out);
  return out;
}

// One packet as the callback received it. The bytes are copied so that they can be checked after
// ReadWhole has returned.
struct Got {
  std::vector<uint8_t> pkt;
  bool good;
};

TEST(TunIoWholeTest, WhatTheKernelVouchedForComesAsItIs) {
  // The offsets given here must agree with csum_start and csum_offset in the header sent along:
  // the TCP header starts at 20 or 40, and its checksum field lies 16 bytes into it.
  auto open_tcp = [](bool v6, size_t n) {
    auto p = Tcp(v6, n);
    LeaveChecksumOpen(p, v6 ? 40 : 20, 16, ns::kProtoTcp);
    return p;
  };
  auto gso = [](bool v6) {
    VnetHeader h{};
    h.flags = kVnetNeedsCsum;
    h.gso_type = v6 ? kVnetGsoTcp6 : kVnetGsoTcp4;
    h.gso_size = 1400;
    // IP header plus a 20-byte TCP header: 40 for IPv4, 60 for IPv6.
    h.hdr_len = uint16_t((v6 ? 40 : 20) + 20);
    h.csum_start = uint16_t(v6 ? 40 : 20);
    h.csum_offset = 16;
    return h;
  };
  struct Case {
    const char* name;
    std::function<void(const DevicePair&)> send;
    size_t packets;     // handed on
    bool good;          // as the checksum's state
    size_t first_size;  // of the first packet handed on
  } cases[] = {
      {"a large IPv4 segment stays whole",
       [&](const DevicePair& p) { p.Send(gso(false), open_tcp(false, 30000)); }, 1, true, 30040},
      {"a large IPv6 segment stays whole",
       [&](const DevicePair& p) { p.Send(gso(true), open_tcp(true, 30000)); }, 1, true, 30060},
      {"a small segment with an open checksum",
       [&](const DevicePair& p) {
         VnetHeader h{};
         h.flags = kVnetNeedsCsum;
         h.csum_start = 20;
         h.csum_offset = 16;
         p.Send(h, open_tcp(false, 100));
       },
       1, true, 140},
      {"a checked packet",
       [&](const DevicePair& p) {
         VnetHeader h{};
         h.flags = kVnetDataValid;
         p.Send(h, Tcp(false, 10));
       },
       1, true, 50},
      {"a plain packet is still to be checked",
       [&](const DevicePair& p) { p.Send({}, Tcp(false, 10)); }, 1, false, 50},
      {"a large segment without an open checksum is split",
       [&](const DevicePair& p) {
         // Still marked as a TCP segment to be cut at 1400, but with no checksum request. The 3000
         // payload bytes become 1400, 1400 and 200, so three packets come out, the first of 1400 +
         // 40 = 1440 bytes.
         VnetHeader h = gso(false);
         h.flags = 0;
         p.Send(h, Tcp(false, 3000));
       },
       3, false, 1440},
      {"a large segment that is not TCP is dropped",
       [&](const DevicePair& p) {
         // The header claims TCP over IPv4 while the packet carries ICMP, so nothing may reach the
         // callback.
         auto icmp = Icmp();
         p.Send(gso(false), icmp);
       },
       0, false, 0},
      {"an open ICMP checksum is completed",
       [&](const DevicePair& p) {
         auto icmp = Icmp();
         // Bytes 22 and 23 are the ICMP checksum (20 + 2). ICMP over IPv4 has no pseudo-header, so
         // an open checksum starts from zero. Once completed, the packet is handed on with good
         // false, and Parse below checks the result.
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
    DevicePair pair;
    c.send(pair);
    TunIo io(pair.fd[0], true);
    std::vector<Got> got;
    auto n = io.ReadWhole([&](std::span<const uint8_t> p, bool good) {
      got.push_back({{p.begin(), p.end()}, good});
    });
    ASSERT_TRUE(n);
    // Counts frames read, not packets handed on: it stays 1 when the frame is split into three or
    // dropped.
    EXPECT_EQ(*n, 1u);
    ASSERT_EQ(got.size(), c.packets);
    for (const auto& g : got) {
      EXPECT_EQ(g.good, c.good);
      // A vouched-for packet may still hold only the pseudo-header sum in its checksum field, so
      // verification is asked for only when good is false.
      auto parsed = ns::Parse(g.pkt, !g.good);
      EXPECT_TRUE(parsed) << parsed.error().what();
    }
    if (!got.empty()) {
      EXPECT_EQ(got[0].pkt.size(), c.first_size);
    }
  }
}

TEST(TunIoWholeTest, FramesGoBackWithTheirHeader) {
  DevicePair pair;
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
    // Both copies are taken before WriteFrame, which gets the same mutable header and bytes.
    seen_h = fh;
    seen.assign(p.begin(), p.end());
    io.WriteFrame(fh, p);
  }));
  EXPECT_EQ(seen, pkt);
  EXPECT_EQ(std::memcmp(&seen_h, &h, sizeof h), 0);
  std::vector<uint8_t> back(70000);
  // Without blocking, a frame that was never written back fails the size check below instead of
  // hanging the test.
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
    DevicePair pair;
    TunIo writer(pair.fd[1], true);
    writer.LeaveTcpChecksumsOpen();
    auto open_seg = [&](uint32_t seq, size_t n) {
      return Tcp(v6, n, {.seq = seq, .open_checksum = true});
    };
    std::vector<uint8_t> udp;
    std::string d = "datagram";
    ns::BuildUdp(Key(v6), {reinterpret_cast<const uint8_t*>(d.data()), d.size()}, udp);
    writer.Write(open_seg(1000, 100));  // alone
    // Sequence 2000 plus 1000 bytes ends exactly where the next segment starts, which lets the two
    // be joined.
    writer.Queue(open_seg(2000, 1000));  // joined with the next
    writer.Queue(open_seg(3000, 1000));
    // Sends the joined pair before the datagram is written, keeping the order checked below.
    writer.Flush();
    writer.Write(udp);
    // The reading side completes what is left open, as the kernel would.
    TunIo reader(pair.fd[0], true);
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(reader.ReadBatch(
        [&](std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); }));
    // Three frames give four packets: the lone segment, the two halves of the joined one, and the
    // datagram.
    ASSERT_EQ(got.size(), 4u);
    uint32_t seqs[] = {1000, 2000, 3000};
    for (size_t i = 0; i < 3; ++i) {
      auto p = ns::Parse(got[i]);
      ASSERT_TRUE(p) << i << ": " << p.error().what();
      EXPECT_EQ(p->tcp.seq, seqs[i]);
    }
    EXPECT_EQ(got[3], udp);
    // Only the lone segment counts here; the joined frame is counted under split, and the datagram
    // needs neither.
    EXPECT_EQ(reader.Stats().checksummed, 1u);
    EXPECT_EQ(reader.Stats().split, 1u);
  }
}

}  // namespace
}  // namespace kit::os
