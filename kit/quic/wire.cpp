/*
 * Turns the unencrypted parts of QUIC packets into structs and back: variable-length integers,
 * packet headers, frames and the handshake's transport parameters. Every decoder pulls fields from
 * a WireReader that runs forward over its input, reads a few fields and then tests ok() once, so a
 * failed read has to stay failed until that test. The encoders append to the end of a growing byte
 * buffer and report no errors, so their callers must pass values that fit. Both directions rest on
 * the same varint pair, and ParseFrame reads back the layouts that the Append functions for frames
 * write.
 */
#include "kit/quic/wire.h"

#include <cstring>

namespace kit::quic {

// The shortest encoding that holds v: 6, 14, 30 or 62 bits of value beside the two-bit length
// prefix. 63 takes one byte and 64 takes two.
size_t VarintLen(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  return 8;
}

// Writes v big-endian in exactly len bytes, then marks the length in the top two bits of the
// first. len must be 1, 2, 4 or 8 and v must leave those two bits free, or the prefix mixes with
// the value. For 300 (0x012c) in two bytes the loop stores 0x01 0x2c and the prefix 0x40 makes it
// 0x41 0x2c.
void PutVarint(uint8_t* p, uint64_t v, size_t len) {
  // Indexed by the length itself; the zeros at 0, 3, 5, 6 and 7 only fill lengths that no varint
  // has.
  static const uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  for (size_t i = 0; i < len; ++i) p[len - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  p[0] |= kPrefix[len];
}

// The start is kept as an index taken before the resize, since growing the buffer may move its
// storage.
void AppendVarint(Bytes& out, uint64_t v) {
  const size_t len = VarintLen(v);
  const size_t at = out.size();
  out.resize(at + len);
  PutVarint(out.data() + at, v, len);
}

// Peeks at the first byte for the length without consuming it, then reads the whole field, prefix
// included, and masks the prefix off. 0x41 0x2c has top bits 01, so two bytes are read as 0x412c
// and the mask 0x3fff leaves 300. Longer encodings than needed are accepted. The result means
// nothing unless ok() still holds.
uint64_t WireReader::Varint() {
  const ByteView rest = Rest();
  if (rest.empty()) {
    Fail();
    return 0;
  }
  const size_t len = size_t{1} << (rest[0] >> 6);
  uint64_t v = N(len);
  return v & (len == 1 ? 0x3f : len == 2 ? 0x3fff : len == 4 ? 0x3fffffff : kMaxVarint);
}

// Reads only what can be read before header protection is removed: it stops at the packet number
// and leaves that field's length alone. packet_len tells the caller where this packet ends, so
// that a further packet in the same datagram can be parsed from there.
Result<PacketHeader> ParseHeader(ByteView datagram, size_t short_dcid_len) {
  WireReader r{datagram};
  PacketHeader h;
  const uint8_t first = r.U8();
  if (!r.ok()) return Fail(Error("quic: empty packet"));
  // A clear top bit means a short header. It carries neither the length of its connection id nor
  // its own length, so the caller supplies the first and the packet takes the rest of the
  // datagram.
  if (!(first & 0x80)) {
    if (!(first & 0x40)) return Fail(Error("quic: fixed bit not set"));
    h.dcid = r.Take(short_dcid_len);
    if (!r.ok()) return Fail(Error("quic: short header truncated"));
    h.pn_offset = r.Pos();
    h.packet_len = datagram.size();
    return h;
  }
  h.long_header = true;
  h.version = static_cast<uint32_t>(r.N(4));
  const size_t dcid_len = r.U8();
  // This one test also covers the four version bytes read before. The length limit binds version 1
  // only: another version may use longer ids, and they must still be parsed for the packet to be
  // answered.
  if (!r.ok() || (dcid_len > kMaxCidLen && h.version == kVersion1)) {
    return Fail(Error("quic: bad destination connection id"));
  }
  h.dcid = r.Take(dcid_len);
  const size_t scid_len = r.U8();
  if (!r.ok() || (scid_len > kMaxCidLen && h.version == kVersion1)) {
    return Fail(Error("quic: bad source connection id"));
  }
  h.scid = r.Take(scid_len);
  if (!r.ok()) return Fail(Error("quic: long header truncated"));
  // Version zero marks a Version Negotiation packet: all that is left is the list of versions,
  // kept here as raw bytes.
  if (h.version == 0) {
    h.versions = r.Take(r.Left());
    h.packet_len = datagram.size();
    return h;
  }
  if (h.version != kVersion1) {
    h.packet_len = datagram.size();
    return h;  // answered with Version Negotiation by a server, dropped by a client
  }
  // Tested only now, because the bit has this meaning only in version 1; the packets returned
  // above may have it clear.
  if (!(first & 0x40)) return Fail(Error("quic: fixed bit not set"));
  // Bits 4 and 5 hold the type, so the enumerators of the long header types must equal their wire
  // values.
  h.type = static_cast<PacketType>((first >> 4) & 0x03);
  if (h.type == PacketType::kRetry) {
    // A Retry packet ends in a 16-byte integrity tag and has no length or packet number. The token
    // is what stands before the tag, and may be empty here.
    if (r.Left() < 16) return Fail(Error("quic: Retry packet truncated"));
    h.token = r.Take(r.Left() - 16);
    h.packet_len = datagram.size();
    return h;
  }
  if (h.type == PacketType::kInitial) {
    const uint64_t token_len = r.Varint();
    if (!r.ok() || token_len > r.Left()) return Fail(Error("quic: bad token length"));
    h.token = r.Take(token_len);
  }
  // The length counts the packet number and the payload, not the header before it. With the reader
  // at 30 and a length of 100 the packet ends at 130, and bytes after that belong to the next
  // packet.
  const uint64_t length = r.Varint();
  if (!r.ok() || length > r.Left()) return Fail(Error("quic: bad packet length"));
  if (length < 1) return Fail(Error("quic: packet without a packet number"));
  h.pn_offset = r.Pos();
  h.packet_len = r.Pos() + length;
  return h;
}

// 0xc0 sets the long header bit and the fixed bit; the low two bits hold the packet number's
// length less one, so pn_len must be 1 to 4. A type of value 2 with a four-byte number gives 0xc0
// | 0x20 | 0x03 = 0xe3.
uint8_t LongHeaderByte(PacketType type, size_t pn_len) {
  return static_cast<uint8_t>(0xc0 | static_cast<uint8_t>(type) << 4 | (pn_len - 1));
}

namespace {

std::optional<WireError> Bad(const char* what) {
  return WireError{TransportError::kFrameEncodingError, what};
}

}  // namespace

// Reads one frame and leaves the reader just after it; no value returned means success. f can be
// reused from frame to frame: only fin and data are reset for each, so other fields may hold
// values of an earlier frame and count only for the types that set them. After an error f may be
// half filled.
std::optional<WireError> ParseFrame(WireReader& r, Frame& f) {
  f.type = r.Varint();
  if (!r.ok()) return Bad("quic: truncated frame type");
  f.fin = false;
  f.data = {};
  switch (f.type) {
    case frame::kPadding:
      // A run of padding is one frame.
      {
        // The first zero was already consumed as the frame type, so a single padding byte leaves
        // nothing to skip here.
        const ByteView rest = r.Rest();
        size_t zeros = 0;
        while (zeros < rest.size() && rest[zeros] == 0) ++zeros;
        r.Take(zeros);
      }
      return std::nullopt;
    case frame::kPing:
    case frame::kHandshakeDone:
      return std::nullopt;
    case frame::kAck:
    case frame::kAckEcn: {
      const uint64_t largest = r.Varint();
      f.ack_delay = r.Varint();
      const uint64_t count = r.Varint();
      const uint64_t first = r.Varint();
      if (!r.ok()) return Bad("quic: truncated ACK frame");
      // Ranges are sent as distances downward from the largest number, so each subtraction needs a
      // check first or it would wrap to a huge packet number.
      if (first > largest) return Bad("quic: ACK range below zero");
      // count leaves out the first range, so refusing equality keeps the total within
      // kMaxAckRanges. Being ahead of the loop, the test also bounds the work a peer can ask for.
      if (count >= kMaxAckRanges) return Bad("quic: too many ACK ranges");
      f.ranges.clear();
      f.ranges.push_back({largest - first, largest});
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t gap = r.Varint();
        const uint64_t len = r.Varint();
        if (!r.ok()) return Bad("quic: truncated ACK frame");
        const uint64_t prev_smallest = f.ranges.back().smallest;
        // The gap is one less than the number of missing packets between two ranges. After 8..10,
        // a gap of 1 and a length of 3 give hi = 8 - 1 - 2 = 5 and the range 2..5, with 6 and 7
        // missing. The ranges therefore come out in descending order and never touch. A varint is
        // below 2^62, so gap + 2 cannot wrap.
        if (prev_smallest < gap + 2) return Bad("quic: ACK range below zero");
        const uint64_t hi = prev_smallest - gap - 2;
        if (len > hi) return Bad("quic: ACK range below zero");
        f.ranges.push_back({hi - len, hi});
      }
      if (f.type == frame::kAckEcn) {
        // The ECN counts follow the last range; a plain ACK leaves f.ecn as it was.
        for (uint64_t& c : f.ecn) c = r.Varint();
        if (!r.ok()) return Bad("quic: truncated ACK frame");
      }
      return std::nullopt;
    }
    case frame::kResetStream:
      f.stream_id = r.Varint();
      f.value = r.Varint();
      f.final_size = r.Varint();
      return r.ok() ? std::nullopt : Bad("quic: truncated RESET_STREAM frame");
    case frame::kStopSending:
      f.stream_id = r.Varint();
      f.value = r.Varint();
      return r.ok() ? std::nullopt : Bad("quic: truncated STOP_SENDING frame");
    case frame::kCrypto: {
      f.offset = r.Varint();
      const uint64_t len = r.Varint();
      if (!r.ok() || len > r.Left()) return Bad("quic: truncated CRYPTO frame");
      // Both terms are below 2^62, so the sum cannot wrap before it is compared.
      if (f.offset + len > kMaxVarint) return Bad("quic: CRYPTO data past the largest offset");
      f.data = r.Take(len);
      return std::nullopt;
    }
    case frame::kNewToken: {
      const uint64_t len = r.Varint();
      if (!r.ok() || len > r.Left() || len == 0) return Bad("quic: bad NEW_TOKEN frame");
      f.data = r.Take(len);
      return std::nullopt;
    }
    case frame::kMaxData:
    case frame::kMaxStreamsBidi:
    case frame::kMaxStreamsUni:
    case frame::kDataBlocked:
    case frame::kStreamsBlockedBidi:
    case frame::kStreamsBlockedUni:
      f.value = r.Varint();
      if (!r.ok()) return Bad("quic: truncated frame");
      // A stream id spends its two low bits on the stream's kind, so more than 2^60 streams of one
      // kind could not be numbered in a 62-bit varint. The two data limits in this group have no
      // such bound.
      if ((f.type == frame::kMaxStreamsBidi || f.type == frame::kMaxStreamsUni ||
           f.type == frame::kStreamsBlockedBidi || f.type == frame::kStreamsBlockedUni) &&
          f.value > (uint64_t{1} << 60)) {
        return Bad("quic: stream count past 2^60");
      }
      return std::nullopt;
    case frame::kMaxStreamData:
    case frame::kStreamDataBlocked:
      f.stream_id = r.Varint();
      f.value = r.Varint();
      return r.ok() ? std::nullopt : Bad("quic: truncated frame");
    case frame::kNewConnectionId: {
      f.sequence = r.Varint();
      f.retire_prior_to = r.Varint();
      // This length is a plain byte, not a varint, and an empty id is refused.
      const size_t len = r.U8();
      if (!r.ok() || len < 1 || len > kMaxCidLen) return Bad("quic: bad NEW_CONNECTION_ID frame");
      if (f.retire_prior_to > f.sequence) return Bad("quic: retire_prior_to past the sequence");
      f.data = r.Take(len);
      ByteView token = r.Take(16);
      // The token must be known to be complete before the copy below reads 16 bytes from it.
      if (!r.ok()) return Bad("quic: truncated NEW_CONNECTION_ID frame");
      std::memcpy(f.reset_token.data(), token.data(), 16);
      return std::nullopt;
    }
    case frame::kRetireConnectionId:
      f.sequence = r.Varint();
      return r.ok() ? std::nullopt : Bad("quic: truncated RETIRE_CONNECTION_ID frame");
    case frame::kPathChallenge:
    case frame::kPathResponse: {
      ByteView d = r.Take(8);
      if (!r.ok()) return Bad("quic: truncated path frame");
      std::memcpy(f.path_data.data(), d.data(), 8);
      return std::nullopt;
    }
    case frame::kCloseTransport:
    case frame::kCloseApplication: {
      f.value = r.Varint();
      // Only the transport form names the frame that caused the close; for an application close
      // f.frame_type keeps its former value.
      if (f.type == frame::kCloseTransport) f.frame_type = r.Varint();
      const uint64_t len = r.Varint();
      if (!r.ok() || len > r.Left()) return Bad("quic: truncated CONNECTION_CLOSE frame");
      f.data = r.Take(len);
      return std::nullopt;
    }
    case frame::kDatagram:
      // Without a length the data runs to the end of the packet, so no frame can follow this one.
      f.data = r.Take(r.Left());
      return std::nullopt;
    case frame::kDatagramLen: {
      const uint64_t len = r.Varint();
      if (!r.ok() || len > r.Left()) return Bad("quic: truncated DATAGRAM frame");
      f.data = r.Take(len);
      return std::nullopt;
    }
    default:
      break;
  }
  // All eight STREAM types share this path, their low three bits being flags. 0x0d has the offset
  // and fin bits but no length bit, so its data runs to the end of the packet. The flags are taken
  // before f.type is overwritten with the one value that callers see.
  if (f.type >= 0x08 && f.type <= 0x0f) {
    const bool has_off = f.type & 0x04, has_len = f.type & 0x02;
    f.fin = f.type & 0x01;
    f.type = frame::kStream;
    f.stream_id = r.Varint();
    f.offset = has_off ? r.Varint() : 0;
    // Left() must be asked after the id and the offset are consumed, or their bytes would count as
    // data.
    uint64_t len = has_len ? r.Varint() : r.Left();
    if (!r.ok() || len > r.Left()) return Bad("quic: truncated STREAM frame");
    if (f.offset + len > kMaxVarint) return Bad("quic: STREAM data past the largest offset");
    f.data = r.Take(len);
    return std::nullopt;
  }
  return Bad("quic: unknown frame type");
}

// Short header packets may carry any frame; every other type is held to the six listed here, which
// leave out the application form of CONNECTION_CLOSE.
bool FrameAllowed(uint64_t t, PacketType type) {
  if (type == PacketType::kShort) return true;
  return t == frame::kPadding || t == frame::kPing || t == frame::kAck || t == frame::kAckEcn ||
         t == frame::kCrypto || t == frame::kCloseTransport;
}

void AppendAck(Bytes& out, std::span<const AckRange> ranges, uint64_t ack_delay) {
  AppendVarint(out, frame::kAck);
  AppendVarint(out, ranges[0].largest);
  AppendVarint(out, ack_delay);
  AppendVarint(out, ranges.size() - 1);
  AppendVarint(out, ranges[0].largest - ranges[0].smallest);
  for (size_t i = 1; i < ranges.size(); ++i) {
    AppendVarint(out, ranges[i - 1].smallest - ranges[i].largest - 2);
    AppendVarint(out, ranges[i].largest - ranges[i].smallest);
  }
}

void AppendCrypto(Bytes& out, uint64_t offset, ByteView data) {
  AppendVarint(out, frame::kCrypto);
  AppendVarint(out, offset);
  AppendVarint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

// The bytes AppendStreamRoom adds besides the data, for fitting a frame into a packet. It depends
// on len: going from 63 to 64 bytes of data costs one more byte of header.
size_t StreamFrameOverhead(uint64_t stream_id, uint64_t offset, size_t len) {
  return 1 + VarintLen(stream_id) + (offset ? VarintLen(offset) : 0) + VarintLen(len);
}

// Writes the header and leaves len bytes of room after it, returning the index in out where they
// start; the caller must fill them. An index stays valid when out grows again, where a pointer
// might not. Stream 4, offset 0 and 5 bytes need one byte each for type, id and length, so the
// data starts 3 bytes past the old end.
size_t AppendStreamRoom(Bytes& out, uint64_t stream_id, uint64_t offset, size_t len, bool fin) {
  // The frame grows `out` once: its fields are written into the room.
  const uint64_t type = frame::kStream | 0x02 | (offset ? 0x04 : 0) | (fin ? 0x01 : 0);
  const size_t type_len = VarintLen(type), id_len = VarintLen(stream_id);
  const size_t offset_len = offset ? VarintLen(offset) : 0, len_len = VarintLen(len);
  size_t at = out.size();
  out.resize(at + type_len + id_len + offset_len + len_len + len);
  uint8_t* p = out.data() + at;
  PutVarint(p, type, type_len);
  p += type_len;
  PutVarint(p, stream_id, id_len);
  p += id_len;
  // Must agree with the offset bit in the type: a zero offset is left out and the parser takes its
  // absence as zero.
  if (offset) {
    PutVarint(p, offset, offset_len);
    p += offset_len;
  }
  PutVarint(p, len, len_len);
  return at + type_len + id_len + offset_len + len_len;
}

void AppendStream(Bytes& out, uint64_t stream_id, uint64_t offset, ByteView data, bool fin) {
  const size_t at = AppendStreamRoom(out, stream_id, offset, data.size(), fin);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(out.data() + at, data.data(), data.size());
}

// Uses the form with a length, so other frames can follow in the same packet.
void AppendDatagram(Bytes& out, ByteView data) {
  AppendVarint(out, frame::kDatagramLen);
  AppendVarint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

void AppendSimple(Bytes& out, uint64_t type, uint64_t value) {
  AppendVarint(out, type);
  AppendVarint(out, value);
}

void AppendTwo(Bytes& out, uint64_t type, uint64_t a, uint64_t b) {
  AppendVarint(out, type);
  AppendVarint(out, a);
  AppendVarint(out, b);
}

void AppendResetStream(Bytes& out, uint64_t stream_id, uint64_t code, uint64_t final_size) {
  AppendVarint(out, frame::kResetStream);
  AppendVarint(out, stream_id);
  AppendVarint(out, code);
  AppendVarint(out, final_size);
}

void AppendNewConnectionId(Bytes& out, uint64_t seq, uint64_t retire_prior_to, ByteView cid,
                           const std::array<uint8_t, 16>& reset_token) {
  AppendVarint(out, frame::kNewConnectionId);
  AppendVarint(out, seq);
  AppendVarint(out, retire_prior_to);
  // One raw byte to match the U8 in ParseFrame, which refuses an id that is empty or longer than
  // kMaxCidLen.
  out.push_back(static_cast<uint8_t>(cid.size()));
  out.insert(out.end(), cid.begin(), cid.end());
  out.insert(out.end(), reset_token.begin(), reset_token.end());
}

void AppendClose(Bytes& out, bool application, uint64_t code, uint64_t frame_type,
                 std::string_view reason) {
  AppendVarint(out, application ? frame::kCloseApplication : frame::kCloseTransport);
  AppendVarint(out, code);
  if (!application) AppendVarint(out, frame_type);
  // Cuts the reason to 256 bytes to bound the frame; the length written next must be that of the
  // shortened text.
  reason = reason.substr(0, 256);
  AppendVarint(out, reason.size());
  out.insert(out.end(), reason.begin(), reason.end());
}

namespace {

enum : uint64_t {
  kOriginalDcid = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialScid = 0x0f,
  kRetryScid = 0x10,
  kMaxDatagramFrameSize = 0x20,
};

void PutParam(Bytes& out, uint64_t id, ByteView value) {
  AppendVarint(out, id);
  AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// An integer parameter is a varint wrapped in a length, so the size of its encoding goes first. Id
// 4 with the value 300 becomes 04 02 41 2c.
void PutInt(Bytes& out, uint64_t id, uint64_t v) {
  AppendVarint(out, id);
  AppendVarint(out, VarintLen(v));
  AppendVarint(out, v);
}

}  // namespace

// Values equal to the protocol's defaults are left out, so the constants compared here must match
// what the decoder assumes for an absent parameter. The flow control and stream limits are written
// even when zero. Nothing is checked against the ranges that DecodeTransportParameters enforces.
Bytes EncodeTransportParameters(const TransportParameters& p) {
  Bytes out;
  if (p.original_dcid) PutParam(out, kOriginalDcid, *p.original_dcid);
  if (p.max_idle_timeout_ms) PutInt(out, kMaxIdleTimeout, p.max_idle_timeout_ms);
  if (p.stateless_reset_token) PutParam(out, kStatelessResetToken, *p.stateless_reset_token);
  if (p.max_udp_payload_size != kMaxUdpPayload) {
    PutInt(out, kMaxUdpPayloadSize, p.max_udp_payload_size);
  }
  PutInt(out, kInitialMaxData, p.initial_max_data);
  PutInt(out, kInitialMaxStreamDataBidiLocal, p.initial_max_stream_data_bidi_local);
  PutInt(out, kInitialMaxStreamDataBidiRemote, p.initial_max_stream_data_bidi_remote);
  PutInt(out, kInitialMaxStreamDataUni, p.initial_max_stream_data_uni);
  PutInt(out, kInitialMaxStreamsBidi, p.initial_max_streams_bidi);
  PutInt(out, kInitialMaxStreamsUni, p.initial_max_streams_uni);
  if (p.ack_delay_exponent != 3) PutInt(out, kAckDelayExponent, p.ack_delay_exponent);
  if (p.max_ack_delay_ms != 25) PutInt(out, kMaxAckDelay, p.max_ack_delay_ms);
  if (p.disable_active_migration) PutParam(out, kDisableActiveMigration, {});
  if (p.active_connection_id_limit != 2) {
    PutInt(out, kActiveConnectionIdLimit, p.active_connection_id_limit);
  }
  if (p.initial_scid) PutParam(out, kInitialScid, *p.initial_scid);
  if (p.retry_scid) PutParam(out, kRetryScid, *p.retry_scid);
  if (p.max_datagram_frame_size) PutInt(out, kMaxDatagramFrameSize, p.max_datagram_frame_size);
  return out;
}

// from_server tells who sent the list: the original and retry connection ids, the reset token and
// the preferred address are errors when a client sends them. The parameters may come in any order,
// so required ones are looked for only after the loop.
Result<TransportParameters> DecodeTransportParameters(ByteView data, bool from_server) {
  TransportParameters p;
  WireReader r{data};
  // Each known parameter at most once; ids of known parameters are below 64.
  uint64_t seen = 0;
  auto bad = [](const char* what) { return Fail(Errorf("quic: transport parameter {}", what)); };
  while (!r.Empty()) {
    const uint64_t id = r.Varint();
    const uint64_t len = r.Varint();
    if (!r.ok() || len > r.Left()) return bad("list truncated");
    ByteView v = r.Take(len);
    // The guard keeps the shift below within the 64 bits of the mask. A repeated id of 64 or more
    // goes unnoticed and is ignored like any unknown one.
    if (id < 64) {
      if (seen & (uint64_t{1} << id)) return bad("repeated");
      seen |= uint64_t{1} << id;
    }
    // A reader over this value alone keeps an integer from running into the next parameter.
    WireReader vr{v};
    auto integer = [&](uint64_t& out) {
      out = vr.Varint();
      // The varint must fill the value exactly; bytes left over make the parameter invalid.
      return vr.ok() && vr.Empty();
    };
    auto cid = [&](std::optional<Bytes>& out) {
      if (v.size() > kMaxCidLen) return false;
      out.emplace(v.begin(), v.end());
      return true;
    };
    bool ok = true;
    switch (id) {
      case kOriginalDcid:
        ok = from_server && cid(p.original_dcid);
        break;
      case kRetryScid:
        ok = from_server && cid(p.retry_scid);
        break;
      case kInitialScid:
        ok = cid(p.initial_scid);
        break;
      case kStatelessResetToken:
        ok = from_server && v.size() == 16;
        if (ok) {
          p.stateless_reset_token.emplace();
          std::memcpy(p.stateless_reset_token->data(), v.data(), 16);
        }
        break;
      // The sum, 41 bytes, is the size with an empty connection id: an IPv4 address and port, an
      // IPv6 address and port, the id's length byte and a reset token.
      case kPreferredAddress:
        // Not used (the client keeps its path); only its shape is checked.
        ok = from_server && v.size() >= 4 + 2 + 16 + 2 + 1 + 16;
        break;
      case kMaxIdleTimeout:
        ok = integer(p.max_idle_timeout_ms);
        break;
      case kMaxUdpPayloadSize:
        ok = integer(p.max_udp_payload_size) && p.max_udp_payload_size >= 1200;
        break;
      case kInitialMaxData:
        ok = integer(p.initial_max_data);
        break;
      case kInitialMaxStreamDataBidiLocal:
        ok = integer(p.initial_max_stream_data_bidi_local);
        break;
      case kInitialMaxStreamDataBidiRemote:
        ok = integer(p.initial_max_stream_data_bidi_remote);
        break;
      case kInitialMaxStreamDataUni:
        ok = integer(p.initial_max_stream_data_uni);
        break;
      case kInitialMaxStreamsBidi:
        ok = integer(p.initial_max_streams_bidi) &&
             p.initial_max_streams_bidi <= (uint64_t{1} << 60);
        break;
      case kInitialMaxStreamsUni:
        ok = integer(p.initial_max_streams_uni) && p.initial_max_streams_uni <= (uint64_t{1} << 60);
        break;
      case kAckDelayExponent:
        ok = integer(p.ack_delay_exponent) && p.ack_delay_exponent <= 20;
        break;
      case kMaxAckDelay:
        ok = integer(p.max_ack_delay_ms) && p.max_ack_delay_ms < (1u << 14);
        break;
      case kDisableActiveMigration:
        // A flag: being present is its whole meaning, so it must carry no bytes.
        ok = v.empty();
        p.disable_active_migration = true;
        break;
      case kActiveConnectionIdLimit:
        ok = integer(p.active_connection_id_limit) && p.active_connection_id_limit >= 2;
        break;
      case kMaxDatagramFrameSize:
        ok = integer(p.max_datagram_frame_size);
        break;
      default:
        break;  // unknown parameters are ignored
    }
    if (!ok) return Fail(Errorf("quic: transport parameter {:#x} invalid", id));
  }
  if (!r.ok()) return bad("list truncated");
  // Every endpoint must send this one, and a server also the original destination id below, so
  // that each side can compare them with the ids seen in the packet headers.
  if (!p.initial_scid) return bad("initial_source_connection_id missing");
  if (from_server && !p.original_dcid) return bad("original_destination_connection_id missing");
  return p;
}

}  // namespace kit::quic
