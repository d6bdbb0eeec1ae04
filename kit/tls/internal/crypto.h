// The primitives the TLS engine needs, over libcrypto: transcript hashes, HKDF and the TLS 1.2
// PRF, record AEADs, ephemeral key exchange and handshake signature checks. Internal to kit_tls.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"
#include "kit/crypto/random.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace kit::tls::internal {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using crypto::RandomSource;

// Wipes its bytes when destroyed: keys and secrets live in these.
class Secret {
 public:
  Secret() = default;
  explicit Secret(Bytes b) : b_(std::move(b)) {}
  Secret(const Secret& o) : b_(o.b_) {}
  Secret& operator=(const Secret& o);
  Secret(Secret&& o) noexcept : b_(std::move(o.b_)) {}
  Secret& operator=(Secret&& o) noexcept;
  ~Secret() { Wipe(); }
  void Wipe();
  const Bytes& bytes() const { return b_; }
  Bytes& bytes() { return b_; }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  ByteView view() const { return b_; }

 private:
  Bytes b_;
};

// Transcript and PRF hash: SHA-256 or SHA-384.
const EVP_MD* HashForSuite(uint16_t suite);
size_t HashSize(const EVP_MD* md);
Bytes Hash(const EVP_MD* md, ByteView data);
Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data);

Secret HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
Secret HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                       size_t length);
// TLS 1.2 PRF (P_hash with the suite's hash).
Secret Prf12(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed,
             size_t length);

// AEAD of a cipher suite.
struct SuiteInfo {
  uint16_t id = 0;
  bool tls13 = false;
  size_t key_len = 0;
  // TLS 1.2 GCM: 4 implicit salt bytes + 8 explicit nonce bytes on the wire; ChaCha20: 12
  // implicit bytes and none on the wire (RFC 7905).
  size_t fixed_iv_len = 0;
  size_t explicit_nonce_len = 0;
  bool chacha = false;
  // TLS 1.2: the server signs with ECDSA (true) or RSA (false).
  bool ecdsa = false;
};
// Null for suites the engine cannot run.
const SuiteInfo* FindSuite(uint16_t id);

// One direction's record protection.
class Aead {
 public:
  static Result<std::unique_ptr<Aead>> New(const SuiteInfo& suite, ByteView key, ByteView iv,
                                           bool encrypt);
  ~Aead();
  // Seals `plain` into `out` (appended): tag after the ciphertext.
  Status Seal(ByteView nonce, ByteView aad, ByteView plain, Bytes& out);
  // Opens in place; returns the plaintext length.
  Result<size_t> Open(ByteView nonce, ByteView aad, std::span<uint8_t> sealed);
  const Bytes& iv() const { return iv_.bytes(); }

 private:
  Aead() = default;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Secret iv_;
};
inline constexpr size_t kTagLen = 16;

// An ephemeral key-exchange key pair for one named group.
class KeyShare {
 public:
  // A fresh key pair, its private key drawn from `random`.
  static Result<std::unique_ptr<KeyShare>> Generate(uint16_t group, const RandomSource& random);
  ~KeyShare();
  uint16_t group() const { return group_; }
  const Bytes& public_key() const { return public_; }
  // The raw private key (X25519 only; empty otherwise).
  Secret PrivateKey() const;
  // The shared secret with the peer's public value.
  Result<Secret> Agree(ByteView peer) const;

 private:
  KeyShare() = default;
  uint16_t group_ = 0;
  EVP_PKEY* key_ = nullptr;  // X25519 or EC; the X25519 half of the hybrid group
  Secret mlkem_dk_;          // the ML-KEM-768 half of X25519MLKEM768
  Bytes public_;
};
inline constexpr uint16_t kX25519MLKEM768 = 0x11ec;
bool GroupSupported(uint16_t group);

// Checks a handshake signature made with the certificate's key under `scheme`.
Status VerifySignature(EVP_PKEY* key, uint16_t scheme, ByteView message, ByteView signature);

// Signs a handshake message with `key` under `scheme` (the verifier's counterpart).
Result<Bytes> SignHandshake(EVP_PKEY* key, uint16_t scheme, ByteView message);
// The TLS 1.3 signature scheme for a key: Ed25519, ECDSA P-256 with SHA-256 or RSA-PSS with
// SHA-256; 0 for other keys.
uint16_t SchemeForKey(EVP_PKEY* key);

// The queued libcrypto errors as one text (the queue is emptied).
std::string CryptoErrors();

}  // namespace kit::tls::internal
