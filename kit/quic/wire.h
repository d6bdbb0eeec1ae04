// The QUIC version 1 wire format (RFC 9000 12-19, RFC 9221): variable-length integers, long and
// short packet headers, every frame type, and transport parameters. Parsing never trusts a
// count from the peer: every length is checked against the bytes at hand and every list
// against a named bound before anything is reserved for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/base/error.h"

namespace kit::quic {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint32_t kVersion1 = 1;
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;
// Connection ids are at most 20 bytes in version 1.
inline constexpr size_t kMaxCidLen = 20;
// ACK ranges taken from one frame: more than a window of real gaps never happens between honest
// peers, and each range costs a loop step when acknowledgements are processed.
inline constexpr size_t kMaxAckRanges = 256;
// A UDP payload is at most this long (RFC 9000 18.2).
inline constexpr size_t kMaxUdpPayload = 65527;

// Transport error codes (RFC 9000 20.1).
enum class TransportError : uint64_t {
  kNoError = 0x0,
  kInternalError = 0x1,
  kConnectionRefused = 0x2,
  kFlowControlError = 0x3,
  kStreamLimitError = 0x4,
  kStreamStateError = 0x5,
  kFinalSizeError = 0x6,
  kFrameEncodingError = 0x7,
  kTransportParameterError = 0x8,
  kConnectionIdLimitError = 0x9,
  kProtocolViolation = 0xa,
  kInvalidToken = 0xb,
  kApplicationError = 0xc,
  kCryptoBufferExceeded = 0xd,
  kKeyUpdateError = 0xe,
  kAeadLimitReached = 0xf,
  kNoViablePath = 0x10,
  kCryptoError = 0x100,  // plus the TLS alert
};

// A parse or protocol failure with the transport error the connection closes with.
struct WireError {
  TransportError code;
  std::string reason;
};

// --- variable-length integers (RFC 9000 16) ---
size_t VarintLen(uint64_t v);
void AppendVarint(Bytes& out, uint64_t v);
// Writes `v` at `p` in exactly `len` bytes (1, 2, 4 or 8); `v` must fit.
void PutVarint(uint8_t* p, uint64_t v, size_t len);

// The byte reader with QUIC's variable-length integers.
struct WireReader : ByteReader {
  using ByteReader::ByteReader;
  uint64_t Varint();
};

// --- packet headers (RFC 9000 17) ---
enum class PacketType : uint8_t { kInitial = 0, kZeroRtt = 1, kHandshake = 2, kRetry = 3, kShort };

struct PacketHeader {
  bool long_header = false;
  PacketType type = PacketType::kShort;
  uint32_t version = 0;  // 0 in a Version Negotiation packet
  ByteView dcid;
  ByteView scid;
  ByteView token;  // Initial
  // Where the (protected) packet number starts, and where this packet ends in the datagram.
  size_t pn_offset = 0;
  size_t packet_len = 0;
  // Version Negotiation: the versions listed.
  ByteView versions;
};

// Parses the header of the packet at the start of `datagram` (coalesced packets follow it at
// `packet_len`). Short headers carry no length: their connection id is `short_dcid_len` bytes.
Result<PacketHeader> ParseHeader(ByteView datagram, size_t short_dcid_len);

// The first byte of a long header before protection, with a 4-byte packet number field.
uint8_t LongHeaderByte(PacketType type, size_t pn_len);

// --- frames (RFC 9000 19, RFC 9221 4) ---
namespace frame {
inline constexpr uint64_t kPadding = 0x00, kPing = 0x01, kAck = 0x02, kAckEcn = 0x03,
                          kResetStream = 0x04, kStopSending = 0x05, kCrypto = 0x06,
                          kNewToken = 0x07, kStream = 0x08,  // 0x08-0x0f
    kMaxData = 0x10, kMaxStreamData = 0x11, kMaxStreamsBidi = 0x12, kMaxStreamsUni = 0x13,
                          kDataBlocked = 0x14, kStreamDataBlocked = 0x15,
                          kStreamsBlockedBidi = 0x16, kStreamsBlockedUni = 0x17,
                          kNewConnectionId = 0x18, kRetireConnectionId = 0x19,
                          kPathChallenge = 0x1a, kPathResponse = 0x1b, kCloseTransport = 0x1c,
                          kCloseApplication = 0x1d, kHandshakeDone = 0x1e, kDatagram = 0x30,
                          kDatagramLen = 0x31;
}  // namespace frame

// One range of acknowledged packet numbers, both ends included.
struct AckRange {
  uint64_t smallest = 0;
  uint64_t largest = 0;
};

struct Frame {
  uint64_t type = 0;  // STREAM frames: 0x08 with the flags in `fin` and the data fields
  uint64_t stream_id = 0;
  uint64_t offset = 0;
  // MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS, *_BLOCKED: the limit; CONNECTION_CLOSE and
  // RESET_STREAM, STOP_SENDING: the error code.
  uint64_t value = 0;
  uint64_t final_size = 0;
  uint64_t frame_type = 0;  // CONNECTION_CLOSE (transport)
  uint64_t sequence = 0;    // NEW_CONNECTION_ID, RETIRE_CONNECTION_ID
  uint64_t retire_prior_to = 0;
  uint64_t ack_delay = 0;
  bool fin = false;
  // STREAM, CRYPTO, DATAGRAM data; NEW_TOKEN token; CONNECTION_CLOSE reason; NEW_CONNECTION_ID
  // connection id.
  ByteView data;
  std::array<uint8_t, 16> reset_token{};
  std::array<uint8_t, 8> path_data{};
  // ACK: descending, disjoint.
  std::vector<AckRange> ranges;
  uint64_t ecn[3] = {};
};

// Parses the next frame from `r`. Fails with the error the connection closes with.
std::optional<WireError> ParseFrame(WireReader& r, Frame& f);
// Whether a frame type may appear in a packet of `type` (RFC 9000 12.4).
bool FrameAllowed(uint64_t frame_type, PacketType type);
// Ack-eliciting frames: everything but PADDING, ACK and CONNECTION_CLOSE.
inline bool AckEliciting(uint64_t t) {
  return t != frame::kPadding && t != frame::kAck && t != frame::kAckEcn &&
         t != frame::kCloseTransport && t != frame::kCloseApplication;
}

// Encoders append one frame.
void AppendAck(Bytes& out, std::span<const AckRange> descending, uint64_t ack_delay);
void AppendCrypto(Bytes& out, uint64_t offset, ByteView data);
// A STREAM frame with an explicit length (and offset when non-zero).
void AppendStream(Bytes& out, uint64_t stream_id, uint64_t offset, ByteView data, bool fin);
// The same frame's fields followed by room for its `len` bytes of data (their contents left
// to the caller); returns where the data goes.
size_t AppendStreamRoom(Bytes& out, uint64_t stream_id, uint64_t offset, size_t len, bool fin);
size_t StreamFrameOverhead(uint64_t stream_id, uint64_t offset, size_t len);
void AppendDatagram(Bytes& out, ByteView data);
void AppendSimple(Bytes& out, uint64_t type, uint64_t value);  // MAX_DATA, MAX_STREAMS, ...
void AppendTwo(Bytes& out, uint64_t type, uint64_t a, uint64_t b);  // MAX_STREAM_DATA, ...
void AppendResetStream(Bytes& out, uint64_t stream_id, uint64_t code, uint64_t final_size);
void AppendNewConnectionId(Bytes& out, uint64_t seq, uint64_t retire_prior_to, ByteView cid,
                           const std::array<uint8_t, 16>& reset_token);
void AppendClose(Bytes& out, bool application, uint64_t code, uint64_t frame_type,
                 std::string_view reason);

// --- transport parameters (RFC 9000 18, RFC 9221 3) ---
struct TransportParameters {
  std::optional<Bytes> original_dcid;
  std::optional<Bytes> initial_scid;
  std::optional<Bytes> retry_scid;
  std::optional<std::array<uint8_t, 16>> stateless_reset_token;
  uint64_t max_idle_timeout_ms = 0;
  uint64_t max_udp_payload_size = kMaxUdpPayload;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t ack_delay_exponent = 3;
  uint64_t max_ack_delay_ms = 25;
  bool disable_active_migration = false;
  uint64_t active_connection_id_limit = 2;
  // Zero: DATAGRAM frames are not accepted.
  uint64_t max_datagram_frame_size = 0;
};

Bytes EncodeTransportParameters(const TransportParameters& p);
// Checks every value's range and that a client sends no server-only parameter.
Result<TransportParameters> DecodeTransportParameters(ByteView data, bool from_server);

}  // namespace kit::quic
