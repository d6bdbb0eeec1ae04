// The primitives the VMess and VLESS codecs need, over OpenSSL: digests, the nested-HMAC key
// derivation of VMess AEAD headers, and a reusable AEAD cipher for chunk streams.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace pelorix::common::vmess {

using Bytes16 = std::array<uint8_t, 16>;

std::array<uint8_t, 16> MD5(std::span<const uint8_t> data);
std::array<uint8_t, 32> SHA256(std::span<const uint8_t> data);
uint32_t CRC32(std::span<const uint8_t> data);
uint32_t FNV1a32(std::span<const uint8_t> data);
// Cryptographically random bytes.
void RandomBytes(std::span<uint8_t> out);

// KDF(key, path...): HMAC-SHA256 keyed "VMess AEAD KDF", each path element wrapping the previous
// function as the hash of a further HMAC keyed by that element, applied to `key`.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key,
                            std::initializer_list<std::span<const uint8_t>> path);
Bytes16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path);

inline std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One AEAD key for many messages (not shared between threads).
class Aead {
 public:
  enum class Kind { kAES128GCM, kChaCha20Poly1305 };
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kNonceSize = 12;
  // The key is 16 bytes for AES-128-GCM, 32 for ChaCha20-Poly1305.
  static kit::Result<std::unique_ptr<Aead>> New(Kind kind, std::span<const uint8_t> key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  // Writes ciphertext and tag (in.size() + 16 bytes) to `out`; `in` and `out` may be the same.
  void Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> in, uint8_t* out);
  // Opens ciphertext plus tag into `out` (in.size() - 16 bytes); false when it does not verify.
  bool Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> in, uint8_t* out);

 private:
  Aead() = default;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// AES-128-CFB as a stream: every call goes on where the last one stopped.
class CFBStream {
 public:
  static kit::Result<std::unique_ptr<CFBStream>> New(const Bytes16& key, const Bytes16& iv,
                                                     bool encrypt);
  ~CFBStream();
  CFBStream(const CFBStream&) = delete;
  CFBStream& operator=(const CFBStream&) = delete;
  // In place.
  void Apply(uint8_t* data, size_t n);

 private:
  CFBStream() = default;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// The SHAKE128 output of a seed read as a stream, two bytes at a time (chunk length masks and
// padding lengths of VMess chunk streams).
class Shake128Stream {
 public:
  explicit Shake128Stream(std::span<const uint8_t> seed);
  // The next two bytes, big-endian.
  uint16_t Next16();
  // The next `n` bytes.
  void Read(uint8_t* out, size_t n);

 private:
  void Permute();
  std::array<uint64_t, 25> state_{};
  size_t pos_ = 0;
};

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data);

// AES-128 in ECB mode on one block.
Bytes16 AES128EncryptBlock(const Bytes16& key, const Bytes16& block);

// A 16-byte user id from "uuid": the UUID when the text is one, else the name-based UUID
// (version 5, SHA-1) of the text in the nil namespace.
Bytes16 UserID(std::string_view text);

}  // namespace pelorix::common::vmess
