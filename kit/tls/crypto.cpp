/*
 * Supplies the TLS cryptography: secret storage, key derivation, record encryption, key exchange
 * and signatures, built on OpenSSL and the kit crypto helpers. A key share is generated, its
 * public part goes to the peer, and Agree turns the peer's part into a shared secret that the HKDF
 * or PRF functions can expand. FindSuite picks the parameters from which Aead::New builds a cipher
 * context for one direction, then reused for each Seal or Open. OpenSSL failures land in a
 * per-thread error queue, which these functions either drain into a message or clear.
 */
#include "kit/tls/internal/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>

#include "kit/crypto/hkdf.h"
#include "kit/crypto/mlkem768.h"

namespace kit::tls::internal {

// Wipes the old value before copying, since assigning to the vector could free the old buffer with
// the secret still in it. The self check is needed because Wipe would otherwise destroy the source
// as well.
Secret& Secret::operator=(const Secret& o) {
  if (this != &o) {
    Wipe();
    b_ = o.b_;
  }
  return *this;
}

// Cleanses the current buffer before taking over the other one, so the old secret is not released
// intact. Moving onto itself leaves the value as it was.
Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    Wipe();
    b_ = std::move(o.b_);
  }
  return *this;
}

void Secret::Wipe() {
  // OPENSSL_cleanse is used because a plain memset before a release may be optimised away. It has
  // to run before clear, which sets the size to 0 and would leave nothing to overwrite.
  if (!b_.empty()) OPENSSL_cleanse(b_.data(), b_.size());
  b_.clear();
}

// Empties the calling thread's OpenSSL error queue, oldest entry first, and joins the entries with
// "; ". ERR_get_error removes what it returns, so a second call gives an empty string until
// something else fails.
std::string CryptoErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

namespace {
// Takes the queued OpenSSL details with it, so call it right after the failing call and before
// anything that clears the queue. With an empty queue the message is just the prefix and the text.
Error CryptoError(std::string_view what) {
  std::string detail = CryptoErrors();
  if (detail.empty()) return Error(fmt::format("tls: {}", what));
  return Error(fmt::format("tls: {}: {}", what, detail));
}
}  // namespace

const EVP_MD* HashForSuite(uint16_t suite) {
  // The SHA-384 suites: TLS_AES_256_GCM_SHA384 and the TLS 1.2 AES-256-GCM ones.
  switch (suite) {
    case 0x1302:
    case 0xc02c:
    case 0xc030:
    case 0x009d:
      return EVP_sha384();
    // Any id not listed above gets SHA-256, including unknown ones, so this function cannot be
    // used to test whether a suite is supported; FindSuite does that.
    default:
      return EVP_sha256();
  }
}

size_t HashSize(const EVP_MD* md) { return static_cast<size_t>(EVP_MD_get_size(md)); }

Bytes Hash(const EVP_MD* md, ByteView data) {
  Bytes out(HashSize(md));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  return crypto::hkdf::Hmac(md, key, data);
}

Secret HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  // A secret that is not available is HashLen zeros (RFC 8446 7.1).
  Bytes zero(HashSize(md), 0);
  // Only an empty ikm is replaced, by 32 zero bytes for SHA-256 or 48 for SHA-384. The salt is
  // passed on as given.
  return Secret(crypto::hkdf::Extract(md, salt, ikm.empty() ? ByteView(zero) : ikm));
}

Secret HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                       size_t length) {
  return Secret(crypto::hkdf::ExpandLabel(md, secret, label, context, length));
}

// The TLS 1.2 P_hash construction: with s = label + seed, A(1) = HMAC(secret, s) and A(i+1) =
// HMAC(secret, A(i)), and each round appends HMAC(secret, A(i) + s). For 48 bytes with SHA-256,
// two rounds give 64 bytes and the last 16 are cut off. A length of 0 skips the loop and yields an
// empty secret.
Secret Prf12(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed,
             size_t length) {
  Bytes s(label.begin(), label.end());
  s.insert(s.end(), seed.begin(), seed.end());
  Bytes out;
  Bytes a = Hmac(md, secret, s);  // A(1)
  while (out.size() < length) {
    Bytes in = a;
    in.insert(in.end(), s.begin(), s.end());
    Bytes p = Hmac(md, secret, in);
    out.insert(out.end(), p.begin(), p.end());
    // The block has been copied into out, so this temporary copy of key material is overwritten
    // before its memory is released.
    OPENSSL_cleanse(p.data(), p.size());
    a = Hmac(md, secret, a);
  }
  out.resize(length);
  return Secret(std::move(out));
}

namespace {
// In each row the fourth and fifth numbers add up to 12, the nonce length that Aead::New sets: 12
// + 0 for TLS 1.3 and ChaCha20, 4 + 8 for TLS 1.2 AES-GCM, where 8 bytes travel with the record.
constexpr SuiteInfo kSuites[] = {
    {0x1301, true, 16, 12, 0, false, false}, {0x1302, true, 32, 12, 0, false, false},
    {0x1303, true, 32, 12, 0, true, false},  {0xc02b, false, 16, 4, 8, false, true},
    {0xc02c, false, 32, 4, 8, false, true},  {0xc02f, false, 16, 4, 8, false, false},
    {0xc030, false, 32, 4, 8, false, false}, {0xcca9, false, 32, 12, 0, true, true},
    {0xcca8, false, 32, 12, 0, true, false},
};
}  // namespace

// The result points into a static table, so it stays valid for the whole program and must not be
// freed. An id that is not in the table gives nullptr.
const SuiteInfo* FindSuite(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// The key must hold at least suite.key_len bytes, because OpenSSL reads that many from a bare
// pointer and no length is checked here. The direction given by encrypt is fixed for the object's
// life: Seal needs true, Open needs false.
Result<std::unique_ptr<Aead>> Aead::New(const SuiteInfo& suite, ByteView key, ByteView iv,
                                        bool encrypt) {
  const EVP_CIPHER* cipher = suite.chacha          ? EVP_chacha20_poly1305()
                             : suite.key_len == 16 ? EVP_aes_128_gcm()
                                                   : EVP_aes_256_gcm();
  std::unique_ptr<Aead> a(new Aead());
  a->ctx_ = EVP_CIPHER_CTX_new();
  // The order matters: the cipher must be chosen before its IV length can be set, and the key is
  // loaded last. The nonce is left out because Seal and Open supply one per record. On failure the
  // unique_ptr frees the context through the destructor.
  if (!a->ctx_ ||
      EVP_CipherInit_ex(a->ctx_, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(a->ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(a->ctx_, nullptr, nullptr, key.data(), nullptr, -1) != 1) {
    return Fail(CryptoError("cannot set up the record cipher"));
  }
  a->iv_ = Secret(Bytes(iv.begin(), iv.end()));
  return a;
}

Aead::~Aead() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
}

// Appends the ciphertext and then the tag to out, keeping what is already there. With 5 bytes in
// out and 100 of plaintext, ciphertext starts at offset 5 and the tag at 105. The nonce must be 12
// bytes and must not repeat under one key. Neither plain nor aad may point into out, as the resize
// can move its storage.
Status Aead::Seal(ByteView nonce, ByteView aad, ByteView plain, Bytes& out) {
  int n = 0;
  size_t start = out.size();
  out.resize(start + plain.size() + kTagLen);
  // Null cipher and key with -1 keep the key schedule and direction and change only the nonce. The
  // update with a null output feeds the additional data, which must come before the plaintext. The
  // tag can be read only after the final call.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_CipherUpdate(ctx_, out.data() + start, &n, plain.data(),
                       static_cast<int>(plain.size())) != 1 ||
      EVP_CipherFinal_ex(ctx_, out.data() + start + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagLen,
                          out.data() + start + plain.size()) != 1) {
    // Drops the partly written record, so on failure the caller's buffer is back at its former
    // length.
    out.resize(start);
    return Fail(CryptoError("encrypt failed"));
  }
  return Ok();
}

// Decrypts in place and returns the plaintext length, which is the input length less the tag.
// Plaintext is written before the tag is checked, so after an error the contents of sealed must be
// discarded.
Result<size_t> Aead::Open(ByteView nonce, ByteView aad, std::span<uint8_t> sealed) {
  if (sealed.size() < kTagLen) return Fail(Error("tls: bad record MAC"));
  size_t len = sealed.size() - kTagLen;
  int n = 0;
  // The expected tag has to be set before the final call, because that call does the comparison
  // and fails on a mismatch.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_CipherUpdate(ctx_, sealed.data(), &n, sealed.data(), static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLen, sealed.data() + len) != 1 ||
      EVP_CipherFinal_ex(ctx_, sealed.data() + n, &n) != 1) {
    // A record that fails here gives the same error as one that is too short, and the queue is
    // cleared so that a later CryptoErrors does not report this failure.
    ERR_clear_error();
    return Fail(Error("tls: bad record MAC"));
  }
  return len;
}

namespace {
// The returned name serves both to find the curve's NID and as the group name parameter in
// EcKeyFrom. A nullptr means the group is not one of these NIST curves.
const char* CurveName(uint16_t group) {
  switch (group) {
    case 0x0017:
      return "P-256";
    case 0x0018:
      return "P-384";
    case 0x0019:
      return "P-521";
    default:
      return nullptr;
  }
}
}  // namespace

// Must accept the same groups as the branches in KeyShare::Generate, or a group reported as
// supported would fail there.
bool GroupSupported(uint16_t group) {
  return group == 0x001d || group == kX25519MLKEM768 || CurveName(group) != nullptr;
}

namespace {

// An EC key pair on `curve` whose private scalar comes from `random`: drawn 8 bytes longer than
// the group's order and reduced into [1, order - 1], so that it is uniform within a 2^-64 bias.
EVP_PKEY* EcKeyFrom(const char* curve, const RandomSource& random) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(EC_curve_nist2nid(curve));
  BN_CTX* bn = BN_CTX_new();
  BIGNUM* d = BN_new();
  // Starts as a copy of the group order and is lowered by one below, so that it becomes the
  // modulus.
  BIGNUM* top = group ? BN_dup(EC_GROUP_get0_order(group)) : nullptr;
  EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // The allocations are checked together, so every path reaches the single cleanup block, whose
  // free functions accept null.
  if (group && bn && d && top && point && build && ctx) {
    Secret raw(Bytes(static_cast<size_t>(BN_num_bytes(top)) + 8));
    random(raw.bytes());
    Bytes pub;
    // Reducing modulo order - 1 gives 0 to order - 2, and adding 1 shifts that to 1 to order - 1,
    // so the scalar is never zero. With an order of 7, a draw of 13 becomes 13 mod 6 = 1, then 2.
    // The public point is the scalar times the generator.
    bool ok = BN_bin2bn(raw.bytes().data(), static_cast<int>(raw.size()), d) &&
              BN_sub_word(top, 1) == 1 && BN_mod(d, d, top, bn) == 1 && BN_add_word(d, 1) == 1 &&
              EC_POINT_mul(group, point, d, nullptr, nullptr, bn) == 1;
    if (ok) {
      // The first call, with no buffer, only returns the encoded size, or 0 on failure. For P-256
      // that is 65 bytes: a format byte and two 32-byte coordinates.
      pub.resize(EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, bn));
      ok = !pub.empty() && EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED,
                                              pub.data(), pub.size(), bn) == pub.size();
    }
    // The builder keeps pointers to d and pub rather than copies, so both must stay alive until
    // OSSL_PARAM_BLD_to_param has run.
    ok = ok && OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) == 1 &&
         OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, d) == 1 &&
         OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) ==
             1 &&
         (params = OSSL_PARAM_BLD_to_param(build)) != nullptr;
    if (ok && EVP_PKEY_fromdata_init(ctx) == 1) {
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  EC_POINT_free(point);
  BN_free(top);
  // Unlike the other numbers this one is the private scalar, so it is zeroed as it is freed.
  BN_clear_free(d);
  BN_CTX_free(bn);
  EC_GROUP_free(group);
  return key;
}

}  // namespace

// Draws from random in a fixed order: the private key first, then 64 bytes of ML-KEM seed for the
// hybrid group. A repeatable source therefore gives a repeatable share only while that order is
// kept.
Result<std::unique_ptr<KeyShare>> KeyShare::Generate(uint16_t group, const RandomSource& random) {
  std::unique_ptr<KeyShare> k(new KeyShare());
  k->group_ = group;
  if (group == 0x001d || group == kX25519MLKEM768) {
    Secret priv(Bytes(32));
    random(priv.bytes());
    k->key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.bytes().data(), 32);
  } else if (const char* curve = CurveName(group)) {
    k->key_ = EcKeyFrom(curve, random);
  } else {
    return Fail(Errorf("tls: unsupported group {:#06x}", group));
  }
  if (!k->key_) return Fail(CryptoError("key generation failed"));
  unsigned char* pub = nullptr;
  // Gives the raw 32 bytes for X25519 and the encoded point for the NIST curves. OpenSSL allocates
  // the buffer, so it is copied and then released with OPENSSL_free.
  size_t len = EVP_PKEY_get1_encoded_public_key(k->key_, &pub);
  if (len == 0 || !pub) return Fail(CryptoError("key encoding failed"));
  k->public_.assign(pub, pub + len);
  OPENSSL_free(pub);
  if (group == kX25519MLKEM768) {
    // The client share is the ML-KEM encapsulation key followed by the X25519 key.
    std::array<uint8_t, 64> seeds{};
    random(seeds);
    auto kp =
        kit::crypto::MlKem768KeyGen(std::span(seeds).first<32>(), std::span(seeds).last<32>());
    OPENSSL_cleanse(seeds.data(), seeds.size());
    // public_ holds only the X25519 key up to here. It is rebuilt because the ML-KEM part must
    // come first: 1184 + 32 = 1216 bytes.
    Bytes share = std::move(kp.encapsulation_key);
    share.insert(share.end(), k->public_.begin(), k->public_.end());
    k->public_ = std::move(share);
    k->mlkem_dk_ = Secret(std::move(kp.decapsulation_key));
  }
  return k;
}

KeyShare::~KeyShare() {
  if (key_) EVP_PKEY_free(key_);
}

// For the hybrid group this is only the X25519 half. NIST curve keys and a failed export give an
// empty secret, so callers must check for that.
Secret KeyShare::PrivateKey() const {
  if (group_ != 0x001d && group_ != kX25519MLKEM768) return Secret();
  Bytes out(32);
  size_t len = out.size();
  if (EVP_PKEY_get_raw_private_key(key_, out.data(), &len) != 1) return Secret();
  out.resize(len);
  return Secret(std::move(out));
}

// Each failure, whether a wrong length, an undecodable key or a failed derivation, comes back as
// an error and never as a partial secret.
Result<Secret> KeyShare::Agree(ByteView peer) const {
  if (group_ == kX25519MLKEM768) {
    // The server share is the ML-KEM ciphertext followed by its X25519 key; the secret is the
    // ML-KEM secret followed by the X25519 one.
    if (peer.size() != kit::crypto::kMlKem768CiphertextSize + 32) {
      return Fail(Error("tls: bad X25519MLKEM768 key share"));
    }
    std::array<uint8_t, 32> ss{};
    if (!kit::crypto::MlKem768Decaps(mlkem_dk_.view(),
                                     peer.first(kit::crypto::kMlKem768CiphertextSize), ss)) {
      return Fail(Error("tls: bad X25519MLKEM768 key share"));
    }
    // A temporary X25519 share that borrows key_ so the classic half goes through the same checks
    // as a plain X25519 exchange. Its key_ must be reset before it goes out of scope, or its
    // destructor would free a key that this object still owns.
    KeyShare x;
    x.group_ = 0x001d;
    x.key_ = key_;
    auto classic = x.Agree(peer.subspan(kit::crypto::kMlKem768CiphertextSize));
    x.key_ = nullptr;
    if (!classic) return classic;
    Bytes out(ss.begin(), ss.end());
    OPENSSL_cleanse(ss.data(), ss.size());
    out.insert(out.end(), classic->bytes().begin(), classic->bytes().end());
    return Secret(std::move(out));
  }
  EVP_PKEY* peer_key = nullptr;
  if (group_ == 0x001d) {
    if (peer.size() != 32) return Fail(Error("tls: bad X25519 key share"));
    peer_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  } else {
    peer_key = EVP_PKEY_new();
    // Copying the parameters from our own key fixes the curve, so the peer's bytes are decoded as
    // a point on that curve and anything else is refused.
    if (peer_key && (EVP_PKEY_copy_parameters(peer_key, key_) != 1 ||
                     EVP_PKEY_set1_encoded_public_key(peer_key, peer.data(), peer.size()) != 1)) {
      EVP_PKEY_free(peer_key);
      peer_key = nullptr;
    }
  }
  if (!peer_key) {
    ERR_clear_error();
    return Fail(Error("tls: bad key share from the server"));
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  Bytes out;
  size_t len = 0;
  // The derive call without a buffer reports the size needed; the second one writes the secret and
  // sets the actual length.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer_key) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &len) == 1;
  if (ok) {
    out.resize(len);
    ok = EVP_PKEY_derive(ctx, out.data(), &len) == 1;
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer_key);
  if (!ok) {
    ERR_clear_error();
    return Fail(Error("tls: key agreement failed"));
  }
  // An all-zero X25519 result means a small-order point (RFC 7748 section 6.1).
  if (group_ == 0x001d && CRYPTO_memcmp(out.data(), Bytes(32, 0).data(), 32) == 0) {
    return Fail(Error("tls: bad X25519 key share"));
  }
  return Secret(std::move(out));
}

namespace {

// The hash, RSA padding and key type of a signature scheme.
struct SchemeParams {
  const EVP_MD* md = nullptr;
  int padding = 0;
  int type = 0;
};

// Schemes 0x0804 to 0x0806 and 0x0809 to 0x080b share hashes and padding and differ only in the
// key type: a plain RSA key or one restricted to PSS. A padding of 0 marks schemes without RSA.
Result<SchemeParams> ParamsOf(uint16_t scheme) {
  const EVP_MD* md = nullptr;
  int padding = 0;
  int type = 0;  // expected key type
  switch (scheme) {
    case 0x0401:
      md = EVP_sha256();
      padding = RSA_PKCS1_PADDING;
      type = EVP_PKEY_RSA;
      break;
    case 0x0501:
      md = EVP_sha384();
      padding = RSA_PKCS1_PADDING;
      type = EVP_PKEY_RSA;
      break;
    case 0x0601:
      md = EVP_sha512();
      padding = RSA_PKCS1_PADDING;
      type = EVP_PKEY_RSA;
      break;
    case 0x0201:
      md = EVP_sha1();
      padding = RSA_PKCS1_PADDING;
      type = EVP_PKEY_RSA;
      break;
    case 0x0804:
      md = EVP_sha256();
      padding = RSA_PKCS1_PSS_PADDING;
      type = EVP_PKEY_RSA;
      break;
    case 0x0805:
      md = EVP_sha384();
      padding = RSA_PKCS1_PSS_PADDING;
      type = EVP_PKEY_RSA;
      break;
    case 0x0806:
      md = EVP_sha512();
      padding = RSA_PKCS1_PSS_PADDING;
      type = EVP_PKEY_RSA;
      break;
    case 0x0809:
      md = EVP_sha256();
      padding = RSA_PKCS1_PSS_PADDING;
      type = EVP_PKEY_RSA_PSS;
      break;
    case 0x080a:
      md = EVP_sha384();
      padding = RSA_PKCS1_PSS_PADDING;
      type = EVP_PKEY_RSA_PSS;
      break;
    case 0x080b:
      md = EVP_sha512();
      padding = RSA_PKCS1_PSS_PADDING;
      type = EVP_PKEY_RSA_PSS;
      break;
    case 0x0403:
      md = EVP_sha256();
      type = EVP_PKEY_EC;
      break;
    case 0x0503:
      md = EVP_sha384();
      type = EVP_PKEY_EC;
      break;
    case 0x0603:
      md = EVP_sha512();
      type = EVP_PKEY_EC;
      break;
    case 0x0203:
      md = EVP_sha1();
      type = EVP_PKEY_EC;
      break;
    case 0x0807:
      // md stays null because Ed25519 and Ed448 hash internally, and OpenSSL expects no digest for
      // them.
      type = EVP_PKEY_ED25519;
      break;
    case 0x0808:
      type = EVP_PKEY_ED448;
      break;
    default:
      return Fail(Errorf("tls: unsupported signature algorithm {:#06x}", scheme));
  }
  return SchemeParams{md, padding, type};
}

}  // namespace

Status VerifySignature(EVP_PKEY* key, uint16_t scheme, ByteView message, ByteView signature) {
  KIT_ASSIGN_OR_RETURN(SchemeParams sp, ParamsOf(scheme));
  const EVP_MD* md = sp.md;
  const int padding = sp.padding;
  const int type = sp.type;
  // The scheme is named by the peer, so it has to fit the key before the key is used with it.
  if (EVP_PKEY_get_base_id(key) != type) {
    return Fail(Error("tls: the signature algorithm does not match the certificate key"));
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Set by EVP_DigestVerifyInit and owned by ctx, so it must not be freed on its own.
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && padding) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1;
    if (ok && padding == RSA_PKCS1_PSS_PADDING) {
      // Requires a salt as long as the digest, 32 bytes for SHA-256, which is what TLS prescribes
      // for PSS.
      ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    }
  }
  if (ok) {
    // The one-shot call is needed because Ed25519 and Ed448 do not support verifying in pieces.
    ok = EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return Fail(Error("tls: invalid signature by the server certificate"));
  return Ok();
}

// Picks the scheme to sign with for a local key; 0 means there is none. An EC key qualifies only
// at 256 bits, so a P-384 key gives 0, which ParamsOf would refuse.
uint16_t SchemeForKey(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      return 0x0807;
    case EVP_PKEY_RSA:
      return 0x0804;
    case EVP_PKEY_EC:
      return EVP_PKEY_get_bits(key) == 256 ? 0x0403 : 0;
    default:
      return 0;
  }
}

Result<Bytes> SignHandshake(EVP_PKEY* key, uint16_t scheme, ByteView message) {
  KIT_ASSIGN_OR_RETURN(SchemeParams sp, ParamsOf(scheme));
  if (EVP_PKEY_get_base_id(key) != sp.type) {
    return Fail(Error("tls: the signature algorithm does not match the certificate key"));
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  Bytes out;
  size_t len = 0;
  bool ok = ctx && EVP_DigestSignInit(ctx, &pctx, sp.md, nullptr, key) == 1;
  if (ok && sp.padding) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, sp.padding) == 1;
    if (ok && sp.padding == RSA_PKCS1_PSS_PADDING) {
      ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    }
  }
  // Asks for the maximum signature size first. An ECDSA signature is DER encoded and can come out
  // shorter, for example 70 bytes where 72 were reserved, hence the second resize after signing.
  ok = ok && EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) == 1;
  if (ok) {
    out.resize(len);
    ok = EVP_DigestSign(ctx, out.data(), &len, message.data(), message.size()) == 1;
    out.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail(Error("tls: cannot sign: " + CryptoErrors()));
  return out;
}

}  // namespace kit::tls::internal
