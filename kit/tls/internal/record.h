// The TLS record layer of the engine: framing, and AEAD protection for TLS 1.3 and TLS 1.2.
#pragma once

#include <memory>
#include <span>

#include "kit/tls/internal/crypto.h"

namespace kit::tls::internal {

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;
inline constexpr size_t kMaxPlaintext = 16384;

// One direction's keys and sequence number.
class RecordProtection {
 public:
  static Result<std::unique_ptr<RecordProtection>> New(const SuiteInfo& suite, bool tls13,
                                                       ByteView key, ByteView iv, bool encrypt);
  // Appends one protected record of `type` holding `plain` (at most kMaxPlaintext bytes).
  Status Seal(uint8_t type, ByteView plain, Bytes& out);
  // Opens the record whose 5-byte header and body are given, in place. Returns the inner
  // content type and the plaintext (a part of `body`).
  Result<std::pair<uint8_t, std::span<uint8_t>>> Open(ByteView header, std::span<uint8_t> body);

 private:
  RecordProtection() = default;
  void Nonce(uint8_t* nonce) const;
  std::unique_ptr<Aead> aead_;
  const SuiteInfo* suite_ = nullptr;
  bool tls13_ = false;
  uint64_t seq_ = 0;
  Bytes scratch_;
};

// Appends unprotected records of `type` (split at kMaxPlaintext).
void PlainRecords(uint8_t type, uint16_t version, ByteView data, Bytes& out);

}  // namespace kit::tls::internal
