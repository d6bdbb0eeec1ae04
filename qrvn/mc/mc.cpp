/*
 * Encodes and decodes length-prefixed packets whose lengths and identifiers are VarInts, 7 bits
 * per byte with the lowest group first. The builders collect their fields in a buffer and hand it
 * to Frame, which adds the identifier and then the length. In the other direction ReadPacket takes
 * one bounded frame from a stream, and Reader walks the fields of a body. Reader keeps its first
 * error, so a parser can read all its fields and check once at the end.
 */
#include "qrvn/mc/mc.h"

#include <cstring>

#include "kit/net/io.h"

namespace qrvn::mc {

namespace {
// Never deleted, so the reference ErrMalformed stays valid while other statics are destroyed.
const kit::Error* const kMalformed = new kit::Error("mc: malformed packet");
constexpr int kMaxVarIntBytes = 5;
}  // namespace

const kit::Error& ErrMalformed = *kMalformed;

void AppendVarInt(Bytes& out, int32_t value) {
  // Unsigned, so that the right shift brings in zeros and a negative value ends: -1 takes five
  // bytes, ff ff ff ff 0f.
  uint32_t v = static_cast<uint32_t>(value);
  while (v >= 0x80) {
    // The cast keeps the low 7 bits plus the continuation bit. For 261 this writes 85, and the
    // remaining 261 >> 7 = 2 follows as 02.
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void AppendString(Bytes& out, std::string_view text) {
  AppendVarInt(out, static_cast<int32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void AppendBytes(Bytes& out, std::span<const uint8_t> bytes) {
  AppendVarInt(out, static_cast<int32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes Frame(int32_t id, std::span<const uint8_t> payload) {
  // The body is built first because the length in front of it also counts the identifier's bytes.
  Bytes body;
  body.reserve(kMaxVarIntBytes + payload.size());
  AppendVarInt(body, id);
  body.insert(body.end(), payload.begin(), payload.end());
  Bytes out;
  out.reserve(kMaxVarIntBytes + body.size());
  AppendVarInt(out, static_cast<int32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

kit::Result<int32_t> ReadVarInt(std::span<const uint8_t> in, size_t& off) {
  uint32_t acc = 0;
  for (int i = 0; i < kMaxVarIntBytes; ++i) {
    if (off >= in.size()) return kit::Fail(kit::ErrEOF);
    const uint8_t b = in[off++];
    // The fifth byte is shifted by 28, so only its low 4 bits fit in the result. `off` stays
    // advanced past the bytes read even when the call fails.
    acc |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return static_cast<int32_t>(acc);
  }
  return kit::Fail(ErrMalformed);
}

kit::async::Task<kit::Result<int32_t>> ReadVarInt(kit::net::BufferedReader& r) {
  uint32_t acc = 0;
  for (int i = 0; i < kMaxVarIntBytes; ++i) {
    std::byte b;
    // Tries the read without suspending first and awaits only when that does not deliver the byte.
    if (!r.TryReadFull({&b, 1})) KIT_CO_TRY(co_await r.ReadFull({&b, 1}));
    const auto v = static_cast<uint8_t>(b);
    acc |= static_cast<uint32_t>(v & 0x7F) << (7 * i);
    if ((v & 0x80) == 0) co_return static_cast<int32_t>(acc);
  }
  co_return kit::Fail(ErrMalformed);
}

kit::async::Task<kit::Result<Packet>> ReadPacket(kit::net::BufferedReader& r, int32_t max_length) {
  KIT_CO_ASSIGN_OR_RETURN(int32_t len, co_await ReadVarInt(r));
  // Checked before the allocation. Zero is refused too, since a body holds at least its
  // identifier.
  if (len <= 0 || len > max_length) co_return kit::Fail(ErrMalformed);
  Bytes body(static_cast<size_t>(len));
  KIT_CO_TRY(co_await r.ReadFull(std::as_writable_bytes(std::span(body))));
  size_t off = 0;
  auto id = ReadVarInt(body, off);
  // The body has arrived in full, so an identifier that runs past its end is a malformed packet,
  // not the end of the stream.
  if (!id) co_return kit::Fail(ErrMalformed);
  Packet p;
  p.id = *id;
  p.data.assign(body.begin() + static_cast<std::ptrdiff_t>(off), body.end());
  AppendVarInt(p.raw, len);
  p.raw.insert(p.raw.end(), body.begin(), body.end());
  co_return p;
}

bool Reader::Take(size_t n, const uint8_t** p) {
  if (!err_.Empty()) return false;
  // `off_` never exceeds the size, so the subtraction cannot wrap, whereas `off_ + n` could for a
  // huge `n`. On failure the cursor stays put and `*p` is not written.
  if (b_.size() - off_ < n) {
    err_ = ErrMalformed;
    return false;
  }
  *p = b_.data() + off_;
  off_ += n;
  return true;
}

uint8_t Reader::ReadByte() {
  const uint8_t* p = nullptr;
  return Take(1, &p) ? *p : 0;
}

int32_t Reader::VarInt() {
  if (!err_.Empty()) return 0;
  auto v = ReadVarInt(b_, off_);
  if (!v) {
    // Replaces the end-of-input error as well, so a field cut short reports the same fault as a
    // bad one.
    err_ = ErrMalformed;
    return 0;
  }
  return *v;
}

std::string Reader::String(int32_t max_chars) {
  const int32_t n = VarInt();
  if (!err_.Empty()) return {};
  // Widened to 64 bits because four times a large `max_chars` could overflow int32_t. A limit of
  // 20 characters admits 80 bytes.
  if (n < 0 || static_cast<int64_t>(n) > 4 * static_cast<int64_t>(max_chars)) {
    err_ = ErrMalformed;
    return {};
  }
  const uint8_t* p = nullptr;
  if (!Take(static_cast<size_t>(n), &p)) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

Bytes Reader::Bytes(int32_t max_bytes) {
  const int32_t n = VarInt();
  if (!err_.Empty()) return {};
  if (n < 0 || n > max_bytes) {
    err_ = ErrMalformed;
    return {};
  }
  const uint8_t* p = nullptr;
  if (!Take(static_cast<size_t>(n), &p)) return {};
  // The type needs its namespace here, because inside the class `Bytes` names this method.
  return mc::Bytes(p, p + n);
}

uint16_t Reader::Uint16() {
  const uint8_t* p = nullptr;
  // Big-endian: 01 bb gives 443.
  return Take(2, &p) ? static_cast<uint16_t>(p[0] << 8 | p[1]) : 0;
}

int64_t Reader::Int64() {
  const uint8_t* p = nullptr;
  if (!Take(8, &p)) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return static_cast<int64_t>(v);
}

bool Reader::Bool() { return ReadByte() != 0; }

Uuid Reader::UUID() {
  Uuid u{};
  const uint8_t* p = nullptr;
  if (Take(u.size(), &p)) std::memcpy(u.data(), p, u.size());
  return u;
}

mc::Bytes Handshake(int32_t protocol, std::string_view address, uint16_t port,
                    int32_t next_state) {
  mc::Bytes b;
  AppendVarInt(b, protocol);
  AppendString(b, address);
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  AppendVarInt(b, next_state);
  return Frame(0, b);
}

mc::Bytes LoginStart(std::string_view name, const Uuid& uuid) {
  mc::Bytes b;
  AppendString(b, name);
  b.insert(b.end(), uuid.begin(), uuid.end());
  return Frame(0, b);
}

mc::Bytes EncryptionResponse(std::span<const uint8_t> shared_secret,
                             std::span<const uint8_t> verify_token) {
  mc::Bytes b;
  AppendBytes(b, shared_secret);
  AppendBytes(b, verify_token);
  return Frame(1, b);
}

kit::Result<EncryptionRequest> ParseEncryptionRequest(std::span<const uint8_t> body) {
  Reader r(body);
  EncryptionRequest req;
  req.server_id = r.String(20);
  req.public_key = r.Bytes(1024);
  req.verify_token = r.Bytes(64);
  req.should_authenticate = r.Bool();
  // One check covers all four fields, thanks to the sticky error, and also refuses bytes left over
  // after the last one.
  if (!r.Done()) return kit::Fail(ErrMalformed);
  return req;
}

}  // namespace qrvn::mc
