/*
 * Converts segments to and from bytes and wraps those bytes into packets. AppendSegment and
 * ReadSegments mirror each other field by field, with integers in big-endian order, so a change to
 * one layout needs the same change in the other. PacketCodec puts a PacketHeader in front and then
 * either encrypts the segments, when there is a seed, or adds a hash and a length and masks the
 * result. Open undoes what Seal did, and both ends need the same header type and seed for that to
 * work.
 */
#include "pelorix/transport/kcp/wire.h"

#include <cstring>

#include "pelorix/common/vmess/crypto.h"

namespace pelorix::transport::kcp {

namespace vmess = pelorix::common::vmess;

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The casts come before the shifts because a byte is promoted to a signed int, which a shift by 24
// could overflow.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint16_t RandomU16() {
  uint8_t b[2];
  vmess::RandomBytes(b);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

constexpr size_t kAuthOverhead = 6;  // hash and length

}  // namespace

// Appends to what is there, so several segments can share a packet. A payload has to fit the
// 16-bit length field. Acknowledged numbers past kMaxAckNumbers are left out, so a caller with a
// longer list must split it, as Session::FlushAcks does.
void AppendSegment(const Segment& s, std::vector<uint8_t>& out) {
  Put16(out, s.conv);
  out.push_back(static_cast<uint8_t>(s.command));
  out.push_back(s.option);
  switch (s.command) {
    case Command::kData:
      Put32(out, s.timestamp);
      Put32(out, s.number);
      Put32(out, s.sending_next);
      Put16(out, static_cast<uint16_t>(s.payload.size()));
      out.insert(out.end(), s.payload.begin(), s.payload.end());
      break;
    case Command::kAck: {
      const size_t n = std::min(s.numbers.size(), kMaxAckNumbers);
      Put32(out, s.receiving_window);
      Put32(out, s.receiving_next);
      Put32(out, s.timestamp);
      out.push_back(static_cast<uint8_t>(n));
      for (size_t i = 0; i < n; ++i) Put32(out, s.numbers[i]);
      break;
    }
    default:
      Put32(out, s.sending_next);
      Put32(out, s.receiving_next);
      Put32(out, s.peer_rto);
  }
}

// All or nothing: one bad segment refuses the whole packet, including the segments read before it.
// Payloads are copied, so the result does not depend on the input buffer afterwards. The
// conversation id is not compared here; Session::Input does that.
kit::Result<std::vector<Segment>> ReadSegments(std::span<const uint8_t> in) {
  std::vector<Segment> out;
  const uint8_t* p = in.data();
  size_t left = in.size();
  auto cut = [&](const char* what) {
    return kit::Fail(kit::Error(std::string("mkcp: ") + what + " segment cut short"));
  };
  while (left > 0) {
    if (left < 4) return cut("a");
    Segment s;
    s.conv = Get16(p);
    // Checked on the raw byte, before the cast could produce a value that the branches below do
    // not expect.
    if (p[2] > static_cast<uint8_t>(Command::kPing)) {
      return kit::Fail(kit::Error("mkcp: unknown command " + std::to_string(p[2])));
    }
    s.command = static_cast<Command>(p[2]);
    s.option = p[3];
    p += 4;
    left -= 4;
    if (s.command == Command::kData) {
      // The four common bytes are already consumed. The fixed part must be present before its
      // length field can be read, and the payload is checked after that. With 10 payload bytes the
      // segment takes 4 + 14 + 10 = 28.
      if (left < kDataOverhead - 4) return cut("a data");
      s.timestamp = Get32(p);
      s.number = Get32(p + 4);
      s.sending_next = Get32(p + 8);
      const size_t n = Get16(p + 12);
      p += 14;
      left -= 14;
      if (left < n) return cut("a data");
      s.payload.assign(p, p + n);
      p += n;
      left -= n;
    } else if (s.command == Command::kAck) {
      if (left < kAckOverhead - 4) return cut("an acknowledgement");
      s.receiving_window = Get32(p);
      s.receiving_next = Get32(p + 4);
      s.timestamp = Get32(p + 8);
      const size_t n = p[12];
      p += 13;
      left -= 13;
      // The count is one byte, so up to 255 numbers are accepted. Three numbers make a segment of
      // 4 + 13 + 12 = 29 bytes.
      if (left < n * 4) return cut("an acknowledgement");
      s.numbers.reserve(n);
      for (size_t i = 0; i < n; ++i) s.numbers.push_back(Get32(p + 4 * i));
      p += n * 4;
      left -= n * 4;
    } else {
      if (left < kCommandSize - 4) return cut("a command");
      s.sending_next = Get32(p);
      s.receiving_next = Get32(p + 4);
      s.peer_rto = Get32(p + 8);
      p += 12;
      left -= 12;
    }
    out.push_back(std::move(s));
  }
  // Only empty input gets here without a segment, as each pass of the loop either adds one or
  // returns an error.
  if (out.empty()) return kit::Fail(kit::Error("mkcp: a packet without segments"));
  return out;
}

// An empty type means the same as "none", and an unknown one is an error. Counters and ids that
// get a random start here are carried on by Write from packet to packet.
kit::Result<PacketHeader> PacketHeader::New(const std::string& type) {
  PacketHeader h;
  if (type.empty() || type == "none") {
    h.kind_ = Kind::kNone;
  } else if (type == "srtp") {
    h.kind_ = Kind::kSRTP;
    h.id_ = RandomU16();
  } else if (type == "utp") {
    h.kind_ = Kind::kUTP;
    h.id_ = RandomU16();
  } else if (type == "wechat-video") {
    h.kind_ = Kind::kWechatVideo;
    h.count_ = RandomU16();
  } else if (type == "dtls") {
    h.kind_ = Kind::kDTLS;
    h.id_ = RandomU16();
  } else if (type == "wireguard") {
    h.kind_ = Kind::kWireGuard;
  } else {
    return kit::Fail(kit::Error("mkcp: unknown header type \"" + type + "\""));
  }
  return h;
}

// Must match the number of bytes Write fills for each kind: Seal places the body right after them,
// and Open skips as many without looking at them.
size_t PacketHeader::Size() const {
  switch (kind_) {
    case Kind::kNone:
      return 0;
    case Kind::kSRTP:
    case Kind::kUTP:
    case Kind::kWireGuard:
      return 4;
    case Kind::kWechatVideo:
    case Kind::kDTLS:
      return 13;
  }
  return 0;
}

// Needs Size() bytes at b. It changes the counters of some kinds, so it should run once per packet
// sent.
void PacketHeader::Write(uint8_t* b) {
  switch (kind_) {
    case Kind::kNone:
      return;
    case Kind::kSRTP:
      // Version 2 with extension and CSRC count 5, marker set, payload type 104; then the
      // sequence number.
      ++id_;
      b[0] = 0xb5;
      b[1] = 0xe8;
      b[2] = static_cast<uint8_t>(id_ >> 8);
      b[3] = static_cast<uint8_t>(id_);
      return;
    // Unlike the SRTP sequence number, this id stays the same for every packet of the codec.
    case Kind::kUTP:
      // Connection id, then type ST_DATA with version 1, no extension.
      b[0] = static_cast<uint8_t>(id_ >> 8);
      b[1] = static_cast<uint8_t>(id_);
      b[2] = 1;
      b[3] = 0;
      return;
    case Kind::kWechatVideo: {
      ++count_;
      static constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
      b[0] = 0xa1;
      b[1] = 0x08;
      for (int i = 0; i < 4; ++i) b[2 + i] = static_cast<uint8_t>(count_ >> (24 - 8 * i));
      std::memcpy(b + 6, kTail, sizeof(kTail));
      return;
    }
    case Kind::kDTLS:
      // DTLS 1.2 application data: epoch, a 48-bit sequence number, a length that wanders.
      b[0] = 23;
      b[1] = 254;
      b[2] = 253;
      b[3] = static_cast<uint8_t>(id_ >> 8);
      b[4] = static_cast<uint8_t>(id_);
      b[5] = 0;
      // The upper 16 bits of the sequence number stay zero; count_ supplies the lower 32.
      b[6] = 0;
      for (int i = 0; i < 4; ++i) b[7 + i] = static_cast<uint8_t>(count_ >> (24 - 8 * i));
      ++count_;
      b[11] = static_cast<uint8_t>(length_ >> 8);
      b[12] = static_cast<uint8_t>(length_);
      // The length written is not the size of the packet. It grows by 17 each time and drops by 50
      // once past 100: 90 becomes 107 and is stored as 57.
      length_ = static_cast<uint16_t>(length_ + 17);
      if (length_ > 100) length_ = static_cast<uint16_t>(length_ - 50);
      return;
    case Kind::kWireGuard:
      // A transport data message.
      b[0] = 4;
      b[1] = b[2] = b[3] = 0;
      return;
  }
}

kit::Result<std::unique_ptr<PacketCodec>> PacketCodec::New(const std::string& header,
                                                           const std::string& seed) {
  std::unique_ptr<PacketCodec> c(new PacketCodec);
  KIT_ASSIGN_OR_RETURN(c->header_, PacketHeader::New(header));
  if (!seed.empty()) {
    // A seed of any length becomes a 16-byte AES-128 key, the first half of its SHA-256 digest.
    const auto digest = vmess::SHA256(vmess::Span(seed));
    KIT_ASSIGN_OR_RETURN(
        c->aead_, vmess::Aead::New(vmess::Aead::Kind::kAES128GCM, std::span(digest).first(16)));
  }
  return c;
}

PacketCodec::~PacketCodec() = default;

// Seal sizes its buffer with this and Open takes it as the lower bound, so it has to agree with
// the layout of both modes.
size_t PacketCodec::Overhead() const {
  return header_.Size() + (aead_ ? vmess::Aead::kNonceSize + vmess::Aead::kTagSize : kAuthOverhead);
}

std::vector<uint8_t> PacketCodec::Seal(std::span<const uint8_t> segments) {
  const size_t h = header_.Size();
  std::vector<uint8_t> out(Overhead() + segments.size());
  header_.Write(out.data());
  uint8_t* p = out.data() + h;
  if (aead_) {
    // Each packet gets a fresh nonce, since GCM must not see the same one twice under one key. It
    // travels in front of the ciphertext so that Open can read it.
    vmess::RandomBytes(std::span(p, vmess::Aead::kNonceSize));
    aead_->Seal(std::span(p, vmess::Aead::kNonceSize), {}, segments, p + vmess::Aead::kNonceSize);
    return out;
  }
  p[4] = static_cast<uint8_t>(segments.size() >> 8);
  p[5] = static_cast<uint8_t>(segments.size());
  if (!segments.empty()) std::memcpy(p + 6, segments.data(), segments.size());
  // The hash covers the length field as well as the segments, hence the two extra bytes. It has to
  // be computed before the masking below.
  const uint32_t hash = vmess::FNV1a32(std::span<const uint8_t>(p + 4, segments.size() + 2));
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(hash >> (24 - 8 * i));
  const size_t n = out.size() - h;
  // Going upwards, each byte is mixed with the already masked byte four places before it, so the
  // first four stay as they are and the rest depend on them.
  for (size_t i = 4; i < n; ++i) p[i] ^= p[i - 4];
  return out;
}

// Works in place: the packet's bytes are overwritten, and the returned span points into the
// packet, so it is valid only as long as that buffer.
kit::Result<std::span<const uint8_t>> PacketCodec::Open(std::span<uint8_t> packet) {
  const size_t h = header_.Size();
  // A packet with an empty body is refused too. This also keeps the subtractions below from
  // wrapping.
  if (packet.size() <= Overhead()) return kit::Fail(kit::Error("mkcp: packet too short"));
  uint8_t* p = packet.data() + h;
  const size_t n = packet.size() - h;
  if (aead_) {
    uint8_t* body = p + vmess::Aead::kNonceSize;
    const size_t len = n - vmess::Aead::kNonceSize;
    if (!aead_->Open(std::span(p, vmess::Aead::kNonceSize), {}, std::span(body, len), body)) {
      return kit::Fail(kit::Error("mkcp: packet does not authenticate"));
    }
    return std::span<const uint8_t>(body, len - vmess::Aead::kTagSize);
  }
  // Runs from the end down, so that p[i - 4] is still masked when it is used, as it was in Seal.
  // Stopping at 4 keeps the unsigned index from passing zero.
  for (size_t i = n - 1; i >= 4; --i) p[i] ^= p[i - 4];
  const uint32_t hash = vmess::FNV1a32(std::span<const uint8_t>(p + 4, n - 4));
  // The length must match exactly, so bytes added or missing at the end are refused along with a
  // wrong hash.
  if (Get32(p) != hash || Get16(p + 4) != n - kAuthOverhead) {
    return kit::Fail(kit::Error("mkcp: packet does not authenticate"));
  }
  return std::span<const uint8_t>(p + kAuthOverhead, n - kAuthOverhead);
}

}  // namespace pelorix::transport::kcp
