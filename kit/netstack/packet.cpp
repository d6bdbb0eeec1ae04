/*
 * Turns raw IPv4 and IPv6 bytes into a Parsed view, and builds TCP, UDP and ICMP packets and IP
 * fragments. Parse picks the family by the version nibble; Parse4 or Parse6 settles the lengths
 * and narrows `transport`, then ParseTransport checks and reads the TCP, UDP or ICMP header, a
 * step that fragments skip. The builders run the other way: PutIpHeader appends the IP header,
 * then the builder adds its own part behind it and sums last. Both directions share SumWords,
 * PseudoSum and Fold, and no state is kept between calls.
 */
#include "kit/netstack/packet.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kit/base/bytes.h"

namespace kit::netstack {

// Bytes past the fourth stay zero for IPv4, which the defaulted comparison of Ip relies on since
// it compares all sixteen. An address of neither family comes back as IPv4 with all bytes zero.
Ip Ip::FromAddr(const net::IpAddr& a) {
  Ip ip;
  if (a.Is4()) {
    auto v = a.Asio().to_v4().to_bytes();
    std::copy(v.begin(), v.end(), ip.b.begin());
  } else if (a.Is6()) {
    auto v = a.Asio().to_v6().to_bytes();
    std::copy(v.begin(), v.end(), ip.b.begin());
    ip.v6 = true;
  }
  return ip;
}

net::IpAddr Ip::ToAddr() const {
  namespace ip = boost::asio::ip;
  if (v6) {
    ip::address_v6::bytes_type v;
    std::copy(b.begin(), b.end(), v.begin());
    return net::IpAddr(ip::address(ip::address_v6(v)));
  }
  ip::address_v4::bytes_type v;
  std::copy(b.begin(), b.begin() + 4, v.begin());
  return net::IpAddr(ip::address(ip::address_v4(v)));
}

size_t FlowKeyHash::operator()(const FlowKey& k) const {
  // FNV-1a over the fields that identify the flow.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(k.src.b.data(), k.src.Size());
  mix(k.dst.b.data(), k.dst.Size());
  uint8_t ports[5] = {uint8_t(k.sport >> 8), uint8_t(k.sport), uint8_t(k.dport >> 8),
                      uint8_t(k.dport), uint8_t(k.src.v6)};
  mix(ports, sizeof ports);
  return static_cast<size_t>(h);
}

// Adds the big-endian 16-bit words of `d` to a running sum that is neither folded to 16 bits nor
// complemented, so calls can be chained. An odd tail is padded with zero, so only the last span of
// a chain may have an odd length. Bytes 00 01 f2 03 add up to 0x04f2 in little-endian order,
// swapped to 0xf204, which is 0x0001 + 0xf203.
uint32_t SumWords(std::span<const uint8_t> d, uint32_t sum) {
  // The one's-complement sum does not depend on the order of the words nor on their byte
  // order as long as the result is swapped back (RFC 1071, 2): eight bytes are added at a
  // time in the host's order, with the carries added back in.
  const uint8_t* p = d.data();
  size_t n = d.size();
  uint64_t acc = 0;
  auto add = [&acc](uint64_t v) {
    acc += v;
    // A sum smaller than the addend has wrapped; the lost carry is worth 1 in one's-complement
    // arithmetic.
    acc += acc < v;
  };
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    add(w[0]);
    add(w[1]);
    add(w[2]);
    add(w[3]);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    add(w);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);  // the missing bytes count as zeros
    add(w);
  }
  // Two rounds are needed: the first can leave up to 0x1fffffffe, and the second brings that down
  // to 32 bits. The 16-bit steps below work the same way.
  acc = (acc & 0xffffffffu) + (acc >> 32);
  acc = (acc & 0xffffffffu) + (acc >> 32);
  uint32_t s32 = static_cast<uint32_t>(acc);
  s32 = (s32 & 0xffff) + (s32 >> 16);
  s32 = (s32 & 0xffff) + (s32 >> 16);
  uint16_t folded = static_cast<uint16_t>(s32);
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<uint16_t>((folded >> 8) | (folded << 8));
  }
  uint64_t t = uint64_t(sum) + folded;
  t = (t & 0xffffffffu) + (t >> 32);
  return static_cast<uint32_t>(t);
}

// Ends a chain of SumWords calls. Data that includes its own correct checksum gives 0: a sum of
// 0x1fffe folds to 0xffff, whose complement is 0.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

uint32_t PseudoSum(const Ip& src, const Ip& dst, uint8_t proto, uint32_t length) {
  uint32_t s = SumWords({src.b.data(), src.Size()});
  s = SumWords({dst.b.data(), dst.Size()}, s);
  // The length goes in as two 16-bit halves, so the 16-bit length of IPv4 and the 32-bit one of
  // IPv6 give the same sum and one function serves both.
  uint64_t t = uint64_t(s) + proto + (length >> 16) + (length & 0xffff);
  while (t >> 32) t = (t & 0xffffffffu) + (t >> 32);
  return static_cast<uint32_t>(t);
}

// Saves summing the whole packet again. With check 0xfffc, changing a word from 1 to 5 adds 0x0003
// + 0xfffe + 5 = 0x10006, which folds to 7 and complements to 0xfff8. The casts cut off the high
// bits that ~ sets after promotion to int.
uint16_t UpdateChecksum(uint16_t check, uint16_t old_word, uint16_t new_word) {
  // HC' = ~(~HC + ~m + m')
  uint32_t s = uint32_t(uint16_t(~check)) + uint16_t(~old_word) + new_word;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s & 0xffff);
}

namespace {

bool VerifyTransport(const Parsed& p) {
  uint32_t s = PseudoSum(p.src, p.dst, p.proto, static_cast<uint32_t>(p.transport.size()));
  return Fold(SumWords(p.transport, s)) == 0;
}

// Walks the kind/length list and keeps what it can: a malformed option ends the walk without an
// error, and those read before it stay in `out`. Unknown kinds are stepped over by their length.
void ParseTcpOptions(std::span<const uint8_t> o, TcpOptions& out) {
  size_t i = 0;
  while (i < o.size()) {
    uint8_t kind = o[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= o.size()) break;
    uint8_t len = o[i + 1];
    // A length below 2 would not cover the kind and length bytes, and 0 would keep `i` in place
    // forever. The upper bound lets the reads below go unchecked.
    if (len < 2 || i + len > o.size()) break;
    if (kind == 2 && len == 4) out.mss = GetU16BE(&o[i + 2]);
    if (kind == 3 && len == 3) out.wscale = std::min<int>(o[i + 2], 14);
    if (kind == 4 && len == 2) out.sack_permitted = true;
    if (kind == 8 && len == 10) {
      out.timestamps = true;
      out.ts_val = GetU32BE(&o[i + 2]);
      out.ts_ecr = GetU32BE(&o[i + 6]);
    }
    // Two bytes of kind and length, then 8 per block: a length of 26 holds three. A repeated
    // option replaces the earlier one.
    if (kind == 5 && len >= 10 && (len - 2) % 8 == 0) {
      out.sack_count = 0;
      for (size_t b = i + 2; b + 8 <= i + len && out.sack_count < kMaxSackBlocks; b += 8) {
        out.sack[out.sack_count++] = {GetU32BE(&o[b]), GetU32BE(&o[b + 4])};
      }
    }
    i += len;
  }
}

Status ParseTransport(Parsed& p, bool verify) {
  auto t = p.transport;
  switch (p.proto) {
    case kProtoTcp: {
      if (t.size() < 20) return Fail("tcp: short header");
      // The high nibble counts 32-bit words: 0x80 is 8 words or 32 bytes, of which 12 are options.
      // Below 20 the length of the option span would underflow.
      size_t off = size_t(t[12] >> 4) * 4;
      if (off < 20 || off > t.size()) return Fail("tcp: bad data offset");
      if (verify && !VerifyTransport(p)) return Fail("tcp: bad checksum");
      p.sport = GetU16BE(&t[0]);
      p.dport = GetU16BE(&t[2]);
      p.tcp.seq = GetU32BE(&t[4]);
      p.tcp.ack = GetU32BE(&t[8]);
      p.tcp.flags = t[13] & 0x3f;
      p.tcp.window = GetU16BE(&t[14]);
      ParseTcpOptions(t.subspan(20, off - 20), p.tcp.opts);
      p.payload = t.subspan(off);
      return Ok();
    }
    case kProtoUdp: {
      if (t.size() < 8) return Fail("udp: short header");
      size_t len = GetU16BE(&t[4]);
      if (len < 8 || len > t.size()) return Fail("udp: bad length");
      // Bytes after the stated UDP length are cut from `p.transport` as well, before the checksum,
      // because VerifyTransport sums that span and puts its size into the pseudo header.
      p.transport = t = t.first(len);
      uint16_t check = GetU16BE(&t[6]);
      // Zero means the sender computed no checksum. That is accepted over IPv4 only; over IPv6 it
      // is refused even when `verify` is false.
      if (check == 0) {
        if (p.dst.v6) return Fail("udp: missing checksum");
      } else if (verify && !VerifyTransport(p)) {
        return Fail("udp: bad checksum");
      }
      p.sport = GetU16BE(&t[0]);
      p.dport = GetU16BE(&t[2]);
      p.payload = t.subspan(8);
      return Ok();
    }
    case kProtoIcmp:
    case kProtoIcmp6: {
      if (t.size() < 8) return Fail("icmp: short message");
      // ICMP is checked whatever `verify` says, since that flag covers TCP and UDP only. ICMPv6
      // includes the pseudo header in its sum, ICMPv4 does not.
      bool ok = p.proto == kProtoIcmp ? Fold(SumWords(t)) == 0 : VerifyTransport(p);
      if (!ok) return Fail("icmp: bad checksum");
      p.icmp_type = t[0];
      p.icmp_code = t[1];
      p.payload = t.subspan(4);
      return Ok();
    }
    default:
      return Ok();
  }
}

Result<Parsed> Parse4(std::span<const uint8_t> pkt, bool verify) {
  Parsed p;
  if (pkt.size() < 20) return Fail("ipv4: short header");
  size_t ihl = size_t(pkt[0] & 0x0f) * 4;
  size_t total = GetU16BE(&pkt[2]);
  if (ihl < 20 || total < ihl || total > pkt.size()) return Fail("ipv4: bad length");
  if (Fold(SumWords(pkt.first(ihl))) != 0) return Fail("ipv4: bad header checksum");
  p.ip = pkt.first(total);
  uint16_t frag = GetU16BE(&pkt[6]);
  // The "more" bit is clear on the last piece and the offset is zero on the first, so both must be
  // tested. 0x20b9 means offset 185 * 8 = 1480 with more to come.
  p.fragment = (frag & 0x2000) != 0 || (frag & 0x1fff) != 0;
  p.ttl = pkt[8];
  p.proto = pkt[9];
  std::memcpy(p.src.b.data(), &pkt[12], 4);
  std::memcpy(p.dst.b.data(), &pkt[16], 4);
  p.transport = p.ip.subspan(ihl);
  // A fragment returns before ParseTransport: its ports may be in another piece, and the transport
  // checksum covers the whole datagram.
  if (p.fragment) {
    p.frag.id = GetU16BE(&pkt[4]);
    p.frag.offset = uint32_t(frag & 0x1fff) * 8;
    p.frag.more = (frag & 0x2000) != 0;
    p.frag.header_len = ihl;
    if (p.frag.more && (p.transport.empty() || p.transport.size() % 8 != 0)) {
      return Fail("ipv4: fragment length not a multiple of 8");
    }
    if (ihl + p.frag.offset + p.transport.size() > 65535) return Fail("ipv4: fragment beyond 64 KiB");
    return p;
  }
  KIT_TRY(ParseTransport(p, verify));
  return p;
}

Result<Parsed> Parse6(std::span<const uint8_t> pkt, bool verify) {
  Parsed p;
  if (pkt.size() < 40) return Fail("ipv6: short header");
  size_t plen = GetU16BE(&pkt[4]);
  if (40 + plen > pkt.size()) return Fail("ipv6: bad length");
  p.ip = pkt.first(40 + plen);
  p.ttl = pkt[7];
  p.src.v6 = p.dst.v6 = true;
  std::memcpy(p.src.b.data(), &pkt[8], 16);
  std::memcpy(p.dst.b.data(), &pkt[24], 16);
  uint8_t next = pkt[6];
  size_t next_at = 6;  // the byte that names the header at `off`
  size_t off = 40;
  // Extension headers, bounded so that a chain of them cannot keep us busy.
  for (int n = 0;; ++n) {
    // At most eight extension headers pass, atomic fragment headers among them; the ninth round
    // must reach something else.
    if (n > 8) return Fail("ipv6: too many extension headers");
    if (next == 0 || next == 43 || next == 60) {
      if (off + 8 > p.ip.size()) return Fail("ipv6: short extension header");
      size_t len = (size_t(p.ip[off + 1]) + 1) * 8;
      if (off + len > p.ip.size()) return Fail("ipv6: short extension header");
      next = p.ip[off];
      next_at = off;
      off += len;
      continue;
    }
    if (next == 44) {
      if (off + 8 > p.ip.size()) return Fail("ipv6: short fragment header");
      if (p.fragment) return Fail("ipv6: second fragment header");
      uint16_t field = GetU16BE(&p.ip[off + 2]);
      // The low three bits are not part of the offset, and the lowest is the "more" flag: 0x05a9
      // gives 181 * 8 = 1448 with more to come.
      uint32_t offset = uint32_t(field >> 3) * 8;
      bool more = (field & 1) != 0;
      uint8_t inner = p.ip[off];
      if (offset == 0 && !more) {
        // An atomic fragment (RFC 6946): a whole packet, processed as such.
        next = inner;
        next_at = off;
        off += 8;
        continue;
      }
      p.fragment = true;
      p.frag.id = GetU32BE(&p.ip[off + 4]);
      p.frag.offset = offset;
      p.frag.more = more;
      // Stops before the fragment header, which reassembly leaves out; `next_header_at` is the
      // byte it must then rewrite to name `inner`.
      p.frag.header_len = off;
      p.frag.next_header_at = next_at;
      next = inner;
      off += 8;
    }
    // Headers behind a real fragment header are not walked, so `proto` may then name an extension
    // header: the chain may continue in another piece.
    break;
  }
  p.proto = next;
  p.transport = p.ip.subspan(off);
  if (p.fragment) {
    if (p.frag.more && (p.transport.empty() || p.transport.size() % 8 != 0)) {
      return Fail("ipv6: fragment length not a multiple of 8");
    }
    if (p.frag.header_len - 40 + p.frag.offset + p.transport.size() > 65535) {
      return Fail("ipv6: fragment beyond 64 KiB");
    }
    return p;
  }
  KIT_TRY(ParseTransport(p, verify));
  return p;
}

// Appends the IP header for a payload of `len` bytes; returns the header's offset.
size_t PutIpHeader(const Ip& src, const Ip& dst, uint8_t proto, size_t len,
                   std::vector<uint8_t>& out) {
  size_t at = out.size();
  if (src.v6) {
    out.resize(at + 40);
    uint8_t* h = &out[at];
    std::memset(h, 0, 40);
    h[0] = 0x60;
    PutU16BE(h + 4, static_cast<uint16_t>(len));
    h[6] = proto;
    h[7] = 64;
    std::memcpy(h + 8, src.b.data(), 16);
    std::memcpy(h + 24, dst.b.data(), 16);
  } else {
    out.resize(at + 20);
    uint8_t* h = &out[at];
    std::memset(h, 0, 20);
    h[0] = 0x45;
    PutU16BE(h + 2, static_cast<uint16_t>(20 + len));
    // TCP segments never exceed the MTU (the MSS sees to that) and carry "don't fragment";
    // other packets may be fragmented on the way.
    if (proto == kProtoTcp) PutU16BE(h + 6, 0x4000);
    h[8] = 64;
    h[9] = proto;
    std::memcpy(h + 12, src.b.data(), 4);
    std::memcpy(h + 16, dst.b.data(), 4);
    PutU16BE(h + 10, Fold(SumWords({h, 20})));
  }
  return at;
}

}  // namespace

Result<Parsed> Parse(std::span<const uint8_t> pkt, bool transport_checksum) {
  if (pkt.empty()) return Fail("empty packet");
  switch (pkt[0] >> 4) {
    case 4:
      return Parse4(pkt, transport_checksum);
    case 6:
      return Parse6(pkt, transport_checksum);
    default:
      return Fail("not an IP packet");
  }
}

void BuildTcp(const TcpSegment& s, std::vector<uint8_t>& out) {
  // The lengths counted here must match the bytes written below, because `hlen` places the
  // payload. The NOPs keep the total a multiple of 4, as the data offset counts words.
  size_t optlen = 0;
  if (s.opts.mss) optlen += 4;
  if (s.opts.wscale >= 0) optlen += 4;  // NOP + 3
  if (s.opts.sack_permitted) optlen += 4;  // NOP NOP + 2
  if (s.opts.timestamps) optlen += 12;     // NOP NOP + 10
  size_t sack_count = 0;                   // NOP NOP + 2 + 8 per block, within 40 bytes
  // The data offset allows at most 40 bytes of options. Timestamps take 12, which leaves room for
  // three blocks (12 + 4 + 24 = 40); without other options all four fit in 36.
  while (sack_count < std::min<size_t>(s.opts.sack_count, kMaxSackBlocks) &&
         optlen + 4 + 8 * (sack_count + 1) <= 40) {
    ++sack_count;
  }
  if (sack_count) optlen += 4 + 8 * sack_count;
  size_t hlen = 20 + optlen;
  size_t len = hlen + s.payload.size() + s.payload_tail.size();
  PutIpHeader(s.key.src, s.key.dst, kProtoTcp, len, out);
  size_t at = out.size();
  out.resize(at + len);
  uint8_t* t = &out[at];
  std::memset(t, 0, hlen);
  PutU16BE(t, s.key.sport);
  PutU16BE(t + 2, s.key.dport);
  PutU32BE(t + 4, s.seq);
  PutU32BE(t + 8, s.ack);
  t[12] = static_cast<uint8_t>((hlen / 4) << 4);
  t[13] = s.flags;
  PutU16BE(t + 14, s.window);
  uint8_t* o = t + 20;
  if (s.opts.mss) {
    o[0] = 2, o[1] = 4;
    PutU16BE(o + 2, s.opts.mss);
    o += 4;
  }
  if (s.opts.wscale >= 0) {
    o[0] = 1, o[1] = 3, o[2] = 3, o[3] = static_cast<uint8_t>(s.opts.wscale);
    o += 4;
  }
  if (s.opts.sack_permitted) {
    o[0] = 1, o[1] = 1, o[2] = 4, o[3] = 2;
    o += 4;
  }
  if (s.opts.timestamps) {
    o[0] = 1, o[1] = 1, o[2] = 8, o[3] = 10;
    PutU32BE(o + 4, s.opts.ts_val);
    PutU32BE(o + 8, s.opts.ts_ecr);
    o += 12;
  }
  if (sack_count) {
    o[0] = 1, o[1] = 1, o[2] = 5, o[3] = static_cast<uint8_t>(2 + 8 * sack_count);
    o += 4;
    for (size_t b = 0; b < sack_count; ++b, o += 8) {
      PutU32BE(o, s.opts.sack[b].start);
      PutU32BE(o + 4, s.opts.sack[b].end);
    }
  }
  if (!s.payload.empty()) std::memcpy(t + hlen, s.payload.data(), s.payload.size());
  if (!s.payload_tail.empty()) {
    std::memcpy(t + hlen + s.payload.size(), s.payload_tail.data(), s.payload_tail.size());
  }
  uint32_t sum = PseudoSum(s.key.src, s.key.dst, kProtoTcp, static_cast<uint32_t>(len));
  if (s.open_checksum) {
    // Fold complements, so ~ undoes that and the field holds the plain folded sum, ready for the
    // device to add the segment to it.
    PutU16BE(t + 16, static_cast<uint16_t>(~Fold(sum)));
  } else {
    PutU16BE(t + 16, Fold(SumWords({t, len}, sum)));
  }
}

void BuildUdp(const FlowKey& key, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  size_t len = 8 + payload.size();
  PutIpHeader(key.src, key.dst, kProtoUdp, len, out);
  size_t at = out.size();
  out.resize(at + len);
  uint8_t* u = &out[at];
  PutU16BE(u, key.sport);
  PutU16BE(u + 2, key.dport);
  PutU16BE(u + 4, static_cast<uint16_t>(len));
  PutU16BE(u + 6, 0);
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  uint16_t c = Fold(SumWords({u, len}, PseudoSum(key.src, key.dst, kProtoUdp, uint32_t(len))));
  // Zero in this field says that no checksum was computed, so a computed 0 goes out as 0xffff, its
  // equal in one's-complement arithmetic. ParseTransport refuses zero over IPv6.
  PutU16BE(u + 6, c == 0 ? 0xffff : c);
}

void BuildIcmp(const Ip& src, const Ip& dst, uint8_t type, uint8_t code, uint32_t rest,
               std::span<const uint8_t> body, std::vector<uint8_t>& out) {
  uint8_t proto = src.v6 ? kProtoIcmp6 : kProtoIcmp;
  size_t len = 8 + body.size();
  PutIpHeader(src, dst, proto, len, out);
  size_t at = out.size();
  out.resize(at + len);
  uint8_t* m = &out[at];
  m[0] = type;
  m[1] = code;
  PutU16BE(m + 2, 0);
  PutU32BE(m + 4, rest);
  if (!body.empty()) std::memcpy(m + 8, body.data(), body.size());
  uint32_t sum = src.v6 ? PseudoSum(src, dst, proto, uint32_t(len)) : 0;
  PutU16BE(m + 2, Fold(SumWords({m, len}, sum)));
}

void BuildUnreachable(const Parsed& p, bool port_unreachable, std::vector<uint8_t>& out) {
  // Quote as much of the offending packet as fits the minimum MTU of the family.
  size_t limit = p.src.v6 ? 1280 - 48 : 576 - 28;
  auto quote = p.ip.first(std::min(p.ip.size(), limit));
  if (p.src.v6) {
    BuildIcmp(p.dst, p.src, 1, port_unreachable ? 4 : 1, 0, quote, out);
  } else {
    BuildIcmp(p.dst, p.src, 3, port_unreachable ? 3 : 13, 0, quote, out);
  }
}

void BuildReassemblyTimeExceeded(const Ip& sender, const Ip& destination,
                                 std::span<const uint8_t> first, std::vector<uint8_t>& out) {
  size_t limit = sender.v6 ? 1280 - 48 : 576 - 28;
  auto quote = first.first(std::min(first.size(), limit));
  if (sender.v6) {
    BuildIcmp(destination, sender, 3, 1, 0, quote, out);
  } else {
    BuildIcmp(destination, sender, 11, 1, 0, quote, out);
  }
}

bool Fragment(std::span<const uint8_t> pkt, size_t mtu, uint32_t id, std::vector<uint8_t>& out,
              std::vector<size_t>& ends) {
  out.clear();
  ends.clear();
  if (pkt.empty()) return false;
  const bool v6 = (pkt[0] >> 4) == 6;
  if (v6) {
    // The fixed header is the unfragmentable part; every header after it travels in the
    // fragments, behind a fragment header.
    if (pkt.size() < 40 || pkt[6] == 44 || mtu < 40 + 8 + 8) return false;
    // Rounded down because offsets count 8-byte units: an MTU of 1500 gives 1452 / 8 * 8 = 1448.
    // The MTU check above keeps this above zero, without which the loop would not advance.
    size_t step = (mtu - 48) / 8 * 8;
    auto data = pkt.subspan(40);
    for (size_t off = 0; off < data.size(); off += step) {
      size_t n = std::min(step, data.size() - off);
      bool more = off + n < data.size();
      size_t at = out.size();
      out.resize(at + 48 + n);
      uint8_t* h = &out[at];
      std::memcpy(h, pkt.data(), 40);
      PutU16BE(h + 4, static_cast<uint16_t>(8 + n));
      h[6] = 44;
      h[40] = pkt[6];
      h[41] = 0;
      PutU16BE(h + 42, static_cast<uint16_t>(off | (more ? 1 : 0)));
      PutU32BE(h + 44, id);
      std::memcpy(h + 48, data.data() + off, n);
      ends.push_back(out.size());
    }
    return true;
  }
  if (pkt.size() < 20) return false;
  size_t ihl = size_t(pkt[0] & 0x0f) * 4;
  uint16_t field = GetU16BE(&pkt[6]);
  if ((field & 0x4000) || ihl < 20 || ihl > pkt.size() || mtu < ihl + 8) return false;
  // A packet that is itself a fragment keeps its place and its "more" bit in the last piece.
  size_t base = size_t(field & 0x1fff) * 8;
  bool last_more = (field & 0x2000) != 0;
  size_t step = (mtu - ihl) / 8 * 8;
  auto data = pkt.subspan(ihl);
  for (size_t off = 0; off < data.size(); off += step) {
    size_t n = std::min(step, data.size() - off);
    bool more = off + n < data.size() || last_more;
    size_t at = out.size();
    out.resize(at + ihl + n);
    uint8_t* h = &out[at];
    std::memcpy(h, pkt.data(), ihl);
    PutU16BE(h + 2, static_cast<uint16_t>(ihl + n));
    // A packet that is already a fragment keeps its identification, or the receiver could not join
    // the pieces with its siblings.
    PutU16BE(h + 4, base || last_more ? GetU16BE(&pkt[4]) : static_cast<uint16_t>(id));
    PutU16BE(h + 6, static_cast<uint16_t>(((base + off) / 8) | (more ? 0x2000 : 0)));
    h[10] = h[11] = 0;
    PutU16BE(h + 10, Fold(SumWords({h, ihl})));
    std::memcpy(h + ihl, data.data() + off, n);
    ends.push_back(out.size());
  }
  return true;
}

}  // namespace kit::netstack
