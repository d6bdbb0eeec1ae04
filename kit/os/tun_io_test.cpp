/*
 * Checks splitting, checksum completion, dropping and joining in TunIo without a real device. Two
 * tests pass hand-built frames straight to Deliver on an object with descriptor -1, since Deliver
 * does no I/O. The third writes queued segments through a socket pair and feeds the received
 * frames to a second TunIo, so that joining and splitting are checked against each other.
 */
#include "kit/os/tun_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/netstack/packet.h"
#include "kit/os/tun_io_fixture_test.h"

namespace kit::os {
namespace {

namespace ns = kit::netstack;

using namespace kit::os::testing;

struct Out {
  std::vector<std::vector<uint8_t>> packets;
  // The sink copies the bytes, because Split reuses its buffer for the next segment. The Out
  // object has to outlive the returned function, which holds its address.
  TunIo::Sink Sink() {
    return [this](std::span<const uint8_t> p) { packets.emplace_back(p.begin(), p.end()); };
  }
};

TEST(TunIoTest, LargeSegmentsAreSplitIntoValidSegments) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto big = Tcp(v6, 3500, {.flags = ns::kAck | ns::kPsh | ns::kFin});
    size_t transport = v6 ? 40 : 20;
    // Split computes fresh checksums for its pieces, so this partial sum must not survive into the
    // output.
    LeaveChecksumOpen(big, transport, 16, ns::kProtoTcp);
    VnetHeader h{};
    h.flags = kVnetNeedsCsum;
    h.gso_type = v6 ? kVnetGsoTcp6 : kVnetGsoTcp4;
    h.gso_size = 1400;
    h.hdr_len = uint16_t(transport + 20);
    h.csum_start = uint16_t(transport);
    h.csum_offset = 16;
    auto frame = Frame(h, big);
    TunIo io(-1, true);
    Out out;
    io.Deliver(frame, out.Sink());
    ASSERT_EQ(out.packets.size(), 3u);
    std::string joined;
    size_t sizes[] = {1400, 1400, 700};
    for (size_t i = 0; i < 3; ++i) {
      auto p = ns::Parse(out.packets[i]);
      ASSERT_TRUE(p) << p.error().what();
      EXPECT_EQ(p->payload.size(), sizes[i]);
      // The expected numbers are 1000, 2400 and 3800. PSH and FIN were set on the large segment
      // and must reappear on the last piece alone.
      EXPECT_EQ(p->tcp.seq, 1000u + 1400 * i);
      uint8_t want = i == 2 ? (ns::kAck | ns::kPsh | ns::kFin) : ns::kAck;
      EXPECT_EQ(p->tcp.flags, want);
      joined.append(p->payload.begin(), p->payload.end());
    }
    // A second build with a finished checksum is parsed for the expected payload, as `big` carries
    // a partial one.
    auto plain = Tcp(v6, 3500);
    auto whole = ns::Parse(plain);
    ASSERT_TRUE(whole);
    EXPECT_EQ(joined, std::string(whole->payload.begin(), whole->payload.end()));
    EXPECT_EQ(io.Stats().split, 1u);
  }
}

TEST(TunIoTest, FramesAreHandedOnOrDropped) {
  struct Case {
    const char* name;
    bool vnet;
    std::function<std::vector<uint8_t>()> frame;
    size_t packets;  // handed on, each parsing cleanly
  } cases[] = {
      {"without a header the packet is as read", false, [] { return Tcp(false, 10); }, 1},
      {"no offload", true, [] { return Frame({}, Tcp(false, 10)); }, 1},
      {"open TCP checksum",
       true,
       [] {
         // An odd payload makes the summed range 20 + 99 = 119 bytes, so the last byte has no
         // partner in its 16-bit word.
         auto p = Tcp(true, 99);
         LeaveChecksumOpen(p, 40, 16, ns::kProtoTcp);
         VnetHeader h{};
         h.flags = kVnetNeedsCsum;
         h.csum_start = 40;
         h.csum_offset = 16;
         return Frame(h, p);
       },
       1},
      {"open UDP checksum",
       true,
       [] {
         std::vector<uint8_t> p;
         std::string d = "datagram";
         ns::BuildUdp(Key(false), {reinterpret_cast<const uint8_t*>(d.data()), d.size()}, p);
         // Here the field lies at 20 + 6 = 26, and the offset 6 also selects the UDP rule for a
         // zero sum.
         LeaveChecksumOpen(p, 20, 6, ns::kProtoUdp);
         VnetHeader h{};
         h.flags = kVnetNeedsCsum;
         h.csum_start = 20;
         h.csum_offset = 6;
         return Frame(h, p);
       },
       1},
      {"checksum place beyond the packet",
       true,
       [] {
         VnetHeader h{};
         h.flags = kVnetNeedsCsum;
         // The packet has 20 + 20 + 10 = 50 bytes, so a start of 2000 fails the range check before
         // anything is summed.
         h.csum_start = 2000;
         return Frame(h, Tcp(false, 10));
       },
       0},
      {"UDP segmentation was never offered",
       true,
       [] {
         VnetHeader h{};
         h.gso_type = kVnetGsoUdp;
         h.gso_size = 100;
         return Frame(h, Tcp(false, 1000));
       },
       0},
      {"IPv6 segment marked as IPv4",
       true,
       [] {
         VnetHeader h{};
         h.gso_type = kVnetGsoTcp4;
         h.gso_size = 100;
         return Frame(h, Tcp(true, 1000));
       },
       0},
      {"segment size zero",
       true,
       [] {
         VnetHeader h{};
         h.gso_type = kVnetGsoTcp4;
         return Frame(h, Tcp(false, 1000));
       },
       0},
      {"header only", true, [] { return Frame({}, {}); }, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunIo io(-1, c.vnet);
    Out out;
    auto frame = c.frame();
    io.Deliver(frame, out.Sink());
    ASSERT_EQ(out.packets.size(), c.packets);
    for (auto& p : out.packets) {
      auto parsed = ns::Parse(p);
      EXPECT_TRUE(parsed) << parsed.error().what();
    }
  }
}

// Segments of one stream that follow each other leave as one large segment, which the reading
// side splits back into the same segments; anything else leaves as it is.
TEST(TunIoTest, QueuedSegmentsAreWrittenTogether) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    DevicePair pair;
    TunIo writer(pair.fd[0], true);
    auto seg = [&](uint32_t seq, size_t n, uint8_t flags, uint16_t sport = 40000) {
      return Tcp(v6, n, {.seq = seq, .flags = flags, .sport = sport});
    };
    // Expected frames: the first four segments together, 4500 alone, 9000 with 10000, then 12000
    // and 13000 alone. 12000 cannot join because 11000 was due next.
    std::vector<std::vector<uint8_t>> sent = {
        seg(1000, 1000, ns::kAck), seg(2000, 1000, ns::kAck), seg(3000, 1000, ns::kAck),
        seg(4000, 500, ns::kAck | ns::kPsh),  // ends the run
        seg(4500, 1000, ns::kAck),            // alone: the next is another stream
        seg(9000, 1000, ns::kAck, 40001), seg(10000, 1000, ns::kAck, 40001),
        seg(12000, 1000, ns::kAck, 40001),  // a gap
        seg(13000, 0, ns::kAck, 40001),     // no data
    };
    // True comes for the first packet alone: nine packets stay far below the queue limits, so no
    // flush happens in between.
    EXPECT_TRUE(writer.Queue(sent[0]));
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_FALSE(writer.Queue(sent[i]));
    writer.Flush();
    // Four segments from the first run and two from the second; packets written singly do not
    // count.
    EXPECT_EQ(writer.Stats().coalesced, 6u);
    TunIo reader(-1, true);
    Out out;
    // Larger than the biggest frame, 10 + 65535 bytes, as a message socket cuts off what does not
    // fit.
    std::vector<uint8_t> buf(70000);
    size_t frames = 0;
    for (;;) {
      // Once the frames are used up, recv fails instead of waiting, which ends the loop.
      ssize_t r = ::recv(pair.fd[1], buf.data(), buf.size(), MSG_DONTWAIT);
      if (r <= 0) break;
      ++frames;
      reader.Deliver({buf.data(), size_t(r)}, out.Sink());
    }
    EXPECT_EQ(frames, 5u);
    ASSERT_EQ(out.packets.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      auto a = ns::Parse(out.packets[i]);
      auto b = ns::Parse(sent[i]);
      ASSERT_TRUE(a && b) << i;
      EXPECT_EQ(a->tcp.seq, b->tcp.seq) << i;
      EXPECT_EQ(a->tcp.flags, b->tcp.flags) << i;
      EXPECT_EQ(a->sport, b->sport) << i;
      EXPECT_TRUE(std::equal(a->payload.begin(), a->payload.end(), b->payload.begin(),
                             b->payload.end()))
          << i;
    }
  }
}

}  // namespace
}  // namespace kit::os
