// The wire forms of RakNet (protocol version 11) as the QRVN-V2 test server reads and writes
// them: the offline handshake messages, addresses, connected datagrams with their frames, and
// ACK/NACK records. Pure functions over bytes; the server's reliability engine and listener
// are built on them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "kit/net/addr.h"

namespace qv::qrvnserver::rak {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kProtocolVersion = 11;

// Message identifiers (first byte of an offline datagram or of a connected message).
enum Id : uint8_t {
  kConnectedPing = 0x00,
  kUnconnectedPing = 0x01,
  kConnectedPong = 0x03,
  kDetectLostConnections = 0x04,
  kOpenRequest1 = 0x05,
  kOpenReply1 = 0x06,
  kOpenRequest2 = 0x07,
  kOpenReply2 = 0x08,
  kConnectionRequest = 0x09,
  kConnectionAccepted = 0x10,
  kNewIncomingConnection = 0x13,
  kDisconnect = 0x15,
  kIncompatibleProtocol = 0x19,
  kUnconnectedPong = 0x1C,
};

// Flags of the first byte of a connected datagram.
inline constexpr uint8_t kDatagramValid = 0x80;
inline constexpr uint8_t kDatagramAck = 0x40;
inline constexpr uint8_t kDatagramNack = 0x20;
// What this server sets on its data datagrams (valid, and "needs B and AS" as RakNet sends).
inline constexpr uint8_t kDatagramData = 0x84;

inline constexpr std::array<uint8_t, 16> kMagic = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                   0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

// IP and UDP headers, which the MTU counts but a datagram's payload does not.
inline constexpr size_t kUdpIpOverhead = 28;
// The MTU range this server agrees to: below the smallest a client may ask for nothing fits a
// handshake; above the largest the datagrams would not cross an Ethernet path.
inline constexpr uint16_t kMinMtu = 400;
inline constexpr uint16_t kMaxMtu = 1492;
// The largest datagram accepted from a peer.
inline constexpr size_t kMaxDatagram = 1500;

// ---- 24-bit counters ----

inline constexpr uint32_t kU24Mask = 0xFFFFFF;
// b - a in 24-bit arithmetic, as a signed value: negative when b lies behind a.
int32_t Diff24(uint32_t a, uint32_t b);

// ---- a bounds-checked reader ----

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  bool U8(uint8_t& v);
  bool U16BE(uint16_t& v);
  bool U24LE(uint32_t& v);
  bool U32BE(uint32_t& v);
  bool U64BE(uint64_t& v);
  bool Take(size_t n, std::span<const uint8_t>& out);
  bool Skip(size_t n);
  size_t Left() const { return d_.size() - pos_; }
  std::span<const uint8_t> Rest() const { return d_.subspan(pos_); }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

void PutU16BE(Bytes& b, uint16_t v);
void PutU24LE(Bytes& b, uint32_t v);
void PutU32BE(Bytes& b, uint32_t v);
void PutU64BE(Bytes& b, uint64_t v);

// ---- addresses ----

// Appends `a` in RakNet's form: IPv4 as 7 bytes with the address complemented, IPv6 as 29.
// An invalid address is written as the empty IPv4 address (0.0.0.0, port 0).
void PutAddress(Bytes& b, const kit::net::Socksaddr& a);
// Reads one address; a first byte of 4 (or 0) is IPv4, anything else IPv6.
bool ReadAddress(Reader& r, kit::net::Socksaddr& a);

// ---- offline messages ----

// Open connection request 1: the client's protocol and the MTU its datagram's length stands
// for (the length plus the IP and UDP headers).
struct OpenRequest1 {
  uint8_t protocol = 0;
  uint16_t mtu = 0;
};
std::optional<OpenRequest1> ParseOpenRequest1(std::span<const uint8_t> datagram);
Bytes OpenReply1(uint64_t server_guid, uint16_t mtu);
Bytes IncompatibleProtocol(uint64_t server_guid);

struct OpenRequest2 {
  kit::net::Socksaddr server;
  uint16_t mtu = 0;
  uint64_t client_guid = 0;
};
// This server never asks for security, so a request 2 carries no cookie.
std::optional<OpenRequest2> ParseOpenRequest2(std::span<const uint8_t> datagram);
Bytes OpenReply2(uint64_t server_guid, const kit::net::Socksaddr& client, uint16_t mtu);

// The answer to an unconnected ping (`datagram`), or nothing when it is not a well-formed one.
std::optional<Bytes> UnconnectedPong(std::span<const uint8_t> datagram, uint64_t server_guid,
                                     std::string_view text);

// ---- connected control messages ----

struct ConnectionRequest {
  uint64_t client_guid = 0;
  int64_t time = 0;
};
std::optional<ConnectionRequest> ParseConnectionRequest(std::span<const uint8_t> msg);
// The system addresses this server lists in its accepted message (RakNet's maximum).
inline constexpr int kSystemAddresses = 20;
Bytes ConnectionAccepted(const kit::net::Socksaddr& client, int64_t request_time,
                         int64_t accepted_time);
// A new incoming connection: the server address, 0 to 20 system addresses, two times.
bool ParseNewIncomingConnection(std::span<const uint8_t> msg);
Bytes ConnectedPong(int64_t ping_time, int64_t pong_time);

// ---- frames ----

enum Reliability : uint8_t {
  kUnreliable = 0,
  kUnreliableSequenced = 1,
  kReliable = 2,
  kReliableOrdered = 3,
  kReliableSequenced = 4,
};
inline bool IsReliable(uint8_t r) { return r == 2 || r == 3 || r == 4; }
inline bool IsSequenced(uint8_t r) { return r == 1 || r == 4; }
inline bool IsOrdered(uint8_t r) { return r == 1 || r == 3 || r == 4; }

struct Frame {
  uint8_t reliability = kUnreliable;
  uint32_t message_index = 0;
  uint32_t sequence_index = 0;
  uint32_t order_index = 0;
  uint8_t order_channel = 0;
  bool split = false;
  uint32_t split_count = 0;
  uint16_t split_id = 0;
  uint32_t split_index = 0;
  Bytes payload;
};

// The bytes a frame with this reliability, split or not, takes in front of its payload.
size_t FrameHeaderSize(uint8_t reliability, bool split);
void PutFrame(Bytes& b, const Frame& f);

// A connected data datagram: its sequence number and frames.
struct DataDatagram {
  uint32_t sequence = 0;
  std::vector<Frame> frames;
};
// Reads a whole data datagram (flags byte included). Every frame must be whole and well formed
// (reliability 0 to 4, a non-empty payload, split fields in bounds); otherwise the datagram is
// refused as a whole.
kit::Result<DataDatagram> ParseDataDatagram(std::span<const uint8_t> d);

// ---- ACK and NACK ----

// An inclusive range of datagram sequence numbers.
struct SeqRange {
  uint32_t first = 0, last = 0;
  friend bool operator==(const SeqRange&, const SeqRange&) = default;
};
// Largest count of sequence numbers one ACK or NACK datagram may name.
inline constexpr size_t kMaxAckedPerDatagram = 8192;
// Reads the records of an ACK or NACK datagram (flags byte included).
kit::Result<std::vector<SeqRange>> ParseAckRecords(std::span<const uint8_t> d);
// Builds ACK (`flag` kDatagramAck) or NACK datagrams for `seqs` (any order, duplicates
// allowed): runs of consecutive numbers become range records; each datagram stays within
// `max_size` bytes.
std::vector<Bytes> BuildAcks(uint8_t flag, std::vector<uint32_t> seqs, size_t max_size);

}  // namespace qv::qrvnserver::rak
