// mKCP on the wire: the segments of a session, and the packet around them (a header disguise in
// front, then either the plain authenticator or, with a seed, AES-128-GCM).
//
// A packet is `header || protected(segments)`. Segments follow one another inside a packet; all
// numbers are big-endian:
//   common  conv u16, command u8, option u8
//   data    timestamp u32, number u32, sending_next u32, length u16, payload
//   ack     receiving_window u32, receiving_next u32, timestamp u32, count u8, count × number u32
//   others  sending_next u32, receiving_next u32, peer_rto u32   (terminate, ping)
// The plain authenticator is `fnv1a32(length u16 || segments) u32 || length u16 || segments`,
// every byte from the fifth on XORed with the byte four places before it (left to right). With
// a seed: a 12-byte random nonce, then the segments sealed under the first 16 bytes of
// SHA-256(seed), without associated data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kit/base/error.h"

namespace pelorix::common::vmess {
class Aead;
}

namespace pelorix::transport::kcp {

enum class Command : uint8_t { kAck = 0, kData = 1, kTerminate = 2, kPing = 3 };
// The option bit a closing side sets on every segment.
inline constexpr uint8_t kOptionClose = 1;

inline constexpr size_t kDataOverhead = 18;
inline constexpr size_t kAckOverhead = 17;
inline constexpr size_t kCommandSize = 16;
// Numbers one acknowledgement carries at most (its count is one byte; peers send up to 128).
inline constexpr size_t kMaxAckNumbers = 128;

struct Segment {
  uint16_t conv = 0;
  Command command = Command::kPing;
  uint8_t option = 0;
  uint32_t timestamp = 0;         // data, ack
  uint32_t number = 0;            // data
  uint32_t sending_next = 0;      // data, terminate, ping
  uint32_t receiving_next = 0;    // ack, terminate, ping
  uint32_t receiving_window = 0;  // ack
  uint32_t peer_rto = 0;          // terminate, ping
  std::vector<uint8_t> payload;   // data
  std::vector<uint32_t> numbers;  // ack
};

void AppendSegment(const Segment& s, std::vector<uint8_t>& out);
// Every segment of a packet's plain contents. Fails, naming what is wrong, on a segment cut
// short, an unknown command, or no segment at all.
kit::Result<std::vector<Segment>> ReadSegments(std::span<const uint8_t> in);

// The header disguises: "none", "srtp", "utp", "wechat-video", "dtls", "wireguard".
class PacketHeader {
 public:
  static kit::Result<PacketHeader> New(const std::string& type);
  size_t Size() const;
  // Writes Size() bytes and moves the header's counters on.
  void Write(uint8_t* out);

 private:
  enum class Kind { kNone, kSRTP, kUTP, kWechatVideo, kDTLS, kWireGuard };
  Kind kind_ = Kind::kNone;
  uint16_t id_ = 0;     // srtp number, utp connection id, dtls epoch
  uint32_t count_ = 0;  // wechat-video and dtls sequence
  uint16_t length_ = 17;
};

// Header plus protection for the packets of one session (not shared between threads).
class PacketCodec {
 public:
  // `seed` empty: the plain authenticator.
  static kit::Result<std::unique_ptr<PacketCodec>> New(const std::string& header,
                                                       const std::string& seed);
  ~PacketCodec();
  // Bytes a packet carries around its segments.
  size_t Overhead() const;
  std::vector<uint8_t> Seal(std::span<const uint8_t> segments);
  // The segments' bytes of a packet (in `packet`'s own storage); fails on a packet that does not
  // authenticate.
  kit::Result<std::span<const uint8_t>> Open(std::span<uint8_t> packet);

 private:
  PacketCodec() = default;
  PacketHeader header_;
  std::unique_ptr<common::vmess::Aead> aead_;
};

}  // namespace pelorix::transport::kcp
