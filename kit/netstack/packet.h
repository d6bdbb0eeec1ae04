// IPv4/IPv6 packets as the stack sees them: a parser that checks every length and checksum
// before anything reads a field, builders for the packets the stack sends, and the Internet
// checksum with its incremental update.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kit/base/error.h"
#include "kit/net/addr.h"

namespace kit::netstack {

// An IP address in network byte order: 4 bytes used for IPv4, 16 for IPv6.
struct Ip {
  std::array<uint8_t, 16> b{};
  bool v6 = false;

  static Ip FromAddr(const net::IpAddr& a);
  net::IpAddr ToAddr() const;
  size_t Size() const { return v6 ? 16 : 4; }
  friend bool operator==(const Ip&, const Ip&) = default;
};

// One transport flow seen from the device: the client's address and the destination it
// talks to.
struct FlowKey {
  Ip src, dst;
  uint16_t sport = 0, dport = 0;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
  net::Socksaddr Source() const { return {src.ToAddr(), sport}; }
  net::Socksaddr Destination() const { return {dst.ToAddr(), dport}; }
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const;
};

inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr uint8_t kProtoIcmp6 = 58;

// TCP flag bits.
inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kPsh = 0x08;
inline constexpr uint8_t kAck = 0x10;
inline constexpr uint8_t kUrg = 0x20;

// A SACK block (RFC 2018): the sequence numbers [start, end) are held by the receiver.
struct SackBlock {
  uint32_t start = 0, end = 0;
  friend bool operator==(const SackBlock&, const SackBlock&) = default;
};
inline constexpr size_t kMaxSackBlocks = 4;

struct TcpOptions {
  uint16_t mss = 0;         // 0: absent
  int wscale = -1;          // -1: absent
  bool sack_permitted = false;
  bool timestamps = false;  // RFC 7323 timestamps present: ts_val and ts_ecr
  uint32_t ts_val = 0, ts_ecr = 0;
  uint8_t sack_count = 0;   // blocks in `sack`; the builder sends those that fit
  std::array<SackBlock, kMaxSackBlocks> sack{};
};

struct TcpHeader {
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  TcpOptions opts;
};

// Where a fragment belongs: its datagram's identification, its place in the datagram, and
// how long the part before its data is (IPv4: the header; IPv6: the headers before the
// fragment header, which every fragment repeats).
struct FragmentInfo {
  uint32_t id = 0;          // IPv4: 16 bits; IPv6: 32 bits
  uint32_t offset = 0;      // in bytes
  bool more = false;        // more fragments follow
  size_t header_len = 0;
  size_t next_header_at = 0;  // IPv6: the byte that names the fragment header
};

// A parsed packet. Spans point into the buffer given to Parse.
struct Parsed {
  Ip src, dst;
  uint8_t proto = 0;   // transport protocol (after IPv6 extension headers)
  uint8_t ttl = 0;
  std::span<const uint8_t> ip;         // the whole IP packet (trimmed to its stated length)
  std::span<const uint8_t> transport;  // transport header and payload
  uint16_t sport = 0, dport = 0;       // TCP and UDP
  TcpHeader tcp;                       // TCP only
  std::span<const uint8_t> payload;    // TCP/UDP payload, ICMP body after the 4-byte header
  uint8_t icmp_type = 0, icmp_code = 0;
  bool fragment = false;  // a fragment: the transport fields are not parsed; `transport` is
                          // the fragment's data
  FragmentInfo frag;      // fragments only
};

// Parses and verifies one packet. Errors name what is wrong; nothing is read out of bounds.
// `transport_checksum`: false when someone trustworthy (the kernel, for its own packets) already
// vouched for the TCP or UDP checksum, which then goes unchecked and may hold only the
// pseudo-header sum.
Result<Parsed> Parse(std::span<const uint8_t> pkt, bool transport_checksum = true);

// Internet checksum (RFC 1071): the one's-complement sum of 16-bit words, folded.
uint32_t SumWords(std::span<const uint8_t> data, uint32_t sum = 0);
uint16_t Fold(uint32_t sum);
// The sum over the pseudo header of a transport checksum.
uint32_t PseudoSum(const Ip& src, const Ip& dst, uint8_t proto, uint32_t length);
// Updates a checksum field for one 16-bit word changing from `old_word` to `new_word`
// (RFC 1624, eqn. 3).
uint16_t UpdateChecksum(uint16_t check, uint16_t old_word, uint16_t new_word);

// Builders. Each appends one complete IP packet (with checksums) to `out`.
struct TcpSegment {
  FlowKey key;  // src/sport are the sender
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  TcpOptions opts;
  std::span<const uint8_t> payload;
  // More payload after `payload` (a buffer that wrapped around); usually empty.
  std::span<const uint8_t> payload_tail;
  // The checksum field gets only the pseudo-header sum, for a device that completes it.
  bool open_checksum = false;
};
void BuildTcp(const TcpSegment& s, std::vector<uint8_t>& out);
void BuildUdp(const FlowKey& key, std::span<const uint8_t> payload, std::vector<uint8_t>& out);
// An ICMP or ICMPv6 message from `src` to `dst`: type, code, the 4 bytes after the checksum,
// then `body`.
void BuildIcmp(const Ip& src, const Ip& dst, uint8_t type, uint8_t code, uint32_t rest,
               std::span<const uint8_t> body, std::vector<uint8_t>& out);
// Splits the IP packet `pkt` into fragments of at most `mtu` bytes each, written one after
// another to `out` with the end of each in `ends` (both cleared first); `id` identifies the
// datagram. False, with nothing written, when the packet may not be fragmented (IPv4 with
// "don't fragment" set) or the MTU leaves no room for data.
bool Fragment(std::span<const uint8_t> pkt, size_t mtu, uint32_t id, std::vector<uint8_t>& out,
              std::vector<size_t>& ends);
// Destination unreachable (port unreachable for UDP, administratively prohibited otherwise)
// quoting the start of `offending`, sent from the offending packet's destination.
void BuildUnreachable(const Parsed& offending, bool port_unreachable, std::vector<uint8_t>& out);
// Time exceeded ("fragment reassembly time exceeded") to the sender of a datagram that was
// never completed, from its destination, quoting `first`: the start of its first fragment.
void BuildReassemblyTimeExceeded(const Ip& sender, const Ip& destination,
                                 std::span<const uint8_t> first, std::vector<uint8_t>& out);

}  // namespace kit::netstack
