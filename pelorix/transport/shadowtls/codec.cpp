/*
 * Builds and checks the byte-level parts of the protocol: record headers, password-keyed digests,
 * the client's session id, and the fields read out of a ServerHello. The digests are running ones,
 * so state lives in each RunningHMAC and both ends must feed it the same bytes in the same order.
 * In version 3 the server random comes first: ServerHelloRandom yields it, and the handshake and
 * frame digests and the scramble key are then derived from it and the password. Parsers report
 * malformed input through their return value, while failures inside OpenSSL's digest setup or
 * copying throw.
 */
#include "pelorix/transport/shadowtls/codec.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kit/base/bytes.h"

namespace pelorix::transport::shadowtls {

namespace {

// The random of a HelloRetryRequest (RFC 8446 section 4.1.3): not the server random.
constexpr uint8_t kRetryRandom[kRandomSize] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Offsets in a hello message: type (1), length (3), version (2), random (32), session id.
constexpr size_t kRandomOffset = 1 + 3 + 2;
// 6 + 32 = 38: the session id's length byte, with the id itself from offset 39.
constexpr size_t kSessionIDLengthOffset = kRandomOffset + kRandomSize;

EVP_MAC_CTX* NewHMACSHA1(std::string_view key) {
  // Fetched on the first call and shared by the contexts made later.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is still a key: HMAC pads it with zeros.
  static const unsigned char kEmpty = 0;
  // An empty view may hold a null pointer, which EVP_MAC_init takes as no key given, so a non-null
  // pointer goes with length zero.
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx || EVP_MAC_init(ctx, k, key.size(), params) != 1) {
    // Only an OpenSSL without SHA-1 or HMAC gets here; nothing can work then.
    throw std::runtime_error("shadowtls: HMAC-SHA1 unavailable");
  }
  return ctx;
}

// The write order is part of the protocol: random, then label. Different labels give the two
// directions different tags for the same data.
RunningHMAC Seeded(std::string_view password, std::span<const uint8_t> server_random,
                   std::string_view label) {
  RunningHMAC h(password);
  h.Write(server_random);
  h.Write(label);
  return h;
}

}  // namespace

RecordHeader ParseRecordHeader(std::span<const uint8_t, kRecordHeaderSize> header) {
  // Bytes 1 and 2, the record's version, are not kept; a caller that needs them holds on to the
  // raw header.
  return RecordHeader{header[0], kit::GetU16BE(header.data() + 3)};
}

void PutRecordHeader(std::span<uint8_t, kRecordHeaderSize> out, uint8_t type, uint16_t length) {
  out[0] = type;
  out[1] = 0x03;
  out[2] = 0x03;
  kit::PutU16BE(out.data() + 3, length);
}

RunningHMAC::RunningHMAC(std::string_view password) : ctx_(NewHMACSHA1(password)) {}

RunningHMAC::RunningHMAC(const RunningHMAC& other) : ctx_(EVP_MAC_CTX_dup(other.ctx_)) {
  if (!ctx_) throw std::bad_alloc();
}

// Duplicates before freeing, so a failed copy leaves this digest as it was. No move operations are
// declared, so std::move on a digest also copies and its source stays usable.
RunningHMAC& RunningHMAC::operator=(const RunningHMAC& other) {
  if (this != &other) {
    EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(other.ctx_);
    if (!copy) throw std::bad_alloc();
    EVP_MAC_CTX_free(ctx_);
    ctx_ = copy;
  }
  return *this;
}

RunningHMAC::~RunningHMAC() { EVP_MAC_CTX_free(ctx_); }

void RunningHMAC::Write(std::span<const uint8_t> data) {
  if (!data.empty()) EVP_MAC_update(ctx_, data.data(), data.size());
}

void RunningHMAC::Write(std::string_view text) {
  Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Finalising ends a context, so it is done on a duplicate and the running digest can take more
// data afterwards.
std::array<uint8_t, 20> RunningHMAC::Sum() const {
  std::array<uint8_t, 20> out{};
  EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx_);
  if (!copy) throw std::bad_alloc();
  size_t n = 0;
  EVP_MAC_final(copy, out.data(), &n, out.size());
  EVP_MAC_CTX_free(copy);
  return out;
}

// The data stays in the digest even if the caller then finds that the tag does not match.
// V3Conn::Read therefore tries a frame on a copy and keeps the copy only on a match.
std::array<uint8_t, kTagSize> RunningHMAC::Tag(std::span<const uint8_t> data) {
  Write(data);
  const auto sum = Sum();
  std::array<uint8_t, kTagSize> tag{};
  std::copy_n(sum.begin(), kTagSize, tag.begin());
  return tag;
}

// The receiver must write the tag back too, or its digest differs from the sender's from the
// second frame on.
std::array<uint8_t, kTagSize> RunningHMAC::NextFrameTag(std::span<const uint8_t> data) {
  const auto tag = Tag(data);
  Write(tag);
  return tag;
}

RunningHMAC HandshakeHMAC(std::string_view password, std::span<const uint8_t> server_random) {
  return Seeded(password, server_random, "");
}
RunningHMAC ClientFrameHMAC(std::string_view password, std::span<const uint8_t> server_random) {
  return Seeded(password, server_random, "C");
}
RunningHMAC ServerFrameHMAC(std::string_view password, std::span<const uint8_t> server_random) {
  return Seeded(password, server_random, "S");
}

std::array<uint8_t, 32> ScrambleKey(std::string_view password,
                                    std::span<const uint8_t> server_random) {
  std::array<uint8_t, 32> key{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned int n = 0;
  if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md, password.data(), password.size()) != 1 ||
      EVP_DigestUpdate(md, server_random.data(), server_random.size()) != 1 ||
      EVP_DigestFinal_ex(md, key.data(), &n) != 1) {
    // Also reached with a null context, which EVP_MD_CTX_free accepts.
    EVP_MD_CTX_free(md);
    throw std::runtime_error("shadowtls: SHA-256 unavailable");
  }
  EVP_MD_CTX_free(md);
  return key;
}

// XOR is its own inverse, so the same call scrambles and unscrambles. The key restarts with each
// call: byte 32 of the data uses key byte 0 again.
void Scramble(std::span<uint8_t> data, const std::array<uint8_t, 32>& key) {
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % key.size()];
}

kit::Result<std::array<uint8_t, kSessionIDSize>> SessionID(
    std::string_view password, std::span<const uint8_t> hello,
    std::span<const uint8_t, kSessionIDSize - kTagSize> random) {
  constexpr size_t kIDOffset = kSessionIDLengthOffset + 1;
  // The size test comes first because it guards the indexing after it: 39 + 32 = 71 bytes at
  // least.
  if (hello.size() < kIDOffset + kSessionIDSize || hello[0] != 0x01 ||
      hello[kSessionIDLengthOffset] != kSessionIDSize) {
    return kit::Fail(kit::Error("shadowtls: unexpected client hello"));
  }
  std::array<uint8_t, kSessionIDSize> id{};
  std::copy(random.begin(), random.end(), id.begin());
  RunningHMAC h(password);
  // Hashes bytes 0 to 38, the new id in place of bytes 39 to 70, then the rest. The id's last four
  // bytes must still be zero here; the tag fills them only after the sum is taken.
  h.Write(hello.first(kIDOffset));
  h.Write(id);
  h.Write(hello.subspan(kIDOffset + kSessionIDSize));
  const auto sum = h.Sum();
  std::copy_n(sum.begin(), kTagSize, id.begin() + (kSessionIDSize - kTagSize));
  return id;
}

// The id is complete before anything is copied out, so session_id may point into hello, and it is
// left untouched on failure.
kit::Status FillSessionID(std::string_view password, std::span<const uint8_t> hello,
                          std::span<uint8_t> session_id) {
  if (session_id.size() != kSessionIDSize) {
    return kit::Fail(kit::Error("shadowtls: unexpected session id size"));
  }
  std::array<uint8_t, kSessionIDSize - kTagSize> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return kit::Fail(kit::Error("shadowtls: no random bytes"));
  }
  KIT_ASSIGN_OR_RETURN(auto id, SessionID(password, hello, random));
  std::copy(id.begin(), id.end(), session_id.begin());
  return kit::Ok();
}

std::optional<std::array<uint8_t, kRandomSize>> ServerHelloRandom(
    std::span<const uint8_t> message) {
  if (message.size() < kRandomOffset + kRandomSize || message[0] != kServerHelloType) {
    return std::nullopt;
  }
  std::array<uint8_t, kRandomSize> random{};
  std::copy_n(message.begin() + kRandomOffset, kRandomSize, random.begin());
  // A retry request has the ServerHello type too. Returning none lets the handshake stream go on
  // to take the random from the real ServerHello that follows.
  if (std::equal(random.begin(), random.end(), std::begin(kRetryRandom))) return std::nullopt;
  return random;
}

bool ServerHelloSelectsTLS13(std::span<const uint8_t> message) {
  if (!ServerHelloRandom(message)) return false;
  size_t pos = kSessionIDLengthOffset;
  // A message of exactly 38 bytes passes the random check but ends before the session id length.
  if (pos >= message.size()) return false;
  // With a 32-byte session id, 38 + 33 = 71, then 74 for the extensions' length, and the first
  // extension at 76.
  pos += 1 + message[pos];  // session id
  pos += 2 + 1;             // cipher suite, compression
  // A ServerHello may end without extensions, and then it cannot select TLS 1.3.
  if (pos + 2 > message.size()) return false;
  size_t end = pos + 2 + kit::GetU16BE(message.data() + pos);
  pos += 2;
  // The declared length may run past the message, so the walk stops at whichever ends first.
  end = std::min(end, message.size());
  while (pos + 4 <= end) {
    const uint16_t type = kit::GetU16BE(message.data() + pos);
    const uint16_t length = kit::GetU16BE(message.data() + pos + 2);
    pos += 4;
    if (pos + length > end) return false;
    // In a ServerHello this extension holds the one chosen version, hence a length of exactly 2;
    // 0x0304 is TLS 1.3.
    if (type == 0x002b && length == 2) return kit::GetU16BE(message.data() + pos) == 0x0304;
    pos += length;
  }
  return false;
}

}  // namespace pelorix::transport::shadowtls
