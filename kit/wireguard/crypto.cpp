/*
 * Wraps OpenSSL and libsodium into the primitives of the protocol: BLAKE2s hashing, MAC, HMAC and
 * key derivation run on OpenSSL, Curve25519 and the ChaCha20-Poly1305 ciphers on libsodium. Kdf is
 * a chain of Hmac calls and wipes its intermediate keys. The functions that use libsodium call
 * EnsureSodium first. Seal and Open build the nonce from a counter, so both sides must pass the
 * same one, while XSeal and XOpen take the whole nonce from the caller.
 */
#include "kit/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

namespace kit::wireguard {
namespace {

// An empty span may hold a null pointer, and EVP_MAC_init takes a null key to mean that the key is
// already set. Ptr gives such spans a real address, and their size stays 0.
const uint8_t kNothing = 0;
const uint8_t* Ptr(std::span<const uint8_t> s) { return s.empty() ? &kNothing : s.data(); }

EVP_MAC* Blake2sMac() {
  // Fetched once, on first use, and shared by the contexts made from it; the language makes this
  // initialisation thread-safe.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}

// Four zero bytes, then the counter with its lowest byte first: 258 (0x0102) gives 00 00 00 00 02
// 01 and six more zeros.
void Nonce12(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

void EnsureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only without a random source, which libcrypto would lack as well.
    if (sodium_init() < 0) return;
  });
}

}  // namespace

Key Hash(std::initializer_list<std::span<const uint8_t>> parts) {
  Key out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, Ptr(p), p.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac16 Mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Mac16 out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  size_t size = out.size();
  // BLAKE2s mixes the output length into its state, so a 16-byte MAC is not the first half of a
  // 32-byte one and the size must be set before the data.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  size_t len = 0;
  if (ctx != nullptr && EVP_MAC_init(ctx, Ptr(key), key.size(), params) == 1) {
    EVP_MAC_update(ctx, Ptr(data), data.size());
    EVP_MAC_final(ctx, out.data(), &len, out.size());
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

Key Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Key out{};
  unsigned int len = 0;
  HMAC(EVP_blake2s256(), Ptr(key), static_cast<int>(key.size()), Ptr(data), data.size(), out.data(),
       &len);
  return out;
}

// t0 = Hmac(key, input), then t1 = Hmac(t0, 1), t2 = Hmac(t0, t1 then 2) and t3 = Hmac(t0, t2 then
// 3). out1 is required, while out2 and out3 may be null; t2 is computed even when only out3 is
// wanted, as t3 depends on it. key and input are read only in the first step, so an output may
// overwrite them.
void Kdf(const Key& key, std::span<const uint8_t> input, Key* out1, Key* out2, Key* out3) {
  Key t0 = Hmac(key, input);
  uint8_t one = 1;
  Key t1 = Hmac(t0, {&one, 1});
  if (out2 != nullptr || out3 != nullptr) {
    uint8_t buf[33];
    std::memcpy(buf, t1.data(), 32);
    buf[32] = 2;
    Key t2 = Hmac(t0, buf);
    if (out3 != nullptr) {
      std::memcpy(buf, t2.data(), 32);
      buf[32] = 3;
      *out3 = Hmac(t0, buf);
    }
    if (out2 != nullptr) *out2 = t2;
    Wipe(buf);
    Wipe(t2);
  }
  *out1 = t1;
  Wipe(t0);
  Wipe(t1);
}

Key GeneratePrivateKey() {
  Key k{};
  RandomBytes(k);
  // Curve25519 clamping: the low three bits and the top bit are cleared and bit 254 is set. A last
  // byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}

Key PublicKeyOf(const Key& private_key) {
  EnsureSodium();
  Key pub{};
  crypto_scalarmult_curve25519_base(pub.data(), private_key.data());
  return pub;
}

bool Dh(const Key& private_key, const Key& public_key, Key* shared) {
  EnsureSodium();
  // libsodium refuses an all-zero result, which is what a low-order point gives.
  return crypto_scalarmult_curve25519(shared->data(), private_key.data(), public_key.data()) == 0;
}

// out needs room for the plaintext and its 16-byte tag: 32 bytes in, 48 out. A counter must not be
// used twice with the same key, since that repeats the nonce.
void Seal(const Key& key, uint64_t counter, std::span<const uint8_t> plain,
          std::span<const uint8_t> ad, uint8_t* out) {
  EnsureSodium();
  uint8_t nonce[12];
  Nonce12(counter, nonce);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, Ptr(plain), plain.size(), Ptr(ad), ad.size(),
                                            nullptr, nonce, key.data());
}

bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> sealed,
          std::span<const uint8_t> ad, uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  EnsureSodium();
  uint8_t nonce[12];
  Nonce12(counter, nonce);
  unsigned long long len = 0;
  // A message that is only a tag has no plaintext, so out is not used then and scratch stands in
  // for it. The tag is still checked.
  uint8_t scratch = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(sealed.size() == kTagSize ? &scratch : out, &len,
                                                   nullptr, sealed.data(), sealed.size(), Ptr(ad),
                                                   ad.size(), nonce, key.data()) == 0;
}

void XSeal(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> plain,
           std::span<const uint8_t> ad, uint8_t* out) {
  EnsureSodium();
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, Ptr(plain), plain.size(), Ptr(ad),
                                             ad.size(), nullptr, nonce.data(), key.data());
}

bool XOpen(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> sealed,
           std::span<const uint8_t> ad, uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  EnsureSodium();
  unsigned long long len = 0;
  uint8_t scratch = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(
             sealed.size() == kTagSize ? &scratch : out, &len, nullptr, sealed.data(),
             sealed.size(), Ptr(ad), ad.size(), nonce.data(), key.data()) == 0;
}

void RandomBytes(std::span<uint8_t> out) {
  if (!out.empty()) RAND_bytes(out.data(), static_cast<int>(out.size()));
}

void Wipe(std::span<uint8_t> bytes) {
  // Unlike a plain memset, OPENSSL_cleanse is not dropped by the optimiser when the buffer is
  // never read again.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The comparison takes the same time wherever the bytes differ; only a difference in length
  // returns early. Two empty spans are equal.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace kit::wireguard
