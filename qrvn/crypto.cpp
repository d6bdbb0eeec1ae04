#include "qrvn/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <utility>

#include "kit/crypto/aead_nonce.h"
#include "kit/crypto/hkdf.h"

namespace qrvn {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

kit::Result<KeyPair> GenerateKeyPair() {
  KeyPair kp;
  kp.private_key = kit::SecureBuffer(32);
  KIT_TRY(RandomBytes(kp.private_key.span()));
  KIT_ASSIGN_OR_RETURN(kp.public_key, PublicKeyOf(kp.private_key.span()));
  return kp;
}

kit::Result<Key32> PublicKeyOf(std::span<const uint8_t> private_key) {
  if (private_key.size() != 32) return kit::Fail("x25519: bad private key");
  PkeyPtr sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  Key32 out{};
  size_t len = out.size();
  if (!sk || EVP_PKEY_get_raw_public_key(sk.get(), out.data(), &len) != 1 || len != 32) {
    return kit::Fail("x25519: bad private key");
  }
  return out;
}

kit::Result<kit::SecureBuffer> X25519(std::span<const uint8_t> private_key,
                                      std::span<const uint8_t> peer_public) {
  if (private_key.size() != 32 || peer_public.size() != 32) {
    return kit::Fail("x25519: bad key length");
  }
  PkeyPtr sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  PkeyPtr pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!sk || !pk) return kit::Fail("x25519: bad key");
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(sk.get(), nullptr),
                                                             EVP_PKEY_CTX_free);
  kit::SecureBuffer out(32);
  size_t len = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    return kit::Fail("x25519: key agreement failed");
  }
  // libcrypto refuses an all-zero result (a low-order peer key) above; check again anyway.
  uint8_t acc = 0;
  for (uint8_t b : out.span()) acc |= b;
  if (acc == 0) return kit::Fail("x25519: low-order public key");
  return out;
}

kit::SecureBuffer Hkdf(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                       std::span<const uint8_t> info, size_t length) {
  auto prk = kit::crypto::hkdf::Extract(EVP_sha256(), salt, secret);
  auto okm = kit::crypto::hkdf::Expand(EVP_sha256(), prk, info, length);
  kit::SecureBuffer out(okm);
  kit::SecureWipe(prk.data(), prk.size());
  kit::SecureWipe(okm.data(), okm.size());
  return out;
}

Key32 HmacSha256(std::span<const uint8_t> key, std::span<const std::span<const uint8_t>> parts) {
  static const uint8_t kNone = 0;
  kit::SecureBuffer msg;
  size_t total = 0;
  for (auto p : parts) total += p.size();
  msg = kit::SecureBuffer(total);
  size_t off = 0;
  for (auto p : parts) {
    if (!p.empty()) std::memcpy(msg.data() + off, p.data(), p.size());
    off += p.size();
  }
  Key32 out{};
  unsigned n = 0;
  HMAC(EVP_sha256(), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()), msg.data(),
       msg.size(), out.data(), &n);
  return out;
}

Key32 Sha256(std::span<const std::span<const uint8_t>> parts) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  Key32 out{};
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  return out;
}

void XorKeystream(std::span<const uint8_t> key, std::span<uint8_t> data) {
  // OpenSSL's ChaCha20 IV is the 32-bit little-endian block counter followed by the 96-bit
  // nonce: all zero here.
  const uint8_t iv[16] = {};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, key.data(), iv);
  EVP_EncryptUpdate(c, data.data(), &len, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(c);
}

kit::Status RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return kit::Ok();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return kit::Fail("random source failed");
  }
  return kit::Ok();
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A cipher context that keeps its key: a record sets only its nonce, and the tag is read and
// set as a parameter, without the key schedule and the control-call translation of each
// record.
struct Aead::Ctx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
  bool Tag(uint8_t* tag) {
    OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                      OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_get_params(c, p) == 1;
  }
  // Starts a message under `nonce` (and, opening, the tag to expect) with one parameter call:
  // the provider takes a whole 12-byte nonce as the fixed IV part, and the message state
  // starts over at the next update or final as after a full re-initialisation, at a fraction
  // of the cost of EVP_*Init_ex and its IV-length queries. A message cut short (an update that
  // failed) would leave state behind that the parameter does not clear, and a provider may not
  // know the parameter: then the message starts with a full re-initialisation.
  bool Start(std::span<const uint8_t, 12> nonce, uint8_t* expect_tag) {
    const bool was_clean = std::exchange(clean, false);  // until the message ends
    if (was_clean && by_param) {
      if (kit::crypto::SetAeadNonce(c, kit::crypto::AeadKind::kChaCha20Poly1305, nonce.data(),
                                    expect_tag)) {
        return true;
      }
      by_param = false;
    }
    return kit::crypto::ResetAeadNonce(c, !expect_tag, nonce.data(), expect_tag);
  }
  bool by_param = true;  // the provider takes the nonce as a parameter
  bool clean = true;
};

Aead::Aead(std::span<const uint8_t> key)
    : key_(key), enc_(std::make_unique<Ctx>()), dec_(std::make_unique<Ctx>()) {
  ready_ =
      key.size() == 32 &&
      EVP_EncryptInit_ex(enc_->c, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr) == 1 &&
      EVP_DecryptInit_ex(dec_->c, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr) == 1;
}

Aead::~Aead() = default;

std::array<uint8_t, 12> Aead::Nonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  kit::PutU64LE(n.data(), counter);
  return n;
}

kit::Status Aead::Seal(uint64_t counter, std::span<const uint8_t> aad,
                       std::span<const uint8_t> plain, uint8_t* out) {
  const std::span<const uint8_t> parts[] = {plain};
  return Seal(counter, aad, parts, out);
}

kit::Status Aead::Seal(uint64_t counter, std::span<const uint8_t> aad,
                       std::span<const std::span<const uint8_t>> parts, uint8_t* out) {
  const auto n = Nonce(counter);
  return SealParts(n, aad, parts, out);
}

kit::Status Aead::SealParts(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                            std::span<const std::span<const uint8_t>> parts, uint8_t* out) {
  EVP_CIPHER_CTX* c = enc_->c;
  int len = 0, tail = 0;
  if (!ready_ || !enc_->Start(nonce, nullptr) ||
      (!aad.empty() &&
       EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return kit::Fail("chacha20-poly1305: seal failed");
  }
  size_t off = 0;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (EVP_EncryptUpdate(c, out + off, &len, p.data(), static_cast<int>(p.size())) != 1) {
      return kit::Fail("chacha20-poly1305: seal failed");
    }
    off += p.size();
  }
  if (EVP_EncryptFinal_ex(c, out + off, &tail) != 1 || !enc_->Tag(out + off)) {
    return kit::Fail("chacha20-poly1305: seal failed");
  }
  enc_->clean = true;
  return kit::Ok();
}

bool Aead::Open(uint64_t counter, std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                uint8_t* out) {
  const auto n = Nonce(counter);
  return OpenNonce(n, aad, sealed, out);
}

kit::Status Aead::SealNonce(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                            std::span<const uint8_t> plain, uint8_t* out) {
  const std::span<const uint8_t> parts[] = {plain};
  return SealParts(nonce, aad, parts, out);
}

bool Aead::OpenNonce(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                     std::span<const uint8_t> sealed, uint8_t* out) {
  if (!ready_ || sealed.size() < 16) return false;
  EVP_CIPHER_CTX* c = dec_->c;
  const size_t n = sealed.size() - 16;
  int len = 0, tail = 0;
  uint8_t tag[16];
  std::memcpy(tag, sealed.data() + n, 16);
  if (!dec_->Start(nonce, tag) ||
      (!aad.empty() &&
       EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (n != 0 && EVP_DecryptUpdate(c, out, &len, sealed.data(), static_cast<int>(n)) != 1)) {
    return false;
  }
  // The final step ends the message whether or not the tag matches.
  dec_->clean = true;
  return EVP_DecryptFinal_ex(c, out + n, &tail) == 1;
}

}  // namespace qrvn
