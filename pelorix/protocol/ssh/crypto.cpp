/*
 * Supplies the cryptography of an SSH client's transport on top of OpenSSL. A KeyAgreement makes a
 * fresh key pair, offers its public value and turns the server's value into the shared secret;
 * VerifySignature checks the server's signature with its host key; DeriveKey stretches the secret
 * into keys of the lengths given by SizesOf and MacKeySize; NewPacketCipher builds a PacketCipher
 * from them. A packet is sealed in one call, but opened in a fixed order: Length, Begin, Step as
 * often as needed, Finish. Cipher objects keep state between packets, so each serves one direction
 * and sees its packets in order.
 */
#include "pelorix/protocol/ssh/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>

#include "kit/crypto/aead_nonce.h"
#include "pelorix/protocol/ssh/wire.h"

namespace pelorix::protocol::ssh {

namespace {

using kit::Fail;

// These deleters let unique_ptr own OpenSSL handles, so the early returns below release whatever
// was already made.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Gives null on failure. OpenSSL reads as many key bytes as the cipher needs, whatever the view's
// size, so callers must have checked the length. With a null iv only the key is set, and a nonce
// must follow before any data.
CipherCtx KeyedCipher(const EVP_CIPHER* cipher, std::string_view key, const uint8_t* iv,
                      bool seal) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, U8(key), iv, seal ? 1 : 0) != 1) {
    return nullptr;
  }
  return ctx;
}

// Stands in until keys are agreed: nothing is encrypted or authenticated, and the sequence number
// is unused.
class PlainCipher final : public PacketCipher {
 public:
  size_t BlockSize() const override { return 8; }
  size_t TagSize() const override { return 0; }
  bool LengthApart() const override { return false; }
  uint32_t Length(uint32_t, const uint8_t* first4) override { return LoadBe32(first4); }
  void Seal(uint32_t, uint8_t*, size_t) override {}
  bool Begin(uint32_t, uint8_t*, size_t) override { return true; }
  bool Step(const uint8_t* in, uint8_t* out, size_t len) override {
    // In-place use needs no copy, and memcpy must not be given overlapping ranges.
    if (in != out) std::memcpy(out, in, len);
    return true;
  }
  bool Finish() override { return true; }
};

// chacha20-poly1305@openssh.com: the key is two ChaCha20 keys, the second for the length field
// and the first for the rest and for the packet's Poly1305 key (the first 32 bytes of its key
// stream at block 0); the nonce is the sequence number. OpenSSL's ChaCha20 takes a 16-byte IV,
// the 32-bit block counter then a 96-bit nonce; the original construction's 64-bit counter and
// 64-bit nonce occupy the same state words, so the IV is the counter (little-endian, 8 bytes)
// then the sequence number (big-endian, 8 bytes).
class ChachaPoly final : public PacketCipher {
 public:
  // Expects the 64 bytes that NewPacketCipher has checked. There is no direction argument because
  // ChaCha20 encrypts and decrypts with the same XOR. The zero IV is a placeholder: Xor sets the
  // real one before data is processed.
  static std::unique_ptr<ChachaPoly> Make(std::string_view key) {
    auto c = std::unique_ptr<ChachaPoly>(new ChachaPoly);
    static const uint8_t kZeroIv[16] = {};
    c->main_ = KeyedCipher(EVP_chacha20(), key.substr(0, 32), kZeroIv, true);
    c->header_ = KeyedCipher(EVP_chacha20(), key.substr(32, 32), kZeroIv, true);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (mac) c->poly_.reset(EVP_MAC_CTX_new(mac));
    // The context holds its own reference to the algorithm, so the fetched one is released at
    // once. Freeing null is harmless.
    EVP_MAC_free(mac);
    if (!c->main_ || !c->header_ || !c->poly_) return nullptr;
    return c;
  }
  size_t BlockSize() const override { return 8; }
  size_t TagSize() const override { return 16; }
  bool LengthApart() const override { return true; }
  // Decrypts into a local buffer and leaves the packet bytes as they are, because the tag checked
  // in Begin covers the encrypted length. The value returned is therefore not yet authenticated.
  uint32_t Length(uint32_t seq, const uint8_t* first4) override {
    uint8_t out[4];
    Xor(header_.get(), seq, 0, first4, out, 4);
    return LoadBe32(out);
  }
  // The buffer holds n bytes, the 4-byte length included, with room for 16 more. For n = 20, bytes
  // 0 to 3 are encrypted with the header key, 4 to 19 with the main key from block 1, and the tag
  // lands in 20 to 35. The tag comes last because it covers ciphertext.
  void Seal(uint32_t seq, uint8_t* p, size_t n) override {
    Xor(header_.get(), seq, 0, p, p, 4);
    Xor(main_.get(), seq, 1, p + 4, p + 4, n - 4);
    Tag(seq, p, n, p + n);
  }
  // Checks the tag over the whole packet before anything is decrypted, comparing in constant time.
  bool Begin(uint32_t seq, uint8_t* p, size_t n) override {
    uint8_t tag[16];
    Tag(seq, p, n, tag);
    if (CRYPTO_memcmp(tag, p + n, 16) != 0) return false;
    // Computing the tag moved the main key stream to block 0. This call processes no bytes and
    // only places it at block 1, where the body starts, ready for Step.
    Xor(main_.get(), seq, 1, nullptr, nullptr, 0);
    return true;
  }
  // The key stream goes on from where the previous step left it.
  bool Step(const uint8_t* in, uint8_t* out, size_t len) override {
    int n = 0;
    return EVP_CipherUpdate(main_.get(), out, &n, in, static_cast<int>(len)) == 1;
  }
  // Nothing is left to check, since Begin has already compared the tag.
  bool Finish() override { return true; }

 private:
  ChachaPoly() = default;
  // Restarts the key stream at the given block for this packet and applies it to n bytes. For
  // counter 1 and sequence number 258 the IV starts with 01, ends with 00 00 01 02 and is zero in
  // between.
  static void Xor(EVP_CIPHER_CTX* ctx, uint32_t seq, uint8_t counter, const uint8_t* in,
                  uint8_t* out, size_t n) {
    uint8_t iv[16] = {};
    iv[0] = counter;
    StoreBe32(iv + 12, seq);
    // The null cipher and key keep those set in Make, and -1 keeps the direction; only the IV
    // changes.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
    int len = 0;
    if (n > 0) EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n));
  }
  void Tag(uint32_t seq, const uint8_t* p, size_t n, uint8_t* tag) {
    static const uint8_t kZero[32] = {};
    uint8_t poly_key[32];
    // Encrypting zeros yields the key stream itself, here the 32-byte Poly1305 key that serves
    // this one packet.
    Xor(main_.get(), seq, 0, kZero, poly_key, 32);
    EVP_MAC_init(poly_.get(), poly_key, 32, nullptr);
    EVP_MAC_update(poly_.get(), p, n);
    size_t len = 0;
    EVP_MAC_final(poly_.get(), tag, &len, 16);
    // Unlike a plain memset of a buffer about to go out of scope, this call is not optimised away.
    OPENSSL_cleanse(poly_key, sizeof poly_key);
  }
  CipherCtx main_, header_;
  MacCtx poly_;
};

// aes128-gcm@openssh.com and aes256-gcm@openssh.com (RFC 5647 as OpenSSH uses it): the length
// field is additional data, the nonce a 4-byte fixed part and an 8-byte counter that each
// packet advances.
class AesGcm final : public PacketCipher {
 public:
  // Copies 12 bytes of iv, a length NewPacketCipher has checked. The context gets only the key
  // here; SetIv supplies a nonce for each packet.
  static std::unique_ptr<AesGcm> Make(std::string_view key, std::string_view iv, bool seal) {
    auto c = std::unique_ptr<AesGcm>(new AesGcm);
    std::memcpy(c->iv_, iv.data(), 12);
    c->ctx_ =
        KeyedCipher(key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), key, nullptr, seal);
    if (!c->ctx_) return nullptr;
    return c;
  }
  size_t BlockSize() const override { return 16; }
  size_t TagSize() const override { return 16; }
  bool LengthApart() const override { return true; }
  uint32_t Length(uint32_t, const uint8_t* first4) override { return LoadBe32(first4); }
  // A null output pointer marks the 4 length bytes as additional data: authenticated but left
  // readable. The body is then encrypted in place.
  void Seal(uint32_t, uint8_t* p, size_t n) override {
    EVP_CIPHER_CTX* ctx = ctx_.get();
    int len = 0;
    // Points at the 16 bytes after the packet, so reading this parameter writes the tag there. The
    // tag exists only after the final call, hence its place at the end of the chain.
    OSSL_PARAM tag[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, p + n, 16),
                         OSSL_PARAM_construct_end()};
    (void)(SetIv(nullptr) && EVP_CipherUpdate(ctx, nullptr, &len, p, 4) == 1 &&
           EVP_CipherUpdate(ctx, p + 4, &len, p + 4, static_cast<int>(n - 4)) == 1 &&
           EVP_CipherFinal_ex(ctx, p + n, &len) == 1 && EVP_CIPHER_CTX_get_params(ctx, tag) == 1);
  }
  // Unlike the other two keyed ciphers, this does not verify the tag yet; it only hands it to
  // OpenSSL. What Step produces must not be acted on until Finish returns true. Each call uses up
  // a nonce, so call it once per packet.
  bool Begin(uint32_t, uint8_t* p, size_t n) override {
    int len = 0;
    return SetIv(p + n) && EVP_CipherUpdate(ctx_.get(), nullptr, &len, p, 4) == 1;
  }
  bool Step(const uint8_t* in, uint8_t* out, size_t len) override {
    int n = 0;
    return EVP_CipherUpdate(ctx_.get(), out, &n, in, static_cast<int>(len)) == 1;
  }
  // The tag was given at Begin; the last call checks it.
  bool Finish() override {
    // GCM writes no bytes in its final call; the buffer is there only to give it a valid output
    // pointer.
    uint8_t none[16];
    int len = 0;
    return EVP_CipherFinal_ex(ctx_.get(), none, &len) == 1;
  }

 private:
  AesGcm() = default;
  // The packet's nonce, and for opening the tag it must carry, in one call to the cipher (a
  // re-initialisation and a control call per packet cost more); then the invocation counter,
  // the nonce's last 8 bytes (big-endian), advances for the next packet.
  bool SetIv(uint8_t* tag) {
    const bool ok = kit::crypto::SetAeadNonce(ctx_.get(), kit::crypto::AeadKind::kAesGcm, iv_, tag);
    // Adds one with carry from the last byte backwards. An ending of 00 ff becomes 01 00: byte 11
    // wraps to zero, so the loop goes on to byte 10, which becomes 1 and stops it. The first 4
    // bytes are never touched.
    for (int i = 11; i >= 4; --i) {
      if (++iv_[i] != 0) break;
    }
    return ok;
  }
  CipherCtx ctx_;
  uint8_t iv_[12] = {};
};

// aes128-ctr and aes256-ctr with hmac-sha2-256-etm@openssh.com or hmac-sha2-512-etm@openssh.com:
// the length field stays in the clear, the rest is encrypted, and the MAC covers the sequence
// number, the length and the ciphertext.
class AesCtrEtm final : public PacketCipher {
 public:
  // The IV is set just once. The counter then runs on from packet to packet, so a skipped,
  // repeated or reordered packet would put the key stream out of step with the peer.
  static std::unique_ptr<AesCtrEtm> Make(std::string_view key, std::string_view iv,
                                         std::string_view mac, std::string_view mac_key,
                                         bool seal) {
    auto c = std::unique_ptr<AesCtrEtm>(new AesCtrEtm);
    c->ctx_ =
        KeyedCipher(key.size() == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr(), key, U8(iv), seal);
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m) c->mac_.reset(EVP_MAC_CTX_new(m));
    EVP_MAC_free(m);
    if (!c->ctx_ || !c->mac_) return nullptr;
    // Picks both the tag length and the digest. Any other name means SHA-256 here, which is sound
    // because NewPacketCipher has already refused unsupported names.
    const bool sha512 = mac == "hmac-sha2-512-etm@openssh.com";
    c->tag_ = sha512 ? 64 : 32;
    char digest[8];
    // Copied because the parameter constructor takes a non-const pointer; 7 bytes are the six
    // letters and the terminator. The length 0 given below tells OpenSSL to measure the string.
    std::memcpy(digest, sha512 ? "SHA512" : "SHA256", 7);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(c->mac_.get(), U8(mac_key), mac_key.size(), params) != 1) return nullptr;
    return c;
  }
  size_t BlockSize() const override { return 16; }
  size_t TagSize() const override { return tag_; }
  bool LengthApart() const override { return true; }
  uint32_t Length(uint32_t, const uint8_t* first4) override { return LoadBe32(first4); }
  // Encrypts everything after the length field, then computes the MAC over the result, so the
  // receiver can check the packet before decrypting it. The buffer needs TagSize() bytes of room
  // after n.
  void Seal(uint32_t seq, uint8_t* p, size_t n) override {
    int len = 0;
    EVP_CipherUpdate(ctx_.get(), p + 4, &len, p + 4, static_cast<int>(n - 4));
    Mac(seq, p, n, p + n);
  }
  // Leaves the cipher context alone, so a packet that fails the check does not advance the key
  // stream. The local buffer fits the longer tag, and only tag_ bytes are compared.
  bool Begin(uint32_t seq, uint8_t* p, size_t n) override {
    uint8_t tag[64];
    Mac(seq, p, n, tag);
    return CRYPTO_memcmp(tag, p + n, tag_) == 0;
  }
  bool Step(const uint8_t* in, uint8_t* out, size_t len) override {
    int n = 0;
    return EVP_CipherUpdate(ctx_.get(), out, &n, in, static_cast<int>(len)) == 1;
  }
  bool Finish() override { return true; }

 private:
  AesCtrEtm() = default;
  void Mac(uint32_t seq, const uint8_t* p, size_t n, uint8_t* out) {
    uint8_t s[4];
    StoreBe32(s, seq);
    // A null key keeps the one set at construction.
    EVP_MAC_init(mac_.get(), nullptr, 0, nullptr);
    EVP_MAC_update(mac_.get(), s, 4);
    EVP_MAC_update(mac_.get(), p, n);
    size_t len = 0;
    // The 64 is an upper limit on the output; with SHA-256 only 32 bytes are written.
    EVP_MAC_final(mac_.get(), out, &len, 64);
  }
  CipherCtx ctx_;
  MacCtx mac_;
  size_t tag_ = 32;
};

// ---- key agreement ----

std::string BnBytes(const BIGNUM* bn) {
  // Big-endian with no leading zeros; the number zero gives an empty string.
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Asks for the length first and then for the secret. The 1 passed with the peer key has OpenSSL
// validate it before use. Failures share one error text, as they do in the Agree methods.
kit::Result<std::string> Derive(EVP_PKEY* ours, EVP_PKEY* theirs) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs, 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return Fail("ssh: invalid server key exchange value");
  }
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    return Fail("ssh: invalid server key exchange value");
  }
  // The first call reports a maximum, so the string is cut to the length actually written.
  out.resize(len);
  return out;
}

// Makes a new key pair, or returns null on failure. A null group is for types without parameters,
// such as X25519.
Pkey Generate(const char* type, const char* group) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return nullptr;
  if (group) {
    // The parameter constructor wants writable memory. The longest name passed in this file,
    // "modp_4096", needs 10 bytes with its terminator.
    char g[32];
    std::snprintf(g, sizeof g, "%s", group);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, g, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return nullptr;
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) != 1) return nullptr;
  return Pkey(key);
}

// A public key of `type` on the named `group` from its encoded point (EC) or value (DH).
Pkey PublicFromParams(const char* type, const char* group, std::string_view point, bool bn) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // Declared outside the branch because the builder keeps only a pointer to the number until
  // OSSL_PARAM_BLD_to_param copies it.
  Bn value;
  bool ok = bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  if (bn) {
    value.reset(BN_bin2bn(U8(point), static_cast<int>(point.size()), nullptr));
    ok = ok && value && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, value.get());
  } else {
    ok = ok &&
         OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  }
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  // Stays null if the import fails, so malformed input from the server ends as a null key, which
  // callers test for.
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1) {
    (void)EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  }
  OSSL_PARAM_free(params);
  return Pkey(key);
}

// Like the other two agreements, usable only after Init has succeeded. Init stores the public
// value already in wire form, ready to send.
class X25519Agreement final : public KeyAgreement {
 public:
  bool Init() {
    key_ = Generate("X25519", nullptr);
    if (!key_) return false;
    uint8_t pub[32];
    size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key_.get(), pub, &len) != 1 || len != 32) return false;
    // An SSH string is a 4-byte length followed by the bytes, so the 32-byte key takes 36 bytes
    // here.
    WireWriter(value_).String(std::string_view(reinterpret_cast<char*>(pub), 32));
    return true;
  }
  const std::string& ClientValue() const override { return value_; }
  bool Mpints() const override { return false; }
  const char* Digest() const override { return "SHA256"; }
  kit::Result<std::string> Agree(std::string_view server) override {
    // X25519 public values have one fixed size, and the call below reads exactly 32 bytes.
    if (server.size() != 32) return Fail("ssh: invalid server key exchange value");
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U8(server), 32));
    if (!peer) return Fail("ssh: invalid server key exchange value");
    return Derive(key_.get(), peer.get());
  }

 private:
  Pkey key_;
  std::string value_;
};

class EcdhAgreement final : public KeyAgreement {
 public:
  bool Init() {
    key_ = Generate("EC", "P-256");
    if (!key_) return false;
    // Larger than needed: an uncompressed P-256 point takes 65 bytes, one format byte and two
    // 32-byte coordinates.
    uint8_t pub[133];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub,
                                        sizeof pub, &len) != 1) {
      return false;
    }
    WireWriter(value_).String(std::string_view(reinterpret_cast<char*>(pub), len));
    return true;
  }
  const std::string& ClientValue() const override { return value_; }
  bool Mpints() const override { return false; }
  const char* Digest() const override { return "SHA256"; }
  kit::Result<std::string> Agree(std::string_view server) override {
    Pkey peer = PublicFromParams("EC", "P-256", server, false);
    if (!peer) return Fail("ssh: invalid server key exchange value");
    return Derive(key_.get(), peer.get());
  }

 private:
  Pkey key_;
  std::string value_;
};

// diffie-hellman-group14-sha256 and -group16-sha512: the MODP groups of RFC 3526, which OpenSSL
// knows by name.
class DhAgreement final : public KeyAgreement {
 public:
  // Keeps the pointers without copying the text, so the strings must outlive the object;
  // NewKeyAgreement passes literals.
  DhAgreement(const char* group, const char* digest) : group_(group), digest_(digest) {}
  bool Init() {
    key_ = Generate("DH", group_);
    if (!key_) return false;
    // Starting from null makes OpenSSL allocate the number, which then belongs to the caller and
    // is freed by owned.
    BIGNUM* pub = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1) return false;
    Bn owned(pub);
    WireWriter(value_).Mpint(BnBytes(pub));
    return true;
  }
  const std::string& ClientValue() const override { return value_; }
  bool Mpints() const override { return true; }
  const char* Digest() const override { return digest_; }
  // Takes the server's number as big-endian bytes, not as an encoded mpint with its length.
  kit::Result<std::string> Agree(std::string_view server) override {
    Pkey peer = PublicFromParams("DH", group_, server, true);
    if (!peer) return Fail("ssh: invalid server key exchange value");
    return Derive(key_.get(), peer.get());
  }

 private:
  const char* group_;
  const char* digest_;
  Pkey key_;
  std::string value_;
};

// ---- host key signatures ----

const EVP_MD* EcdsaDigest(std::string_view curve) {
  if (curve == "nistp256") return EVP_sha256();
  if (curve == "nistp384") return EVP_sha384();
  if (curve == "nistp521") return EVP_sha512();
  return nullptr;
}

// Translates SSH curve names into OpenSSL's. It knows the same three curves as EcdsaDigest, so a
// non-null group also guarantees a digest.
const char* EcdsaGroup(std::string_view curve) {
  if (curve == "nistp256") return "P-256";
  if (curve == "nistp384") return "P-384";
  if (curve == "nistp521") return "P-521";
  return nullptr;
}

// Verifies in one call, which Ed25519 requires. That scheme also brings its own hashing, so its
// caller passes a null md. A setup error counts as a failed signature.
bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, std::string_view sig, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), U8(sig), sig.size(), U8(data), data.size()) == 1;
}

// The two numbers must live until the builder is turned into params, which holds its own copy.
// Returns null when a step fails.
Pkey RsaPublic(std::string_view e, std::string_view n) {
  Bn be(BN_bin2bn(U8(e), static_cast<int>(e.size()), nullptr));
  Bn bn(BN_bin2bn(U8(n), static_cast<int>(n.size()), nullptr));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  bool ok = bld && be && bn && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get()) &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get());
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1) {
    (void)EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  }
  OSSL_PARAM_free(params);
  return Pkey(key);
}

}  // namespace

std::unique_ptr<PacketCipher> NewPlainCipher() { return std::make_unique<PlainCipher>(); }

// Key length, IV length and whether the cipher authenticates by itself. ChaCha20-Poly1305 needs no
// IV because its nonce is the sequence number. A key length of 0 is read as "unsupported" by
// NewPacketCipher.
CipherSizes SizesOf(std::string_view cipher) {
  if (cipher == "aes128-gcm@openssh.com") return {16, 12, true};
  if (cipher == "aes256-gcm@openssh.com") return {32, 12, true};
  if (cipher == "chacha20-poly1305@openssh.com") return {64, 0, true};
  if (cipher == "aes128-ctr") return {16, 16, false};
  if (cipher == "aes256-ctr") return {32, 16, false};
  return {};
}

// Zero means an unsupported MAC.
size_t MacKeySize(std::string_view mac) {
  if (mac == "hmac-sha2-256-etm@openssh.com") return 32;
  if (mac == "hmac-sha2-512-etm@openssh.com") return 64;
  return 0;
}

// Exact lengths are enforced here because the Make functions read fixed amounts through bare
// pointers. The mac arguments matter only for the AES-CTR ciphers.
kit::Result<std::unique_ptr<PacketCipher>> NewPacketCipher(std::string_view cipher,
                                                           std::string_view mac,
                                                           std::string_view key,
                                                           std::string_view iv,
                                                           std::string_view mac_key, bool seal) {
  const CipherSizes sizes = SizesOf(cipher);
  if (sizes.key == 0 || key.size() != sizes.key || iv.size() != sizes.iv) {
    return Fail("ssh: unsupported cipher");
  }
  std::unique_ptr<PacketCipher> out;
  // Must come before the aead test, since this cipher is marked aead too and would otherwise be
  // built as AES-GCM.
  if (cipher == "chacha20-poly1305@openssh.com") {
    out = ChachaPoly::Make(key);
  } else if (sizes.aead) {
    out = AesGcm::Make(key, iv, seal);
  } else {
    if (MacKeySize(mac) == 0 || mac_key.size() != MacKeySize(mac)) {
      return Fail("ssh: unsupported MAC");
    }
    out = AesCtrEtm::Make(key, iv, mac, mac_key, seal);
  }
  if (!out) return Fail("ssh: cannot set up the cipher");
  return out;
}

kit::Result<std::unique_ptr<KeyAgreement>> NewKeyAgreement(std::string_view name) {
  bool ok = false;
  std::unique_ptr<KeyAgreement> out;
  // Two names for the same method.
  if (name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org") {
    auto a = std::make_unique<X25519Agreement>();
    // Init belongs to the concrete classes and not to the interface, so it runs before the pointer
    // is converted, and its outcome is checked once after the branches.
    ok = a->Init();
    out = std::move(a);
  } else if (name == "ecdh-sha2-nistp256") {
    auto a = std::make_unique<EcdhAgreement>();
    ok = a->Init();
    out = std::move(a);
  } else if (name == "diffie-hellman-group14-sha256") {
    auto a = std::make_unique<DhAgreement>("modp_2048", "SHA256");
    ok = a->Init();
    out = std::move(a);
  } else if (name == "diffie-hellman-group16-sha512") {
    auto a = std::make_unique<DhAgreement>("modp_4096", "SHA512");
    ok = a->Init();
    out = std::move(a);
  } else {
    return Fail("ssh: unsupported key exchange");
  }
  if (!ok) return Fail("ssh: cannot make a key exchange value");
  return out;
}

std::string Hash(const char* digest, std::string_view data) {
  // Any name other than "SHA512" selects SHA-256.
  const EVP_MD* md = std::strcmp(digest, "SHA512") == 0 ? EVP_sha512() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The letter sets apart keys drawn from the same secret. For 64 bytes with SHA-256, the first hash
// gives 32, and one pass of the loop hashes the secret, h and those 32 bytes to add 32 more. For
// 16 bytes the first hash is simply cut short, and size 0 gives an empty string.
std::string DeriveKey(const char* digest, std::string_view k_mpint, std::string_view h, char letter,
                      std::string_view session_id, size_t size) {
  std::string input;
  input.append(k_mpint).append(h).push_back(letter);
  input.append(session_id);
  std::string out = Hash(digest, input);
  while (out.size() < size) {
    std::string more;
    more.append(k_mpint).append(h).append(out);
    out += Hash(digest, more);
  }
  out.resize(size);
  return out;
}

// Both RSA signature algorithms use keys whose blob says "ssh-rsa"; for the rest, the algorithm
// and key type names are the same.
std::string_view KeyTypeOf(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512") return "ssh-rsa";
  return algorithm;
}

// Shows only that the holder of this key signed the data; whether it is the expected key for the
// server is for the caller to decide. The type named in the blob must fit the algorithm before any
// key material is used.
kit::Status VerifySignature(std::string_view algorithm, std::string_view key_blob,
                            std::string_view signature, std::string_view data) {
  const kit::Error bad("ssh: host key signature does not verify");
  WireReader key(key_blob);
  const std::string_view type = key.String();
  if (!key.ok() || type != KeyTypeOf(algorithm)) return Fail("ssh: host key of the wrong type");
  WireReader sig(signature);
  const std::string_view sig_alg = sig.String();
  const std::string_view sig_bytes = sig.String();
  // The signature names its own algorithm, which must be the requested one: an rsa-sha2-256
  // signature fails when rsa-sha2-512 was asked for.
  if (!sig.ok() || sig_alg != algorithm) return Fail(bad);
  if (type == "ssh-ed25519") {
    const std::string_view pub = key.String();
    if (!key.ok() || pub.size() != 32 || sig_bytes.size() != 64) return Fail(bad);
    Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U8(pub), 32));
    if (!k || !DigestVerify(k.get(), nullptr, sig_bytes, data)) return Fail(bad);
    return kit::Ok();
  }
  if (type.starts_with("ecdsa-sha2-")) {
    const std::string_view curve = key.String();
    const std::string_view point = key.String();
    const char* group = EcdsaGroup(curve);
    // The curve appears twice in the blob and both must agree. The prefix "ecdsa-sha2-" is 11
    // characters long, so "ecdsa-sha2-nistp256" leaves "nistp256".
    if (!key.ok() || !group || type.substr(11) != curve) return Fail(bad);
    Pkey k = PublicFromParams("EC", group, point, false);
    // SSH sends r and s as two mpints, while OpenSSL expects a DER structure, so the signature is
    // rebuilt before it is verified.
    WireReader rs(sig_bytes);
    const std::string_view r = rs.Mpint();
    const std::string_view s = rs.Mpint();
    if (!k || !rs.ok()) return Fail(bad);
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* br = BN_bin2bn(U8(r), static_cast<int>(r.size()), nullptr);
    BIGNUM* bs = BN_bin2bn(U8(s), static_cast<int>(s.size()), nullptr);
    // Only a successful set0 takes over both numbers. On failure they still belong to this
    // function and are freed one by one; null is accepted by these free functions.
    if (!es || !br || !bs || ECDSA_SIG_set0(es, br, bs) != 1) {
      BN_free(br);
      BN_free(bs);
      ECDSA_SIG_free(es);
      return Fail(bad);
    }
    // With a null pointer, i2d_ECDSA_SIG allocates the output itself, which is why it is released
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    if (der_len <= 0) return Fail(bad);
    const bool ok =
        DigestVerify(k.get(), EcdsaDigest(curve),
                     std::string_view(reinterpret_cast<char*>(der), size_t(der_len)), data);
    OPENSSL_free(der);
    if (!ok) return Fail(bad);
    return kit::Ok();
  }
  if (type == "ssh-rsa") {
    const std::string_view e = key.Mpint();
    const std::string_view n = key.Mpint();
    // Sizes are in bytes: moduli from 1024 to 16384 bits are accepted.
    if (!key.ok() || n.size() < 128 || n.size() > 2048) return Fail(bad);
    Pkey k = RsaPublic(e, n);
    if (!k || sig_bytes.size() > n.size()) return Fail(bad);
    // A signature shorter than the modulus had its leading zeros dropped.
    std::string padded(n.size() - sig_bytes.size(), '\0');
    // For a 256-byte modulus and a 255-byte signature, one zero byte goes in front. The check
    // above keeps the subtraction from wrapping around.
    padded.append(sig_bytes);
    const EVP_MD* md = algorithm == "rsa-sha2-512" ? EVP_sha512() : EVP_sha256();
    if (!DigestVerify(k.get(), md, padded, data)) return Fail(bad);
    return kit::Ok();
  }
  return Fail("ssh: unsupported host key type");
}

// Aborts the process on failure, because there is no error result and the caller would otherwise
// go on with a buffer that is not random.
void RandomBytes(void* out, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) std::abort();
}

}  // namespace pelorix::protocol::ssh
