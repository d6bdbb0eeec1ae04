// The ciphers of the Shadowsocks methods: AEADs keyed once and used with many nonces, stream
// ciphers, and the key derivations of the three protocol generations.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace pelorix::common::shadowsocks {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kTagSize = 16;

enum class AeadKind { kAES128GCM, kAES192GCM, kAES256GCM, kChaCha20Poly1305, kXChaCha20Poly1305 };
size_t AeadKeySize(AeadKind kind);
size_t AeadNonceSize(AeadKind kind);

// One key, many messages; not shared between tasks.
class Aead {
 public:
  static kit::Result<std::unique_ptr<Aead>> New(AeadKind kind, ByteView key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  size_t NonceSize() const { return AeadNonceSize(kind_); }
  // Writes in.size() + 16 bytes to `out`; `in` and `out` may be the same.
  void Seal(ByteView nonce, ByteView in, uint8_t* out);
  // Writes in.size() - 16 bytes to `out`; false when `in` does not verify.
  bool Open(ByteView nonce, ByteView in, uint8_t* out);

 private:
  Aead() = default;
  AeadKind kind_{};
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  Bytes key_;  // XChaCha20-Poly1305 (libsodium) takes the key on each call
};

// Adds one to a little-endian counter nonce.
void IncrementNonce(std::span<uint8_t> nonce);

enum class StreamKind {
  kAES128CTR, kAES192CTR, kAES256CTR,
  kAES128CFB, kAES192CFB, kAES256CFB,
  kRC4MD5, kChaCha20IETF, kXChaCha20,
};
size_t StreamKeySize(StreamKind kind);
size_t StreamIVSize(StreamKind kind);

// A stream cipher in one direction: every call goes on where the last one stopped.
class StreamCipher {
 public:
  static kit::Result<std::unique_ptr<StreamCipher>> New(StreamKind kind, ByteView key,
                                                        ByteView iv, bool encrypt);
  virtual ~StreamCipher() = default;
  // In place.
  virtual void Apply(uint8_t* data, size_t n) = 0;
};

// The password's key (OpenSSL's EVP_BytesToKey with MD5, one round, no salt).
Bytes PasswordKey(std::string_view password, size_t size);
// HKDF-SHA1 with info "ss-subkey": the AEAD session key of a salt.
Bytes AeadSubkey(ByteView key, ByteView salt);
// BLAKE3 key derivation with "shadowsocks 2022 session subkey" over key and salt.
Bytes Session2022Subkey(ByteView key, ByteView salt);
// BLAKE3 key derivation with "shadowsocks 2022 identity subkey" over key and salt.
Bytes Identity2022Subkey(ByteView key, ByteView salt);
// One AES block in ECB mode with a 16- or 32-byte key.
void AESBlock(ByteView key, const uint8_t* in, uint8_t* out, bool encrypt);

void RandomBytes(std::span<uint8_t> out);

}  // namespace pelorix::common::shadowsocks
