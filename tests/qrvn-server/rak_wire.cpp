/*
 * Turns the bytes of the RakNet protocol into structures and back, without sockets or state of its
 * own. Parsers walk a bounds-checked Reader over the datagram and report malformed input as an
 * empty optional, false or a failed Result; builders append fields to a byte vector in wire order.
 * The unconnected and connected handshake messages come first, then the frames of data datagrams
 * and the records of ACK and NACK datagrams. Byte order is mixed: 24-bit numbers are
 * little-endian, while the 16-, 32- and 64-bit helpers are big-endian.
 */
#include "tests/qrvn-server/rak_wire.h"

#include <algorithm>
#include <cstring>

namespace qv::qrvnserver::rak {

using kit::Fail;
using kit::net::IpAddr;
using kit::net::Socksaddr;

// Signed distance from a to b on the 24-bit circle, so that comparisons survive the wrap. From
// 0xFFFFFE to 1 the masked difference is 3; from 5 to 0 it is 0xFFFFFB, which lies in the upper
// half and becomes -5. Exactly half the circle, 0x800000, counts as behind.
int32_t Diff24(uint32_t a, uint32_t b) {
  const uint32_t d = (b - a) & kU24Mask;
  return d >= 0x800000 ? static_cast<int32_t>(d) - 0x1000000 : static_cast<int32_t>(d);
}

// Like the other reads below, this checks the remaining length first: on failure neither the
// position nor the output changes. A parser that chains several reads may still have consumed the
// earlier fields.
bool Reader::U8(uint8_t& v) {
  if (Left() < 1) return false;
  v = d_[pos_++];
  return true;
}

bool Reader::U16BE(uint16_t& v) {
  if (Left() < 2) return false;
  v = static_cast<uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
  pos_ += 2;
  return true;
}

bool Reader::U24LE(uint32_t& v) {
  if (Left() < 3) return false;
  v = uint32_t{d_[pos_]} | uint32_t{d_[pos_ + 1]} << 8 | uint32_t{d_[pos_ + 2]} << 16;
  pos_ += 3;
  return true;
}

bool Reader::U32BE(uint32_t& v) {
  if (Left() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | d_[pos_ + i];
  pos_ += 4;
  return true;
}

bool Reader::U64BE(uint64_t& v) {
  if (Left() < 8) return false;
  v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | d_[pos_ + i];
  pos_ += 8;
  return true;
}

// The result is a view into the datagram, not a copy, so it must not outlive the caller's buffer.
// Comparing n with what is left, instead of adding it to the position, keeps a huge n from
// overflowing.
bool Reader::Take(size_t n, std::span<const uint8_t>& out) {
  if (Left() < n) return false;
  out = d_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::Skip(size_t n) {
  std::span<const uint8_t> ignored;
  return Take(n, ignored);
}

void PutU16BE(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Bits above the 24th are dropped, so a counter that runs past 0xFFFFFF wraps to 0 on the wire.
void PutU24LE(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v >> 16));
}

void PutU32BE(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

void PutU64BE(Bytes& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

namespace {

void PutMagic(Bytes& b) { b.insert(b.end(), kMagic.begin(), kMagic.end()); }

bool ReadMagic(Reader& r) {
  std::span<const uint8_t> m;
  return r.Take(kMagic.size(), m) && std::equal(m.begin(), m.end(), kMagic.begin());
}

}  // namespace

void PutAddress(Bytes& b, const Socksaddr& a) {
  // An IPv4 address mapped into IPv6 is written in the 7-byte IPv4 form, not the 29-byte IPv6 one.
  const IpAddr ip = a.Addr().Unmap();
  if (ip.Is6()) {
    b.push_back(6);
    b.push_back(23);  // the address family, little-endian
    b.push_back(0);
    PutU16BE(b, a.Port());
    PutU32BE(b, 0);  // flow information
    const auto bytes = ip.Asio().to_v6().to_bytes();
    b.insert(b.end(), bytes.begin(), bytes.end());
    PutU32BE(b, 0);  // scope
    return;
  }
  b.push_back(4);
  std::array<uint8_t, 4> v4{};
  uint16_t port = 0;
  if (ip.Is4()) {
    v4 = ip.Asio().to_v4().to_bytes();
    port = a.Port();
  }
  for (uint8_t x : v4) b.push_back(static_cast<uint8_t>(~x));
  PutU16BE(b, port);
}

// Assigns the address only after a complete read, so a truncated one leaves it as it was, though
// the reader has moved on.
bool ReadAddress(Reader& r, Socksaddr& a) {
  uint8_t version = 0;
  if (!r.U8(version)) return false;
  if (version == 4 || version == 0) {
    std::span<const uint8_t> v4;
    uint16_t port = 0;
    if (!r.Take(4, v4) || !r.U16BE(port)) return false;
    a = Socksaddr(IpAddr::V4(static_cast<uint8_t>(~v4[0]), static_cast<uint8_t>(~v4[1]),
                             static_cast<uint8_t>(~v4[2]), static_cast<uint8_t>(~v4[3])),
                  port);
    return true;
  }
  // Family, flow information and scope are read to get past them; their values are dropped.
  uint16_t family = 0, port = 0;
  uint32_t flow = 0, scope = 0;
  std::span<const uint8_t> v6;
  if (!r.U16BE(family) || !r.U16BE(port) || !r.U32BE(flow) || !r.Take(16, v6) || !r.U32BE(scope)) {
    return false;
  }
  boost::asio::ip::address_v6::bytes_type raw{};
  std::copy(v6.begin(), v6.end(), raw.begin());
  a = Socksaddr(IpAddr(boost::asio::ip::address(boost::asio::ip::address_v6(raw))), port);
  return true;
}

std::optional<OpenRequest1> ParseOpenRequest1(std::span<const uint8_t> d) {
  Reader r(d);
  uint8_t id = 0;
  OpenRequest1 q;
  if (!r.U8(id) || id != kOpenRequest1 || !ReadMagic(r) || !r.U8(q.protocol)) return std::nullopt;
  // The client pads this request to probe the path, so the MTU is the datagram's own size plus the
  // IP and UDP headers: 1172 bytes stand for 1200. The padding itself is not looked at. The sum is
  // capped before the cast, which would otherwise wrap a large value to a small one.
  const size_t mtu = d.size() + kUdpIpOverhead;
  q.mtu = static_cast<uint16_t>(std::min<size_t>(mtu, 0xFFFF));
  return q;
}

Bytes OpenReply1(uint64_t server_guid, uint16_t mtu) {
  Bytes b{kOpenReply1};
  PutMagic(b);
  PutU64BE(b, server_guid);
  b.push_back(0);  // no security, so no cookie follows
  PutU16BE(b, mtu);
  return b;
}

Bytes IncompatibleProtocol(uint64_t server_guid) {
  Bytes b{kIncompatibleProtocol, kProtocolVersion};
  PutMagic(b);
  PutU64BE(b, server_guid);
  return b;
}

std::optional<OpenRequest2> ParseOpenRequest2(std::span<const uint8_t> d) {
  Reader r(d);
  uint8_t id = 0;
  OpenRequest2 q;
  // The reads are chained in wire order and stop at the first failure, so reordering the
  // conditions would change which bytes each field gets.
  if (!r.U8(id) || id != kOpenRequest2 || !ReadMagic(r) || !ReadAddress(r, q.server) ||
      !r.U16BE(q.mtu) || !r.U64BE(q.client_guid)) {
    return std::nullopt;
  }
  return q;
}

Bytes OpenReply2(uint64_t server_guid, const Socksaddr& client, uint16_t mtu) {
  Bytes b{kOpenReply2};
  PutMagic(b);
  PutU64BE(b, server_guid);
  PutAddress(b, client);
  PutU16BE(b, mtu);
  b.push_back(0);  // no encryption
  return b;
}

std::optional<Bytes> UnconnectedPong(std::span<const uint8_t> d, uint64_t server_guid,
                                     std::string_view text) {
  Reader r(d);
  uint8_t id = 0;
  uint64_t time = 0, client = 0;
  // The client's identifier is not used, but reading it makes a ping cut short of its 33 bytes
  // fail.
  if (!r.U8(id) || id != kUnconnectedPing || !r.U64BE(time) || !ReadMagic(r) || !r.U64BE(client)) {
    return std::nullopt;
  }
  Bytes b{kUnconnectedPong};
  PutU64BE(b, time);
  PutU64BE(b, server_guid);
  PutMagic(b);
  PutU16BE(b, static_cast<uint16_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

std::optional<ConnectionRequest> ParseConnectionRequest(std::span<const uint8_t> msg) {
  Reader r(msg);
  uint8_t id = 0, secure = 0;
  uint64_t time = 0;
  ConnectionRequest q;
  // The security byte has to be present, whatever its value.
  if (!r.U8(id) || id != kConnectionRequest || !r.U64BE(q.client_guid) || !r.U64BE(time) ||
      !r.U8(secure)) {
    return std::nullopt;
  }
  q.time = static_cast<int64_t>(time);
  return q;
}

Bytes ConnectionAccepted(const Socksaddr& client, int64_t request_time, int64_t accepted_time) {
  Bytes b{kConnectionAccepted};
  PutAddress(b, client);
  PutU16BE(b, 0);  // system index
  // The unset addresses take 7 bytes apiece in the IPv4 form, which fixes this part's length.
  for (int i = 0; i < kSystemAddresses; ++i) PutAddress(b, Socksaddr());
  PutU64BE(b, static_cast<uint64_t>(request_time));
  PutU64BE(b, static_cast<uint64_t>(accepted_time));
  return b;
}

bool ParseNewIncomingConnection(std::span<const uint8_t> msg) {
  Reader r(msg);
  uint8_t id = 0;
  Socksaddr a;
  if (!r.U8(id) || id != kNewIncomingConnection || !ReadAddress(r, a)) return false;
  // The system addresses run up to the two 8-byte times at the end.
  for (int n = 0; n < kSystemAddresses && r.Left() > 16; ++n) {
    if (!ReadAddress(r, a)) return false;
  }
  // An address read above may have eaten into the times of a truncated message; this catches it.
  return r.Left() >= 16;
}

Bytes ConnectedPong(int64_t ping_time, int64_t pong_time) {
  Bytes b{kConnectedPong};
  PutU64BE(b, static_cast<uint64_t>(ping_time));
  PutU64BE(b, static_cast<uint64_t>(pong_time));
  return b;
}

// Must agree with what PutFrame writes before the payload, as senders size fragments by it. A
// reliable ordered frame takes 3 + 3 + 4 = 10 bytes, and 20 when split.
size_t FrameHeaderSize(uint8_t reliability, bool split) {
  size_t n = 3;  // flags and the bit length
  if (IsReliable(reliability)) n += 3;
  if (IsSequenced(reliability)) n += 3;
  if (IsOrdered(reliability)) n += 4;
  if (split) n += 10;
  return n;
}

void PutFrame(Bytes& b, const Frame& f) {
  // Reliability sits in the top three bits and the split flag in 0x10: reliable ordered, 3, gives
  // 0x60, or 0x70 when split.
  b.push_back(static_cast<uint8_t>(f.reliability << 5 | (f.split ? 0x10 : 0)));
  // The length is in bits within 16 bits, so a payload has to stay below 8192 bytes; longer
  // messages must be split first.
  PutU16BE(b, static_cast<uint16_t>(f.payload.size() * 8));
  if (IsReliable(f.reliability)) PutU24LE(b, f.message_index);
  if (IsSequenced(f.reliability)) PutU24LE(b, f.sequence_index);
  if (IsOrdered(f.reliability)) {
    PutU24LE(b, f.order_index);
    b.push_back(f.order_channel);
  }
  if (f.split) {
    PutU32BE(b, f.split_count);
    PutU16BE(b, f.split_id);
    PutU32BE(b, f.split_index);
  }
  b.insert(b.end(), f.payload.begin(), f.payload.end());
}

// All or nothing: one bad frame refuses the whole datagram, so the caller does not see the frames
// before it.
kit::Result<DataDatagram> ParseDataDatagram(std::span<const uint8_t> d) {
  Reader r(d);
  uint8_t flags = 0;
  DataDatagram out;
  if (!r.U8(flags) || !r.U24LE(out.sequence)) return Fail("datagram too short");
  if (!(flags & kDatagramValid) || (flags & (kDatagramAck | kDatagramNack))) {
    return Fail("not a data datagram");
  }
  while (r.Left() > 0) {
    Frame f;
    uint8_t head = 0;
    uint16_t bits = 0;
    if (!r.U8(head) || !r.U16BE(bits)) return Fail("truncated frame header");
    f.reliability = head >> 5;
    f.split = head & 0x10;
    if (f.reliability > kReliableSequenced) return Fail("unsupported reliability");
    // Rounds down to whole bytes; fewer than 8 bits count as an empty frame and are refused.
    const size_t len = bits / 8;
    if (len == 0) return Fail("empty frame");
    if (IsReliable(f.reliability) && !r.U24LE(f.message_index)) return Fail("truncated frame");
    if (IsSequenced(f.reliability) && !r.U24LE(f.sequence_index)) return Fail("truncated frame");
    if (IsOrdered(f.reliability) && (!r.U24LE(f.order_index) || !r.U8(f.order_channel))) {
      return Fail("truncated frame");
    }
    if (f.split) {
      if (!r.U32BE(f.split_count) || !r.U16BE(f.split_id) || !r.U32BE(f.split_index)) {
        return Fail("truncated frame");
      }
      // This guarantees an index below a nonzero count. It sets no upper limit on the count, which
      // is left to the caller.
      if (f.split_count == 0 || f.split_index >= f.split_count) return Fail("bad split fields");
    }
    std::span<const uint8_t> payload;
    if (!r.Take(len, payload)) return Fail("truncated frame payload");
    // Copied, so that the frame can be held after the datagram's buffer is gone.
    f.payload.assign(payload.begin(), payload.end());
    out.frames.push_back(std::move(f));
  }
  if (out.frames.empty()) return Fail("datagram without frames");
  return out;
}

// Reads ACK and NACK datagrams alike without examining the flags, so the caller must tell them
// apart. A count of zero with nothing after it gives an empty list.
kit::Result<std::vector<SeqRange>> ParseAckRecords(std::span<const uint8_t> d) {
  Reader r(d);
  uint8_t flags = 0;
  uint16_t count = 0;
  if (!r.U8(flags) || !r.U16BE(count)) return Fail("acknowledgement too short");
  std::vector<SeqRange> out;
  size_t covered = 0;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t single = 0;
    SeqRange s;
    if (!r.U8(single)) return Fail("truncated acknowledgement");
    if (single > 1) return Fail("unknown acknowledgement record");
    if (!r.U24LE(s.first)) return Fail("truncated acknowledgement");
    s.last = s.first;
    if (single == 0 && !r.U24LE(s.last)) return Fail("truncated acknowledgement");
    if (s.last < s.first) return Fail("descending acknowledgement range");
    // A 7-byte record can name millions of numbers, so the total is bounded while reading, before
    // a caller loops over the ranges. The range 0 to 0x2000 counts as 8193, both ends included.
    covered += s.last - s.first + 1;
    if (covered > kMaxAckedPerDatagram) return Fail("acknowledgement names too many datagrams");
    out.push_back(s);
  }
  if (r.Left() != 0) return Fail("trailing acknowledgement bytes");
  return out;
}

// Sorting and removing duplicates lets neighbours merge: 9, 6, 5, 7, 6 becomes the ranges 5-7 and
// 9. No input gives no datagrams. Runs across the 24-bit wrap stay two ranges, since
// ParseAckRecords refuses descending ones.
std::vector<Bytes> BuildAcks(uint8_t flag, std::vector<uint32_t> seqs, size_t max_size) {
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  std::vector<SeqRange> ranges;
  for (uint32_t s : seqs) {
    if (!ranges.empty() && ranges.back().last + 1 == s) {
      ranges.back().last = s;
    } else {
      ranges.push_back({s, s});
    }
  }
  std::vector<Bytes> out;
  size_t i = 0;
  while (i < ranges.size()) {
    // The two zero bytes hold the place of the record count, filled in once it is known.
    Bytes b{static_cast<uint8_t>(kDatagramValid | flag), 0, 0};
    uint16_t n = 0;
    size_t covered = 0;
    for (; i < ranges.size(); ++i) {
      const auto& s = ranges[i];
      const size_t need = s.first == s.last ? 4 : 7;
      const size_t span = s.last - s.first + 1;
      // The first record goes in regardless of the limits, so each pass consumes at least one
      // range and the outer loop ends. With 243 bytes, 3 of header leave room for 60 single
      // records; the index carries over to the next datagram.
      if (n > 0 && (b.size() + need > max_size || covered + span > kMaxAckedPerDatagram)) break;
      if (s.first == s.last) {
        b.push_back(1);
        PutU24LE(b, s.first);
      } else {
        b.push_back(0);
        PutU24LE(b, s.first);
        PutU24LE(b, s.last);
      }
      covered += span;
      ++n;
    }
    b[1] = static_cast<uint8_t>(n >> 8);
    b[2] = static_cast<uint8_t>(n);
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace qv::qrvnserver::rak
