/*
 * Moves IP packets between a descriptor and callbacks, taking large TCP segments apart on the way
 * in and joining small ones on the way out. The read calls share one loop and one buffer; frames
 * that need a checksum completed or a split go through DeliverFrame. Outgoing packets can be
 * appended to a byte queue with end offsets, which Flush cuts into runs and writes a frame at a
 * time. Spans given to callbacks point into buffers that are reused for the next packet. There is
 * no locking, so calls on one object must not overlap.
 */
#include "kit/os/tun_io.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "kit/base/bytes.h"
#include "kit/netstack/packet.h"

namespace kit::os {

namespace {

namespace ns = kit::netstack;

constexpr size_t kVnetHeader = sizeof(VnetHeader);
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;
constexpr size_t kQueuePackets = 256;
constexpr size_t kQueueBytes = 1 << 20;
// Keeps a joined write at 66 iovec entries at most (offload header, packet headers, 64 payloads),
// well below Linux's limit of 1024 for writev.
constexpr size_t kRunSegments = 64;

// Source and destination of an IPv4 or IPv6 header, for a pseudo-header sum.
void Addresses(std::span<const uint8_t> pkt, ns::Ip& src, ns::Ip& dst) {
  if ((pkt[0] >> 4) == 6) {
    src.v6 = dst.v6 = true;
    std::memcpy(src.b.data(), &pkt[8], 16);
    std::memcpy(dst.b.data(), &pkt[24], 16);
  } else {
    std::memcpy(src.b.data(), &pkt[12], 4);
    std::memcpy(dst.b.data(), &pkt[16], 4);
  }
}

// A TCP segment that may be part of a larger one: IPv4 without options or fragmentation, or
// IPv6 without extension headers; ACK and at most PSH set; some data.
struct Segment {
  size_t transport = 0, hdr = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

// Where the TCP header of an unfragmented IPv4 or IPv6 packet (without extension headers)
// begins; false for anything else.
bool TcpAt(std::span<const uint8_t> p, size_t& transport) {
  // The mask 0x3fff covers the more-fragments bit and the fragment offset but not don't-fragment,
  // so 0x4000 in that field still passes. IPv4 options are accepted and move transport past 20.
  if (p.size() >= 40 && (p[0] >> 4) == 4) {
    transport = size_t(p[0] & 0x0f) * 4;
    return p[9] == 6 && transport >= 20 && p.size() >= transport + 20 &&
           (GetU16BE(&p[6]) & 0x3fff) == 0;
  }
  if (p.size() >= 60 && (p[0] >> 4) == 6) {
    transport = 40;
    return p[6] == 6;
  }
  return false;
}

// Stricter than TcpAt, since one set of headers will stand for a whole run. The IP length must
// equal the span's size, so no trailing bytes slip into a joined payload, and a bare ACK is
// refused. On false, `s` may be partly filled.
bool AsSegment(std::span<const uint8_t> p, Segment& s) {
  if (p.size() < 40) return false;
  if ((p[0] >> 4) == 4) {
    if (p[0] != 0x45 || p[9] != 6 || (GetU16BE(&p[6]) & 0x3fff) || GetU16BE(&p[2]) != p.size()) {
      return false;
    }
    s.transport = 20;
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 60 || p[6] != 6 || size_t(GetU16BE(&p[4])) + 40 != p.size()) return false;
    s.transport = 40;
  } else {
    return false;
  }
  const uint8_t* t = &p[s.transport];
  s.hdr = s.transport + size_t(t[12] >> 4) * 4;
  s.flags = t[13];
  if (s.hdr < s.transport + 20 || s.hdr >= p.size()) return false;
  if ((s.flags & ~(kTcpAck | kTcpPsh)) || !(s.flags & kTcpAck)) return false;
  s.payload = p.size() - s.hdr;
  s.seq = GetU32BE(t + 4);
  return true;
}

// `b` carries the bytes right after `a`'s, with the same headers apart from the sequence number
// and the checksums; `a` has no PSH.
bool Continues(std::span<const uint8_t> a, const Segment& sa, std::span<const uint8_t> b,
               const Segment& sb) {
  if (sa.hdr != sb.hdr || sa.transport != sb.transport || (sa.flags & kTcpPsh)) return false;
  // The cast keeps the sum modulo 2^32, so a run may cross the wrap: 1000 bytes at 0xfffffe00 are
  // continued by sequence number 0x1e8.
  if (sb.seq != sa.seq + static_cast<uint32_t>(sa.payload)) return false;
  auto same = [&](size_t from, size_t to) {
    return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
  };
  // IPv4 leaves out the total length, identification and header checksum, IPv6 the payload length;
  // those may differ inside a run. The rest must match because the joined packet has one header.
  // The same goes for the TCP options below, so a changed timestamp ends the run.
  bool ip = sa.transport == 20 ? a[1] == b[1] && same(6, 10) && same(12, 20)
                               : same(0, 4) && same(6, 40);
  size_t t = sa.transport;
  return ip && same(t, t + 4) && same(t + 8, t + 13) && same(t + 14, t + 16) &&
         same(t + 18, sa.hdr);
}

}  // namespace

TunIo::TunIo(int fd, bool vnet_header)
    : fd_(fd), vnet_(vnet_header), buf_(kVnetHeader + 65536) {}

// Shared loop of the three readers; max_packets bounds the successful reads. If an error follows
// some reads, their frames have already reached `each` and the count is not returned.
template <class Fn>
Result<size_t> TunIo::Read(const Fn& each, size_t max_packets) {
  size_t n = 0;
  while (n < max_packets) {
    ssize_t r = ::read(fd_, buf_.data(), buf_.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Fail(Error("read tun", {errno, std::system_category()}));
    }
    if (r == 0) return Fail(Error("read tun: device closed"));
    ++n;
    ++counters_.reads;
    each(std::span<uint8_t>(buf_.data(), static_cast<size_t>(r)));
  }
  return n;
}

Result<size_t> TunIo::ReadBatch(const Sink& each, size_t max_packets) {
  return Read([&](std::span<uint8_t> frame) { Deliver(frame, each); }, max_packets);
}

Result<size_t> TunIo::ReadFrames(const FrameSink& each, size_t max_packets) {
  return Read(
      [&](std::span<uint8_t> frame) {
        VnetHeader h;
        if (!vnet_) {
          each(h, frame);
          return;
        }
        if (frame.size() <= kVnetHeader) {
          ++counters_.dropped;
          return;
        }
        std::memcpy(&h, frame.data(), kVnetHeader);
        each(h, frame.subspan(kVnetHeader));
      },
      max_packets);
}

Result<size_t> TunIo::ReadWhole(const TrustingSink& each, size_t max_packets) {
  return Read(
      [&](std::span<uint8_t> frame) {
        if (!vnet_) {
          ++counters_.packets;
          each(frame, false);
          return;
        }
        if (frame.size() <= kVnetHeader) {
          ++counters_.dropped;
          return;
        }
        VnetHeader h;
        std::memcpy(&h, frame.data(), kVnetHeader);
        auto pkt = frame.subspan(kVnetHeader);
        const uint8_t gso = h.gso_type & ~kVnetGsoEcn;
        // The kernel's own TCP and UDP: a checksum it left open is trusted as it is (nobody
        // completes it), one it checked needs no second look. Other packets, and those with
        // extension headers, go the way ReadBatch hands them on.
        const bool good = (h.flags & (kVnetNeedsCsum | kVnetDataValid)) != 0;
        const bool v4 = pkt.size() >= 20 && (pkt[0] >> 4) == 4;
        const bool v6 = pkt.size() >= 40 && (pkt[0] >> 4) == 6;
        const uint8_t proto = v4 ? pkt[9] : v6 ? pkt[6] : 0;
        bool whole = false;
        if (gso == kVnetGsoNone) {
          // Without a good-checksum flag the packet goes on with false and the reader checks it.
          // With one, TCP and UDP stay whole; another protocol, such as ICMP with an open
          // checksum, needs DeliverFrame to complete the field.
          whole = !good || proto == 6 || proto == 17;
        } else if (good && h.gso_size > 0 && proto == 6) {
          whole = (gso == kVnetGsoTcp4 && v4) || (gso == kVnetGsoTcp6 && v6);
          if (whole) ++counters_.whole;
        }
        if (whole) {
          ++counters_.packets;
          each(pkt, good);
          return;
        }
        // Anything else the way ReadBatch hands it on: checked, split, or dropped.
        DeliverFrame(h, pkt, [&](std::span<const uint8_t> p) { each(p, false); });
      },
      max_packets);
}

void TunIo::Deliver(std::span<uint8_t> frame, const Sink& each) {
  if (!vnet_) {
    ++counters_.packets;
    each(frame);
    return;
  }
  if (frame.size() <= kVnetHeader) {
    ++counters_.dropped;
    return;
  }
  VnetHeader h;
  std::memcpy(&h, frame.data(), kVnetHeader);
  DeliverFrame(h, frame.subspan(kVnetHeader), each);
}

void TunIo::DeliverFrame(const VnetHeader& h, std::span<uint8_t> pkt, const Sink& each) {
  if (pkt.empty()) {
    ++counters_.dropped;
    return;
  }
  if (!vnet_) {
    ++counters_.packets;
    each(pkt);
    return;
  }
  const uint8_t gso = h.gso_type & ~kVnetGsoEcn;
  if (gso == kVnetGsoTcp4 || gso == kVnetGsoTcp6) {
    const bool v6 = (pkt[0] >> 4) == 6;
    size_t transport = v6 ? 40 : size_t(pkt[0] & 0x0f) * 4;
    bool tcp = v6 ? pkt.size() >= 40 && pkt[6] == 6 : pkt.size() >= 20 && pkt[9] == 6;
    // A zero gso_size must stop here: Split advances by that amount, so its loop would not end,
    // and for IPv4 it also divides by it.
    if (!tcp || h.gso_size == 0 || v6 != (gso == kVnetGsoTcp6)) {
      ++counters_.dropped;
      return;
    }
    Split(pkt, transport, h.gso_size, each);
    return;
  }
  if (gso != kVnetGsoNone) {
    ++counters_.dropped;  // never offered to the kernel
    return;
  }
  if (h.flags & kVnetNeedsCsum) {
    // The checksum field holds the pseudo-header sum; the sum from csum_start completes it.
    size_t start = h.csum_start, at = size_t(h.csum_start) + h.csum_offset;
    // For TCP over IPv6, start is 40 and at is 56, so the packet needs at least 58 bytes. Adding
    // as size_t keeps the two 16-bit fields from wrapping.
    if (start >= pkt.size() || at + 2 > pkt.size()) {
      ++counters_.dropped;
      return;
    }
    // The pseudo-header sum already in the field is part of what is summed here, so the field must
    // not be cleared first as Split does for its fresh checksums.
    uint16_t sum = ns::Fold(ns::SumWords(pkt.subspan(start)));
    if (sum == 0 && h.csum_offset == 6) sum = 0xffff;  // UDP sends a zero sum as all ones
    PutU16BE(&pkt[at], sum);
    ++counters_.checksummed;
  }
  ++counters_.packets;
  each(pkt);
}

// Copies the headers in front of one slice of payload at a time in seg_, then renews lengths,
// sequence number, flags and checksums. With 3500 bytes and a segment of 1400, the offsets are 0,
// 1400 and 2800, the slices 1400, 1400 and 700 bytes, and IPv4 identifications go up by 0, 1 and
// 2.
void TunIo::Split(std::span<uint8_t> pkt, size_t transport, size_t segment, const Sink& each) {
  if (transport + 20 > pkt.size()) {
    ++counters_.dropped;
    return;
  }
  const size_t hdr = transport + size_t(pkt[transport + 12] >> 4) * 4;
  if (hdr < transport + 20 || hdr > pkt.size()) {
    ++counters_.dropped;
    return;
  }
  const bool v6 = (pkt[0] >> 4) == 6;
  ns::Ip src, dst;
  Addresses(pkt, src, dst);
  const uint32_t seq = GetU32BE(&pkt[transport + 4]);
  const uint8_t flags = pkt[transport + 13];
  const uint16_t id = v6 ? 0 : GetU16BE(&pkt[4]);
  const size_t payload = pkt.size() - hdr;
  ++counters_.split;
  size_t off = 0;
  // Runs once even for an empty payload, so a frame without data still yields its header packet.
  do {
    size_t n = std::min(segment, payload - off);
    bool first = off == 0, last = off + n >= payload;
    seg_.resize(hdr + n);
    uint8_t* s = seg_.data();
    std::memcpy(s, pkt.data(), hdr);
    std::memcpy(s + hdr, pkt.data() + hdr + off, n);
    if (v6) {
      PutU16BE(s + 4, static_cast<uint16_t>(hdr + n - 40));
    } else {
      PutU16BE(s + 2, static_cast<uint16_t>(hdr + n));
      PutU16BE(s + 4, static_cast<uint16_t>(id + off / segment));
      s[10] = s[11] = 0;
      PutU16BE(s + 10, ns::Fold(ns::SumWords({s, transport})));
    }
    uint8_t* t = s + transport;
    PutU32BE(t + 4, seq + static_cast<uint32_t>(off));
    uint8_t f = flags;
    // FIN and PSH mark the end of the data and stay on the last segment; CWR is a one-time signal
    // and stays on the first.
    if (!last) f &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (!first) f &= static_cast<uint8_t>(~kTcpCwr);
    t[13] = f;
    t[16] = t[17] = 0;
    size_t tcp_len = hdr - transport + n;
    uint32_t sum = ns::PseudoSum(src, dst, 6, static_cast<uint32_t>(tcp_len));
    PutU16BE(t + 16, ns::Fold(ns::SumWords({t, tcp_len}, sum)));
    ++counters_.packets;
    each(seg_);
    off += n;
  } while (off < payload);
}

void TunIo::WriteFrame(const VnetHeader& h, std::span<const uint8_t> packet) {
  if (!vnet_) {
    Write(packet);
    return;
  }
  // Both parts go in one writev because a TUN device takes each write as one frame. The
  // const_casts serve iovec's type; writev just reads the memory.
  iovec iov[2] = {{const_cast<VnetHeader*>(&h), kVnetHeader},
                  {const_cast<uint8_t*>(packet.data()), packet.size()}};
  if (::writev(fd_, iov, 2) < 0) ++counters_.write_errors;
}

void TunIo::Write(std::span<const uint8_t> packet) {
  ssize_t r;
  if (vnet_) {
    VnetHeader h{};  // no offload: a whole packet, checksums done
    size_t transport = 0;
    // Fragments and IPv6 packets with extension headers fail TcpAt and go out with an all-zero
    // header, so the kernel is not asked for their checksum.
    if (tcp_open_ && TcpAt(packet, transport)) {
      h.flags = kVnetNeedsCsum;
      h.csum_start = static_cast<uint16_t>(transport);
      h.csum_offset = 16;
    }
    iovec iov[2] = {{&h, kVnetHeader}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
    r = ::writev(fd_, iov, 2);
  } else {
    r = ::write(fd_, packet.data(), packet.size());
  }
  if (r < 0) ++counters_.write_errors;
}

bool TunIo::Queue(std::span<const uint8_t> packet) {
  // Read before a full queue is flushed, so an overflow returns false: the Flush arranged for the
  // earlier first packet is still to come.
  const bool first = queue_ends_.empty();
  if (queue_ends_.size() >= kQueuePackets || queue_.size() + packet.size() > kQueueBytes) Flush();
  queue_.insert(queue_.end(), packet.begin(), packet.end());
  queue_ends_.push_back(queue_.size());
  return first;
}

// The caller must append its packet and call CommitQueued before any Queue or Flush: packets are
// told apart by end offsets alone, and Flush clears uncommitted bytes. With more than 983041 bytes
// queued, the room test flushes first.
std::vector<uint8_t>& TunIo::OpenQueue() {
  // Room for the largest packet.
  if (queue_ends_.size() >= kQueuePackets || queue_.size() + 65535 > kQueueBytes) Flush();
  return queue_;
}

// Emptiness is read after any flush done in OpenQueue, so true can come while an earlier Flush is
// still pending; a Flush with nothing queued writes nothing.
bool TunIo::CommitQueued() {
  const bool first = queue_ends_.empty();
  queue_ends_.push_back(queue_.size());
  return first;
}

std::span<const uint8_t> TunIo::Queued(size_t i) const {
  size_t begin = i == 0 ? 0 : queue_ends_[i - 1];
  return {queue_.data() + begin, queue_ends_[i] - begin};
}

// The end of the run of segments that starts at `first` and can be written as one.
size_t TunIo::Run(size_t first) const {
  Segment s0;
  if (!vnet_ || !AsSegment(Queued(first), s0)) return first + 1;
  Segment prev = s0;
  auto prev_pkt = Queued(first);
  size_t total = s0.hdr + s0.payload;
  size_t i = first + 1;
  while (i < queue_ends_.size() && i - first < kRunSegments) {
    auto pkt = Queued(i);
    Segment s;
    // Headers and sequence number are compared with the direct predecessor, but payload size with
    // the first segment, whose size becomes gso_size. The total stays within 65535 because the IP
    // length field has 16 bits.
    if (!AsSegment(pkt, s) || !Continues(prev_pkt, prev, pkt, s) || s.payload > s0.payload ||
        total + s.payload > 65535) {
      break;
    }
    total += s.payload;
    ++i;
    if (s.payload < s0.payload) break;  // only the last may be short
    prev = s;
    prev_pkt = pkt;
  }
  return i;
}

void TunIo::WriteRun(size_t first, size_t end) {
  if (end - first == 1) {
    Write(Queued(first));
    return;
  }
  // One large segment: the first segment's headers, rewritten for the whole, then every
  // segment's payload straight from the queue.
  auto p0 = Queued(first);
  Segment s0;
  AsSegment(p0, s0);
  joined_.assign(p0.begin(), p0.begin() + static_cast<ptrdiff_t>(s0.hdr));
  iov_.clear();
  iov_.push_back({&joined_vnet_, kVnetHeader});
  // joined_ must keep its size from here on, as the iovec points into it; the header changes made
  // below are seen by writev.
  iov_.push_back({joined_.data(), joined_.size()});
  size_t len = s0.hdr;
  uint8_t last_flags = 0;
  for (size_t i = first; i < end; ++i) {
    auto p = Queued(i);
    Segment s;
    AsSegment(p, s);
    iov_.push_back({const_cast<uint8_t*>(p.data()) + s.hdr, p.size() - s.hdr});
    len += p.size() - s.hdr;
    last_flags = s.flags;
  }
  uint8_t* ip = joined_.data();
  const bool v6 = s0.transport == 40;
  if (v6) {
    PutU16BE(ip + 4, static_cast<uint16_t>(len - 40));
  } else {
    PutU16BE(ip + 2, static_cast<uint16_t>(len));
    ip[10] = ip[11] = 0;
    PutU16BE(ip + 10, ns::Fold(ns::SumWords({ip, 20})));
  }
  uint8_t* t = ip + s0.transport;
  // Continues allows PSH on the last segment of a run alone, so taking it from there preserves it.
  t[13] = static_cast<uint8_t>(s0.flags | (last_flags & kTcpPsh));
  // The kernel finishes the checksum of each segment from the pseudo-header sum.
  ns::Ip src, dst;
  Addresses({ip, s0.hdr}, src, dst);
  uint32_t pseudo = ns::PseudoSum(src, dst, 6, static_cast<uint32_t>(len - s0.transport));
  // Fold yields the complement that a finished checksum needs; inverting it gives back the plain
  // sum.
  PutU16BE(t + 16, static_cast<uint16_t>(~ns::Fold(pseudo)));
  VnetHeader& h = joined_vnet_;
  h = VnetHeader{};
  h.flags = kVnetNeedsCsum;
  h.gso_type = v6 ? kVnetGsoTcp6 : kVnetGsoTcp4;
  h.hdr_len = static_cast<uint16_t>(s0.hdr);
  h.gso_size = static_cast<uint16_t>(s0.payload);
  h.csum_start = static_cast<uint16_t>(s0.transport);
  h.csum_offset = 16;
  if (::writev(fd_, iov_.data(), static_cast<int>(iov_.size())) < 0) ++counters_.write_errors;
  counters_.coalesced += end - first;
}

// Run returns at least i + 1, so the loop advances. The queue is emptied whether or not the writes
// succeed, and clear keeps the capacity for the next batch.
void TunIo::Flush() {
  for (size_t i = 0; i < queue_ends_.size();) {
    size_t end = Run(i);
    WriteRun(i, end);
    i = end;
  }
  queue_.clear();
  queue_ends_.clear();
}

}  // namespace kit::os
