// Fuzz target for the packet parser and the stack's handling of what it parses. The input is a
// run of packets, each a 16-bit big-endian word and the bytes: the word's low 14 bits are the
// length, its top two bits the way in. Every packet is parsed as it is; then its checksums are
// made right (so that mutations reach the TCP, UDP, ICMP and fragment code) and it is handed to
// a stack that accepts every connection: as it is (0), cut into fragments that arrive last
// first (1), or as a frame read from a TUN device with a virtio-net header, which may stand for
// several TCP segments (2). Nothing may crash, every span the parser returns lies inside the
// packet, and the stack's memory stays within its bound. The TCP options (SACK blocks and
// timestamps among them) reach the connections' scoreboards and PAWS checks.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kit/netstack/packet.h"
#include "kit/netstack/stack.h"
#include "kit/os/tun_io.h"

namespace {

using namespace kit::netstack;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() || (part.data() >= whole.data() &&
                          part.data() + part.size() <= whole.data() + whole.size());
}

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Recomputes the IP header and transport checksums where the layout allows.
void FixChecksums(std::vector<uint8_t>& p) {
  if (p.empty()) return;
  Ip src, dst;
  size_t off = 0, end = 0;
  uint8_t proto = 0;
  if ((p[0] >> 4) == 4) {
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > p.size()) return;
    end = size_t(p[2]) << 8 | p[3];
    if (end < ihl || end > p.size()) return;
    p[10] = p[11] = 0;
    PutU16(&p[10], Fold(SumWords({p.data(), ihl})));
    std::copy(&p[12], &p[16], src.b.begin());
    std::copy(&p[16], &p[20], dst.b.begin());
    off = ihl;
    proto = p[9];
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40) return;
    end = 40 + (size_t(p[4]) << 8 | p[5]);
    if (end > p.size()) return;
    src.v6 = dst.v6 = true;
    std::copy(&p[8], &p[24], src.b.begin());
    std::copy(&p[24], &p[40], dst.b.begin());
    off = 40;
    proto = p[6];
  } else {
    return;
  }
  size_t len = end - off;
  size_t field;
  switch (proto) {
    case kProtoTcp: field = 16; break;
    case kProtoUdp: field = 6; break;
    case kProtoIcmp:
    case kProtoIcmp6: field = 2; break;
    default: return;
  }
  if (len < field + 2) return;
  if (proto == kProtoUdp && len >= 8) len = std::min<size_t>(len, size_t(p[off + 4]) << 8 | p[off + 5]);
  if (len < field + 2) return;
  p[off + field] = p[off + field + 1] = 0;
  uint32_t sum = proto == kProtoIcmp ? 0 : PseudoSum(src, dst, proto, uint32_t(len));
  PutU16(&p[off + field], Fold(SumWords({&p[off], len}, sum)));
}

class AcceptAll : public Handler {
 public:
  kit::async::Task<Verdict> Prepare(Transport, kit::net::Socksaddr, kit::net::Socksaddr) override {
    co_return Verdict::kAccept;
  }
  void NewConnection(kit::net::ConnPtr c, const kit::net::Socksaddr&,
                     const kit::net::Socksaddr&) override {
    conns.push_back(std::move(c));
  }
  void NewPacketFlow(kit::net::PacketConnPtr f, const kit::net::Socksaddr&,
                     const kit::net::Socksaddr&) override {
    flows.push_back(std::move(f));
  }
  std::vector<kit::net::ConnPtr> conns;
  std::vector<kit::net::PacketConnPtr> flows;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  Options o;
  o.tcp_receive_buffer = 16 * 1024;
  o.tcp_max_out_of_order = 8;
  o.tcp_max_connections = 16;
  o.udp_max_flows = 8;
  o.ip_reassembly_datagrams = 4;
  o.ip_reassembly_fragments = 16;
  o.ip_reassembly_bytes = 64 * 1024;
  o.memory_limit = 256 * 1024;
  auto handler = std::make_shared<AcceptAll>();
  size_t sent = 0;
  auto stack = NewStack(io.get_executor(), o, handler,
                        [&sent](std::span<const uint8_t> p) {
                          Check(p.size() <= 65535);
                          ++sent;
                        });
  kit::os::TunIo device(-1, true);
  std::vector<uint8_t> frags;
  std::vector<size_t> ends;
  size_t i = 0;
  while (i + 2 <= size) {
    const int way = data[i] >> 6;
    size_t n = std::min<size_t>(size_t(data[i] & 0x3f) << 8 | data[i + 1], size - i - 2);
    std::vector<uint8_t> pkt(data + i + 2, data + i + 2 + n);
    i += 2 + n;
    if (way == 2) {
      device.Deliver(pkt, [&](std::span<const uint8_t> p) {
        if (auto q = Parse(p)) Check(Inside(q->payload, q->ip));
        stack->Input(p);
      });
      io.poll();
      io.restart();
      continue;
    }
    if (auto p = Parse(pkt)) {
      Check(Inside(p->ip, pkt) && Inside(p->transport, p->ip) && Inside(p->payload, p->ip));
      Check(p->tcp.opts.sack_count <= kMaxSackBlocks);
    }
    FixChecksums(pkt);
    if (auto p = Parse(pkt)) {
      Check(Inside(p->ip, pkt) && Inside(p->transport, p->ip) && Inside(p->payload, p->ip));
    }
    if (way == 1 && Fragment(pkt, 576 + (n % 7) * 8, uint32_t(i), frags, ends)) {
      for (size_t k = ends.size(); k-- > 0;) {
        size_t begin = k == 0 ? 0 : ends[k - 1];
        Check(ends[k] - begin <= 576 + (n % 7) * 8);
        stack->Input({frags.data() + begin, ends[k] - begin});
      }
    } else {
      stack->Input(pkt);
    }
    io.poll();
    io.restart();
    // Beyond the bound only data inside windows already offered is taken, and one datagram
    // per flow.
    Check(stack->Stats().memory <= o.memory_limit +
                                      o.tcp_max_connections * (o.tcp_receive_buffer + 4096) +
                                      o.udp_max_flows * (65536 + 1024));
  }
  auto st = stack->Stats();
  Check(st.tcp_connections <= o.tcp_max_connections);
  Check(st.udp_flows <= o.udp_max_flows);
  stack->Close();
  io.poll();
  return 0;
}
