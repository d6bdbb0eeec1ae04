/*
 * Sets up matching encryption contexts for a sender and a recipient, then seals, opens and exports
 * with them. Both setup functions agree on a Diffie-Hellman value, mix it with the two public keys
 * in SharedSecret and pass the result to KeySchedule, which fills the Context. Each Context counts
 * its own messages, and the nonce comes from that counter, so messages must be opened in the order
 * in which they were sealed. Intermediate secrets are wiped as soon as the next step has consumed
 * them.
 */
#include "kit/crypto/hpke.h"

#include "kit/crypto/hkdf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <string_view>

namespace kit::crypto::hpke {
namespace {

constexpr size_t kNh = 32;  // HKDF-SHA256 output
// Size of the base nonce, and also the IV length set on the cipher.
constexpr size_t kNn = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kVersionLabel = "HPKE-v1";

void Append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
void Append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void AppendU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Puts the version, suite and label in front of the input, so that equal input under another label
// or suite gives an unrelated key. An empty salt is allowed.
Bytes LabeledExtract(std::span<const uint8_t> suite_id, std::span<const uint8_t> salt,
                     std::string_view label, std::span<const uint8_t> ikm) {
  Bytes labeled;
  Append(labeled, kVersionLabel);
  Append(labeled, suite_id);
  Append(labeled, label);
  Append(labeled, ikm);
  return hkdf::Extract(EVP_sha256(), salt, labeled);
}

// The wanted length is part of the hashed info, so a shorter request is not a prefix of a longer
// one. The length must fit in 16 bits; the largest one used here is 8160, the cap in Export.
Bytes LabeledExpand(std::span<const uint8_t> suite_id, std::span<const uint8_t> prk,
                    std::string_view label, std::span<const uint8_t> info, size_t length) {
  Bytes labeled;
  AppendU16(labeled, static_cast<uint16_t>(length));
  Append(labeled, kVersionLabel);
  Append(labeled, suite_id);
  Append(labeled, label);
  Append(labeled, info);
  return hkdf::Expand(EVP_sha256(), prk, labeled, length);
}

// Five bytes, "KEM" then 00 20. The key schedule and Export use a ten-byte id that starts with
// "HPKE" and names all three algorithms, which keeps the two stages apart.
Bytes KemSuiteId() {
  Bytes id;
  Append(id, std::string_view("KEM"));
  AppendU16(id, kKemX25519HkdfSha256);
  return id;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Computes the raw shared value of one side's private key and the other side's public key. Both
// spans are measured first because libcrypto is told 32 bytes regardless of their real size.
Result<Bytes> X25519(std::span<const uint8_t> private_key, std::span<const uint8_t> public_key) {
  if (private_key.size() != 32 || public_key.size() != 32) {
    return Fail(Error("hpke: X25519 keys are 32 bytes"));
  }
  PkeyPtr sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  PkeyPtr pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), 32));
  if (!sk || !pk) return Fail(Error("hpke: bad X25519 key"));
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(sk.get(), nullptr),
                                                             EVP_PKEY_CTX_free);
  Bytes out(32);
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    return Fail(Error("hpke: X25519 failed"));
  }
  // A small-order public key forces an all-zero result whatever the private key is, so the value
  // would hold no secret. The OR runs over all bytes without leaving early.
  uint8_t any = 0;
  for (uint8_t b : out) any |= b;
  if (any == 0) return Fail(Error("hpke: X25519 gave the all-zero value"));
  return out;
}

// ExtractAndExpand of the DHKEM.
Bytes SharedSecret(std::span<const uint8_t> dh, std::span<const uint8_t> kem_context) {
  const Bytes id = KemSuiteId();
  Bytes prk = LabeledExtract(id, {}, "eae_prk", dh);
  Bytes out = LabeledExpand(id, prk, "shared_secret", kem_context, kNh);
  OPENSSL_cleanse(prk.data(), prk.size());
  return out;
}

// The null result for an unknown id is what Supported tests, so an AEAD added here becomes
// accepted by the setup functions and also needs the right size in KeySize.
const EVP_CIPHER* Cipher(uint16_t aead) {
  switch (aead) {
    case kAeadAes128Gcm:
      return EVP_aes_128_gcm();
    case kAeadAes256Gcm:
      return EVP_aes_256_gcm();
    case kAeadChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// Gives 32 for any id other than AES-128-GCM, even an unknown one, so the suite has to be checked
// beforehand.
size_t KeySize(uint16_t aead) { return aead == kAeadAes128Gcm ? 16 : 32; }

Status CheckSuite(const Suite& suite) {
  if (!Supported(suite)) {
    return Fail(Errorf("hpke: unsupported suite kem={:#06x} kdf={:#06x} aead={:#06x}", suite.kem,
                       suite.kdf, suite.aead));
  }
  return Ok();
}

}  // namespace

bool Supported(const Suite& suite) {
  return suite.kem == kKemX25519HkdfSha256 && suite.kdf == kKdfHkdfSha256 &&
         Cipher(suite.aead) != nullptr;
}

Result<Bytes> PublicKeyOf(std::span<const uint8_t> private_key) {
  if (private_key.size() != 32) return Fail(Error("hpke: X25519 keys are 32 bytes"));
  PkeyPtr sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  Bytes out(32);
  size_t len = out.size();
  if (!sk || EVP_PKEY_get_raw_public_key(sk.get(), out.data(), &len) != 1 || len != 32) {
    return Fail(Error("hpke: bad X25519 key"));
  }
  return out;
}

// Any 32 random bytes will do as a private key, since X25519 clamps the scalar itself when it is
// used.
Result<KeyPair> GenerateKeyPair() {
  Bytes sk(32);
  if (RAND_bytes(sk.data(), 32) != 1) return Fail(Error("hpke: no random bytes"));
  KeyPair out;
  KIT_ASSIGN_OR_RETURN(out.public_key, PublicKeyOf(sk));
  out.private_key = std::move(sk);
  return out;
}

// Deterministic: the same input gives the same pair. The "dkp_prk" and "sk" labels separate this
// derivation from the one in SharedSecret, though both use the KEM id.
Result<KeyPair> DeriveKeyPair(std::span<const uint8_t> ikm) {
  if (ikm.size() < 32) return Fail(Error("hpke: key material shorter than 32 bytes"));
  const Bytes id = KemSuiteId();
  Bytes prk = LabeledExtract(id, {}, "dkp_prk", ikm);
  KeyPair out;
  out.private_key = LabeledExpand(id, prk, "sk", {}, 32);
  OPENSSL_cleanse(prk.data(), prk.size());
  KIT_ASSIGN_OR_RETURN(out.public_key, PublicKeyOf(out.private_key));
  return out;
}

// Expects a suite that has passed CheckSuite. The key, base nonce and exporter secret all come
// from one secret and one context and differ through their labels and lengths.
Result<Context> KeySchedule(const Suite& suite, std::span<const uint8_t> shared_secret,
                            std::span<const uint8_t> info) {
  Bytes id;
  Append(id, std::string_view("HPKE"));
  AppendU16(id, suite.kem);
  AppendU16(id, suite.kdf);
  AppendU16(id, suite.aead);
  // The context ends up as 1 + 32 + 32 = 65 bytes: the mode, then the hash of an empty PSK id,
  // then the hash of info. Both sides must supply the same info or their keys differ.
  Bytes context{0};  // base mode
  Append(context, LabeledExtract(id, {}, "psk_id_hash", {}));
  Append(context, LabeledExtract(id, {}, "info_hash", info));
  // The shared secret goes in as the salt, and the input is empty because base mode has no
  // pre-shared key.
  Bytes secret = LabeledExtract(id, shared_secret, "secret", {});
  Context out;
  out.suite_ = suite;
  out.key_ = LabeledExpand(id, secret, "key", context, KeySize(suite.aead));
  out.base_nonce_ = LabeledExpand(id, secret, "base_nonce", context, kNn);
  out.exporter_secret_ = LabeledExpand(id, secret, "exp", context, kNh);
  OPENSSL_cleanse(secret.data(), secret.size());
  return out;
}

Context::~Context() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(exporter_secret_.data(), exporter_secret_.size());
}

// XORs the counter, big-endian, into the last 8 of the 12 bytes. Counter 1 changes only byte 11,
// and counter 256 only byte 10. The counter itself is advanced by Seal and Open.
Bytes Context::NextNonce() const {
  Bytes nonce = base_nonce_;
  for (size_t i = 0; i < 8; ++i) {
    nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  }
  return nonce;
}

Result<Bytes> Context::Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  // The key is empty in a default-constructed Context, which never went through KeySchedule.
  if (key_.empty()) return Fail(Error("hpke: context not set up"));
  // Refusing the last value keeps the increment from wrapping to 0, which would repeat a nonce
  // under the same key.
  if (seq_ == UINT64_MAX) return Fail(Error("hpke: message limit reached"));
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  const Bytes nonce = NextNonce();
  // The tag follows the ciphertext directly, so the result is 16 bytes longer than the plaintext.
  // In the chain below the cipher is chosen first, then the IV length, and only then the key and
  // nonce, which are read according to that length.
  Bytes out(plaintext.size() + kTagSize);
  int len = 0, tail = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), Cipher(suite_.aead), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kNn, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) !=
           1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize,
                          out.data() + plaintext.size()) != 1) {
    return Fail(Error("hpke: seal failed"));
  }
  // Reached only on success, so a failed call leaves the counter where the other side expects it.
  ++seq_;
  return out;
}

Result<Bytes> Context::Open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext) {
  if (key_.empty()) return Fail(Error("hpke: context not set up"));
  if (ciphertext.size() < kTagSize) return Fail(Error("hpke: ciphertext too short"));
  if (seq_ == UINT64_MAX) return Fail(Error("hpke: message limit reached"));
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  const Bytes nonce = NextNonce();
  const size_t n = ciphertext.size() - kTagSize;
  // The spare byte keeps the output pointer valid when the message is empty; a null output would
  // make libcrypto take the input as associated data. It is cut off after the check.
  Bytes out(n + 1);
  // A copy, because the control call takes a non-const pointer. The tag is set before
  // EVP_DecryptFinal_ex, which compares it; until that succeeds, the bytes in out are unverified
  // and are not returned.
  Bytes tag(ciphertext.begin() + n, ciphertext.end());
  int len = 0, tail = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), Cipher(suite_.aead), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kNn, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) !=
           1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(n)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    return Fail(Error("hpke: message authentication failed"));
  }
  out.resize(n);
  ++seq_;
  return out;
}

Result<Bytes> Context::Export(std::span<const uint8_t> exporter_context, size_t length) const {
  if (exporter_secret_.empty()) return Fail(Error("hpke: context not set up"));
  // Expand would silently cut a longer request at the same 8160 bytes, so it is turned into an
  // error here.
  if (length > 255 * kNh) return Fail(Error("hpke: export length too large"));
  Bytes id;
  Append(id, std::string_view("HPKE"));
  AppendU16(id, suite_.kem);
  AppendU16(id, suite_.kdf);
  AppendU16(id, suite_.aead);
  return LabeledExpand(id, exporter_secret_, "sec", exporter_context, length);
}

Result<Sender> SetupBaseS(const Suite& suite, std::span<const uint8_t> recipient_public_key,
                          std::span<const uint8_t> info, std::span<const uint8_t> ephemeral_ikm) {
  KIT_TRY(CheckSuite(suite));
  KIT_ASSIGN_OR_RETURN(KeyPair eph,
                       ephemeral_ikm.empty() ? GenerateKeyPair() : DeriveKeyPair(ephemeral_ikm));
  auto dh = X25519(eph.private_key, recipient_public_key);
  // Wiped before the result is looked at, so the ephemeral private key is cleared on failure too.
  OPENSSL_cleanse(eph.private_key.data(), eph.private_key.size());
  if (!dh) return Fail(dh.error());
  // The order is encapsulated key, then recipient key, 64 bytes in all. SetupBaseR must build the
  // same sequence or the two sides derive different secrets.
  Bytes kem_context = eph.public_key;
  Append(kem_context, recipient_public_key);
  Bytes shared = SharedSecret(*dh, kem_context);
  OPENSSL_cleanse(dh->data(), dh->size());
  Sender out;
  out.enc = eph.public_key;
  auto ctx = KeySchedule(suite, shared, info);
  OPENSSL_cleanse(shared.data(), shared.size());
  if (!ctx) return Fail(ctx.error());
  out.context = std::move(*ctx);
  return out;
}

Result<Context> SetupBaseR(const Suite& suite, std::span<const uint8_t> enc,
                           std::span<const uint8_t> recipient_private_key,
                           std::span<const uint8_t> info) {
  KIT_TRY(CheckSuite(suite));
  if (enc.size() != 32) return Fail(Error("hpke: bad encapsulated key"));
  // The sender hashed the recipient's public key into the context, so it is recomputed from the
  // private key here.
  KIT_ASSIGN_OR_RETURN(Bytes pk, PublicKeyOf(recipient_private_key));
  KIT_ASSIGN_OR_RETURN(Bytes dh, X25519(recipient_private_key, enc));
  Bytes kem_context(enc.begin(), enc.end());
  Append(kem_context, pk);
  Bytes shared = SharedSecret(dh, kem_context);
  OPENSSL_cleanse(dh.data(), dh.size());
  auto ctx = KeySchedule(suite, shared, info);
  OPENSSL_cleanse(shared.data(), shared.size());
  return ctx;
}

}  // namespace kit::crypto::hpke
