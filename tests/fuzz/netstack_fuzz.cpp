// Fuzz target for the packet parser and the stack's handling of what it parses. The input is a
// run of packets, each a 16-bit big-endian length and the bytes. Every packet is parsed as it
// is; then its checksums are made right (so that mutations reach the TCP, UDP and ICMP code)
// and it is handed to a stack that accepts every connection. Nothing may crash, every span the
// parser returns lies inside the packet, and the stack's memory stays bounded. The TCP options
// (SACK blocks and timestamps among them) reach the connections' scoreboards and PAWS checks.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kit/netstack/packet.h"
#include "kit/netstack/stack.h"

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
  Verdict Prepare(Transport, const kit::net::Socksaddr&, const kit::net::Socksaddr&) override {
    return Verdict::kAccept;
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
  auto handler = std::make_shared<AcceptAll>();
  size_t sent = 0;
  auto stack = NewStack(io.get_executor(), o, handler,
                        [&sent](std::span<const uint8_t> p) {
                          Check(p.size() <= 65535);
                          ++sent;
                        });
  size_t i = 0;
  while (i + 2 <= size) {
    size_t n = std::min<size_t>(size_t(data[i]) << 8 | data[i + 1], size - i - 2);
    std::vector<uint8_t> pkt(data + i + 2, data + i + 2 + n);
    i += 2 + n;
    if (auto p = Parse(pkt)) {
      Check(Inside(p->ip, pkt) && Inside(p->transport, p->ip) && Inside(p->payload, p->ip));
      Check(p->tcp.opts.sack_count <= kMaxSackBlocks);
    }
    FixChecksums(pkt);
    if (auto p = Parse(pkt)) {
      Check(Inside(p->ip, pkt) && Inside(p->transport, p->ip) && Inside(p->payload, p->ip));
    }
    stack->Input(pkt);
    io.poll();
    io.restart();
  }
  auto st = stack->Stats();
  Check(st.tcp_connections <= o.tcp_max_connections);
  Check(st.udp_flows <= o.udp_max_flows);
  stack->Close();
  io.poll();
  return 0;
}
