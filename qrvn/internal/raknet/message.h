// RakNet messages (protocol version 11): the offline handshake messages the dialer sends and
// reads in plain UDP datagrams, and the connected control messages carried in frames. Encoders
// write the identifier byte first; decoders read the bytes after it. Integers are big-endian
// unless noted.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/base/error.h"
#include "kit/net/addr.h"

namespace qrvn::raknet {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kProtocolVersion = 11;
inline constexpr std::array<uint8_t, 16> kMagic = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                   0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

enum MessageId : uint8_t {
  kConnectedPing = 0x00,
  kUnconnectedPing = 0x01,
  kConnectedPong = 0x03,
  kDetectLostConnections = 0x04,
  kOpenConnectionRequest1 = 0x05,
  kOpenConnectionReply1 = 0x06,
  kOpenConnectionRequest2 = 0x07,
  kOpenConnectionReply2 = 0x08,
  kConnectionRequest = 0x09,
  kConnectionRequestAccepted = 0x10,
  kNewIncomingConnection = 0x13,
  kDisconnectNotification = 0x15,
  kIncompatibleProtocolVersion = 0x19,
  kUnconnectedPong = 0x1C,
};

// "unexpected EOF": a message shorter than its layout.
extern const kit::Error& ErrUnexpectedEnd;

// An IPv4 or IPv6 address and port as RakNet writes it (7 or 29 bytes). The default value is
// the empty address (0.0.0.0 port 0).
struct Addr {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 in the first four bytes
  uint16_t port = 0;

  static Addr FromSocksaddr(const kit::net::Socksaddr& a);  // the empty address for domains
  kit::net::Socksaddr ToSocksaddr() const;
  size_t Size() const { return v6 ? 29 : 7; }
  friend bool operator==(const Addr&, const Addr&) = default;
};
void PutAddr(Bytes& out, const Addr& a);
// Reads one address from the front of `in` (a first byte of 4 or 0 is IPv4, anything else
// IPv6); ErrUnexpectedEnd when it does not fit. `size` receives its length.
kit::Result<Addr> ReadAddr(std::span<const uint8_t> in, size_t& size);

inline constexpr size_t kSystemAddresses = 20;

struct ConnectedPing {
  int64_t ping_time = 0;
  Bytes Marshal() const;
  kit::Status Unmarshal(std::span<const uint8_t> in);
};
struct ConnectedPong {
  int64_t ping_time = 0, pong_time = 0;
  Bytes Marshal() const;
  kit::Status Unmarshal(std::span<const uint8_t> in);
};
struct ConnectionRequest {
  int64_t client_guid = 0, request_time = 0;
  bool secure = false;
  Bytes Marshal() const;
  kit::Status Unmarshal(std::span<const uint8_t> in);
};
struct ConnectionRequestAccepted {
  Addr client_address;
  uint16_t system_index = 0;
  std::vector<Addr> system_addresses;  // 0 to 20 read; 20 written (empty ones added)
  int64_t request_time = 0, accepted_time = 0;
  Bytes Marshal() const;
  kit::Status Unmarshal(std::span<const uint8_t> in);
};
struct NewIncomingConnection {
  Addr server_address;
  std::vector<Addr> system_addresses;
  int64_t ping_time = 0, pong_time = 0;
  Bytes Marshal() const;
  kit::Status Unmarshal(std::span<const uint8_t> in);
};
struct OpenConnectionRequest1 {
  uint8_t protocol = kProtocolVersion;
  uint16_t mtu = 0;
  // Padded with zeros to mtu - 28 bytes. Encodings are kept per MTU and shared.
  const Bytes& Marshal() const;
  kit::Status Unmarshal(std::span<const uint8_t> in);  // the MTU is the length + 1 + 28
};
struct OpenConnectionReply1 {
  uint64_t server_guid = 0;
  bool server_has_security = false;
  uint32_t cookie = 0;
  uint16_t mtu = 0;
  Bytes Marshal() const;
  kit::Status Unmarshal(std::span<const uint8_t> in);
};
struct OpenConnectionRequest2 {
  Addr server_address;
  uint16_t mtu = 0;
  uint64_t client_guid = 0;
  bool server_has_security = false;
  uint32_t cookie = 0;
  Bytes Marshal() const;
  kit::Status Unmarshal(std::span<const uint8_t> in);
};
struct OpenConnectionReply2 {
  uint64_t server_guid = 0;
  Addr client_address;
  uint16_t mtu = 0;
  bool security = false;
  Bytes Marshal() const;
  kit::Status Unmarshal(std::span<const uint8_t> in);
};
struct IncompatibleProtocolVersion {
  uint8_t server_protocol = 0;
  uint64_t server_guid = 0;
  Bytes Marshal() const;
  kit::Status Unmarshal(std::span<const uint8_t> in);
};

// The 33-byte unconnected ping: time (ms since the Unix epoch), magic, client identifier.
Bytes UnconnectedPing(uint64_t time_ms, uint64_t client_guid);
// The unconnected pong answering a ping whose time field was `time_ms`.
Bytes UnconnectedPong(uint64_t time_ms, uint64_t server_guid, std::span<const uint8_t> text);
// Whether `d` is an unconnected pong to a ping carrying `time_field` (its 8 wire bytes).
bool IsPongTo(std::span<const uint8_t> d, std::span<const uint8_t> time_field);

}  // namespace qrvn::raknet
