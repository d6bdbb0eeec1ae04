// Hybrid Public Key Encryption (RFC 9180), base mode, with the suites Encrypted Client Hello
// uses: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, and AES-128-GCM, AES-256-GCM or
// ChaCha20-Poly1305. libcrypto supplies the primitives.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kit/base/error.h"

namespace kit::crypto::hpke {

inline constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr uint16_t kAeadAes256Gcm = 0x0002;
inline constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;

struct Suite {
  uint16_t kem = kKemX25519HkdfSha256;
  uint16_t kdf = kKdfHkdfSha256;
  uint16_t aead = kAeadAes128Gcm;
};
// True when this build has the suite.
bool Supported(const Suite& suite);

using Bytes = std::vector<uint8_t>;

struct KeyPair {
  Bytes private_key;  // 32 bytes
  Bytes public_key;   // 32 bytes
};
// A fresh key pair from the system's secure random source.
Result<KeyPair> GenerateKeyPair();
// The key pair derived from `ikm` (at least 32 bytes).
Result<KeyPair> DeriveKeyPair(std::span<const uint8_t> ikm);
// The public key of a private key.
Result<Bytes> PublicKeyOf(std::span<const uint8_t> private_key);

// An encryption context of one side. Seal and Open advance the sequence number; a failed Open
// does not.
class Context {
 public:
  Result<Bytes> Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
  Result<Bytes> Open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext);
  Result<Bytes> Export(std::span<const uint8_t> exporter_context, size_t length) const;
  ~Context();
  Context() = default;
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;

 private:
  friend Result<Context> KeySchedule(const Suite&, std::span<const uint8_t>,
                                     std::span<const uint8_t>);
  Bytes NextNonce() const;
  Suite suite_;
  Bytes key_;
  Bytes base_nonce_;
  Bytes exporter_secret_;
  uint64_t seq_ = 0;
};

struct Sender {
  Bytes enc;  // the encapsulated key sent to the recipient
  Context context;
};

// Sets up the sender's side for the recipient's public key. `ephemeral_ikm`, when given, derives
// the ephemeral key (known-answer tests); otherwise it is random.
Result<Sender> SetupBaseS(const Suite& suite, std::span<const uint8_t> recipient_public_key,
                          std::span<const uint8_t> info,
                          std::span<const uint8_t> ephemeral_ikm = {});
// Sets up the recipient's side from the sender's encapsulated key.
Result<Context> SetupBaseR(const Suite& suite, std::span<const uint8_t> enc,
                           std::span<const uint8_t> recipient_private_key,
                           std::span<const uint8_t> info);

}  // namespace kit::crypto::hpke
