// The primitives of QRVN-V1 over libcrypto: X25519, HKDF-SHA256, HMAC-SHA256, SHA-256, the
// ChaCha20 keystream and ChaCha20-Poly1305 with a 64-bit counter nonce.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/base/error.h"

namespace qrvn {

using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;

// An X25519 key pair; the private half wipes itself.
struct KeyPair {
  kit::SecureBuffer private_key;  // 32 bytes
  Key32 public_key{};
};
// A fresh key pair from the system's secure random source.
kit::Result<KeyPair> GenerateKeyPair();
// X25519(private, peer public); a low-order peer key is an error.
kit::Result<kit::SecureBuffer> X25519(std::span<const uint8_t> private_key,
                                      std::span<const uint8_t> peer_public);
kit::Result<Key32> PublicKeyOf(std::span<const uint8_t> private_key);

// HKDF-SHA256 (extract with `salt`, an empty salt being 32 zero bytes; expand with `info`).
kit::SecureBuffer Hkdf(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                       std::span<const uint8_t> info, size_t length);
Key32 HmacSha256(std::span<const uint8_t> key, std::span<const std::span<const uint8_t>> parts);
Key32 Sha256(std::span<const std::span<const uint8_t>> parts);
// XORs `data` with the ChaCha20 keystream of `key`, a zero nonce and block counter 0.
void XorKeystream(std::span<const uint8_t> key, std::span<uint8_t> data);
// Fills `out` from the system's secure random source.
kit::Status RandomBytes(std::span<uint8_t> out);
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// ChaCha20-Poly1305 with one key, set up once. The nonce is a 64-bit counter in little-endian order
// in bytes 0..7, bytes 8..11 zero.
class Aead {
 public:
  explicit Aead(std::span<const uint8_t> key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Seals `plain` into `out` (plain.size() + 16 bytes).
  kit::Status Seal(uint64_t counter, std::span<const uint8_t> aad, std::span<const uint8_t> plain,
                   uint8_t* out);
  // Seals the concatenation of `parts` into `out` (their total size + 16 bytes), read where
  // they are. A part may lie in `out` only at its own place in the output.
  kit::Status Seal(uint64_t counter, std::span<const uint8_t> aad,
                   std::span<const std::span<const uint8_t>> parts, uint8_t* out);
  // Opens `sealed` (at least 16 bytes) into `out` (sealed.size() - 16 bytes); false when it
  // does not authenticate.
  bool Open(uint64_t counter, std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
            uint8_t* out);
  // The same with a caller-made 12-byte nonce.
  kit::Status SealNonce(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                        std::span<const uint8_t> plain, uint8_t* out);
  bool OpenNonce(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                 std::span<const uint8_t> sealed, uint8_t* out);

  static std::array<uint8_t, 12> Nonce(uint64_t counter);

 private:
  kit::Status SealParts(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                        std::span<const std::span<const uint8_t>> parts, uint8_t* out);

  kit::SecureBuffer key_;
  bool ready_ = false;  // both contexts hold the key
  struct Ctx;
  std::unique_ptr<Ctx> enc_, dec_;
};

// Joins byte spans (for the labels and keys that make up a KDF input).
template <class... S>
Bytes Concat(const S&... parts) {
  Bytes out;
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}
inline std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace qrvn
