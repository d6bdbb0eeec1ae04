/*
 * Wraps OpenSSL and libsodium behind two interfaces, Aead for sealed messages and StreamCipher for
 * running keystreams, and derives the keys they take. A password goes through PasswordKey to a
 * long-lived key, and the subkey functions mix that key with a salt to get the key of one session.
 * An Aead is keyed once and takes a nonce with each message; the caller owns that nonce and can
 * step it with IncrementNonce. A StreamCipher takes its IV at creation and keeps its own position,
 * so data must be passed to Apply in stream order. Ciphers with a 24-byte nonce go to libsodium,
 * RC4 is computed here, and the others go to OpenSSL.
 */
#include "pelorix/common/shadowsocks/cipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>

#include "kit/crypto/blake3.h"
#include "kit/crypto/hkdf.h"

namespace pelorix::common::shadowsocks {

namespace {

// Aead::New handles XChaCha20-Poly1305 before it asks here, so the null result for that kind never
// reaches OpenSSL.
const EVP_CIPHER* EvpAead(AeadKind kind) {
  switch (kind) {
    case AeadKind::kAES128GCM: return EVP_aes_128_gcm();
    case AeadKind::kAES192GCM: return EVP_aes_192_gcm();
    case AeadKind::kAES256GCM: return EVP_aes_256_gcm();
    case AeadKind::kChaCha20Poly1305: return EVP_chacha20_poly1305();
    case AeadKind::kXChaCha20Poly1305: return nullptr;
  }
  return nullptr;
}

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure. The static
// runs it once, even with several threads, and remembers a failure too.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

// The default covers AES-256-GCM and both ChaCha20 kinds. A new kind with another key size needs
// its own case.
size_t AeadKeySize(AeadKind kind) {
  switch (kind) {
    case AeadKind::kAES128GCM: return 16;
    case AeadKind::kAES192GCM: return 24;
    default: return 32;
  }
}

// 12 bytes is also OpenSSL's default IV length for these ciphers, which is why New sets no IV
// length.
size_t AeadNonceSize(AeadKind kind) { return kind == AeadKind::kXChaCha20Poly1305 ? 24 : 12; }

// The length is checked first because OpenSSL gets only a pointer and reads as many bytes as the
// cipher needs. Sealing and opening have separate contexts, so the two can alternate without
// keying again.
kit::Result<std::unique_ptr<Aead>> Aead::New(AeadKind kind, ByteView key) {
  if (key.size() != AeadKeySize(kind)) return kit::Fail("bad key length");
  std::unique_ptr<Aead> a(new Aead);
  a->kind_ = kind;
  if (kind == AeadKind::kXChaCha20Poly1305) {
    if (!SodiumReady()) return kit::Fail("libsodium unavailable");
    a->key_.assign(key.begin(), key.end());
    return a;
  }
  a->enc_ = EVP_CIPHER_CTX_new();
  a->dec_ = EVP_CIPHER_CTX_new();
  // Cipher and key are set here without a nonce. Seal and Open then supply just the nonce, and the
  // key setup is not repeated per message.
  if (!a->enc_ || !a->dec_ ||
      EVP_EncryptInit_ex(a->enc_, EvpAead(kind), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(a->dec_, EvpAead(kind), nullptr, key.data(), nullptr) != 1) {
    // Returning destroys `a`, whose destructor frees whichever context was allocated;
    // EVP_CIPHER_CTX_free accepts null.
    return kit::Fail("cipher setup failed");
  }
  return a;
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  if (!key_.empty()) sodium_memzero(key_.data(), key_.size());
}

// The nonce must have NonceSize() bytes and must not repeat under one key. Three bytes of input
// fill 19 bytes of `out`: ciphertext, then tag.
void Aead::Seal(ByteView nonce, ByteView in, uint8_t* out) {
  if (kind_ == AeadKind::kXChaCha20Poly1305) {
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, in.data(), in.size(), nullptr, 0,
                                               nullptr, nonce.data(), key_.data());
    return;
  }
  int len = 0;
  // Null cipher and key keep what New set; this call starts a new message with the given nonce.
  EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data());
  EVP_EncryptUpdate(enc_, out, &len, in.data(), static_cast<int>(in.size()));
  int fin = 0;
  EVP_EncryptFinal_ex(enc_, out + len, &fin);
  // The tag can be fetched only after the final call. These ciphers emit as many bytes as they
  // take, so it belongs at in.size().
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size());
}

// Input shorter than a tag is refused before the subtraction could wrap. Exactly 16 bytes is a
// valid empty message if the tag matches.
bool Aead::Open(ByteView nonce, ByteView in, uint8_t* out) {
  if (in.size() < kTagSize) return false;
  const size_t n = in.size() - kTagSize;
  if (kind_ == AeadKind::kXChaCha20Poly1305) {
    unsigned long long m = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &m, nullptr, in.data(), in.size(),
                                                      nullptr, 0, nonce.data(),
                                                      key_.data()) == 0;
  }
  // The tag is copied first: `in` and `out` may overlap.
  uint8_t tag[kTagSize];
  std::memcpy(tag, in.data() + n, kTagSize);
  int len = 0;
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (EVP_DecryptUpdate(dec_, out, &len, in.data(), static_cast<int>(n)) != 1) return false;
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag);
  int fin = 0;
  // The final call compares the tag, so the tag has to be set before it. By then the plaintext is
  // already in `out`, and the caller must discard it when the result is false.
  return EVP_DecryptFinal_ex(dec_, out + len, &fin) == 1;
}

// The carry moves on only while a byte wraps to zero: ff ff 00 becomes 00 00 01. A nonce of all ff
// bytes wraps to all zeros.
void IncrementNonce(std::span<uint8_t> nonce) {
  for (auto& b : nonce) {
    if (++b != 0) break;
  }
}

size_t StreamKeySize(StreamKind kind) {
  switch (kind) {
    case StreamKind::kAES128CTR:
    case StreamKind::kAES128CFB:
    case StreamKind::kRC4MD5: return 16;
    case StreamKind::kAES192CTR:
    case StreamKind::kAES192CFB: return 24;
    default: return 32;
  }
}

// The default covers the AES modes, whose IV is one 16-byte block, and RC4-MD5.
size_t StreamIVSize(StreamKind kind) {
  switch (kind) {
    case StreamKind::kChaCha20IETF: return 12;
    case StreamKind::kXChaCha20: return 24;
    default: return 16;
  }
}

namespace {

class EvpStream final : public StreamCipher {
 public:
  ~EvpStream() override { EVP_CIPHER_CTX_free(ctx_); }
  // OpenSSL reads as many key and IV bytes as the cipher takes, so the caller must supply the
  // sizes of StreamKeySize and StreamIVSize. The direction matters for CFB; CTR and ChaCha20 do
  // the same work both ways.
  static kit::Result<std::unique_ptr<StreamCipher>> New(const EVP_CIPHER* cipher, ByteView key,
                                                        ByteView iv, bool encrypt) {
    auto s = std::make_unique<EvpStream>();
    s->ctx_ = EVP_CIPHER_CTX_new();
    if (!s->ctx_ ||
        EVP_CipherInit_ex(s->ctx_, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
      return kit::Fail("cipher setup failed");
    }
    return std::unique_ptr<StreamCipher>(std::move(s));
  }
  // These modes give n bytes for n bytes without padding, so no final call is needed, and the
  // context carries the position to the next call.
  void Apply(uint8_t* data, size_t n) override {
    int len = 0;
    EVP_CipherUpdate(ctx_, data, &len, data, static_cast<int>(n));
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// RC4 is gone from OpenSSL's default provider; the cipher is a few lines.
class RC4 final : public StreamCipher {
 public:
  // Starts from the identity permutation and shuffles it with the key, repeated to 256 bytes. An
  // empty key would divide by zero; the one caller passes a 16-byte digest.
  explicit RC4(ByteView key) {
    for (int i = 0; i < 256; ++i) s_[i] = static_cast<uint8_t>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
      j = (j + s_[i] + key[i % key.size()]) & 255;
      std::swap(s_[i], s_[j]);
    }
  }
  // i_, j_ and the permutation persist, so splitting the data over several calls gives the same
  // result as one call.
  void Apply(uint8_t* data, size_t n) override {
    for (size_t k = 0; k < n; ++k) {
      i_ = (i_ + 1) & 255;
      j_ = (j_ + s_[i_]) & 255;
      std::swap(s_[i_], s_[j_]);
      data[k] ^= s_[(s_[i_] + s_[j_]) & 255];
    }
  }

 private:
  uint8_t s_[256];
  int i_ = 0, j_ = 0;
};

// libsodium's call keeps no state, so offset_ counts the bytes processed and gives the block
// number (offset_ / 64) and the place inside that block.
class XChaCha20 final : public StreamCipher {
 public:
  XChaCha20(ByteView key, ByteView iv) : key_(key.begin(), key.end()), iv_(iv.begin(), iv.end()) {}
  ~XChaCha20() override { sodium_memzero(key_.data(), key_.size()); }
  void Apply(uint8_t* data, size_t n) override {
    // The keystream is addressed in 64-byte blocks: a call that starts inside a block redoes
    // that block's head.
    size_t done = 0;
    // With offset_ at 100, 36 bytes of block 1 are used up. Up to 28 bytes of data are placed at
    // index 36 of a scratch block, so they meet the right keystream bytes, and are copied back.
    if (const size_t inside = offset_ % 64; inside != 0) {
      uint8_t block[64] = {};
      const size_t take = std::min(n, 64 - inside);
      std::memcpy(block + inside, data, take);
      crypto_stream_xchacha20_xor_ic(block, block, 64, iv_.data(), offset_ / 64, key_.data());
      std::memcpy(data, block + inside, take);
      done = take;
      offset_ += take;
    }
    if (done < n) {
      // Data is left only if the step above reached the end of its block, so offset_ is a multiple
      // of 64 here and the block number is exact.
      crypto_stream_xchacha20_xor_ic(data + done, data + done, n - done, iv_.data(),
                                     offset_ / 64, key_.data());
      offset_ += n - done;
    }
  }

 private:
  Bytes key_, iv_;
  uint64_t offset_ = 0;
};

}  // namespace

kit::Result<std::unique_ptr<StreamCipher>> StreamCipher::New(StreamKind kind, ByteView key,
                                                             ByteView iv, bool encrypt) {
  switch (kind) {
    case StreamKind::kAES128CTR: return EvpStream::New(EVP_aes_128_ctr(), key, iv, encrypt);
    case StreamKind::kAES192CTR: return EvpStream::New(EVP_aes_192_ctr(), key, iv, encrypt);
    case StreamKind::kAES256CTR: return EvpStream::New(EVP_aes_256_ctr(), key, iv, encrypt);
    case StreamKind::kAES128CFB: return EvpStream::New(EVP_aes_128_cfb128(), key, iv, encrypt);
    case StreamKind::kAES192CFB: return EvpStream::New(EVP_aes_192_cfb128(), key, iv, encrypt);
    case StreamKind::kAES256CFB: return EvpStream::New(EVP_aes_256_cfb128(), key, iv, encrypt);
    case StreamKind::kChaCha20IETF: {
      // OpenSSL's ChaCha20 takes a 4-byte little-endian block counter before the 12-byte nonce.
      uint8_t full[16] = {};
      // The counter bytes stay zero, so the keystream starts at block 0. The context copies the
      // IV, so the local array may go out of scope.
      std::memcpy(full + 4, iv.data(), 12);
      return EvpStream::New(EVP_chacha20(), key, {full, 16}, encrypt);
    }
    // The RC4 key is MD5 of key followed by IV, which gives each IV its own keystream. `encrypt`
    // is not needed: RC4 is the same XOR both ways.
    case StreamKind::kRC4MD5: {
      Bytes material(key.begin(), key.end());
      material.insert(material.end(), iv.begin(), iv.end());
      uint8_t md[16];
      unsigned len = 0;
      EVP_Digest(material.data(), material.size(), md, &len, EVP_md5(), nullptr);
      return std::unique_ptr<StreamCipher>(std::make_unique<RC4>(ByteView(md, 16)));
    }
    case StreamKind::kXChaCha20:
      if (!SodiumReady()) return kit::Fail("libsodium unavailable");
      return std::unique_ptr<StreamCipher>(std::make_unique<XChaCha20>(key, iv));
  }
  return kit::Fail("unknown cipher");
}

Bytes PasswordKey(std::string_view password, size_t size) {
  Bytes key(size);
  // EVP_BytesToKey with MD5: MD5 rounds over (previous digest || password).
  Bytes prev;
  size_t filled = 0;
  // Each round adds up to 16 bytes. For a size of 24, the first digest is taken whole and the
  // second gives 8 bytes; the first round hashes the password alone.
  while (filled < size) {
    Bytes input = prev;
    input.insert(input.end(), password.begin(), password.end());
    uint8_t md[16];
    unsigned len = 0;
    EVP_Digest(input.data(), input.size(), md, &len, EVP_md5(), nullptr);
    const size_t take = std::min<size_t>(16, size - filled);
    std::memcpy(key.data() + filled, md, take);
    filled += take;
    prev.assign(md, md + 16);
  }
  return key;
}

// The subkey is as long as the key, so it fits the same AeadKind.
Bytes AeadSubkey(ByteView key, ByteView salt) {
  static constexpr std::string_view kInfo = "ss-subkey";
  const Bytes prk = kit::crypto::hkdf::Extract(EVP_sha1(), salt, key);
  return kit::crypto::hkdf::Expand(
      EVP_sha1(), prk, {reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()},
      key.size());
}

namespace {
// Key comes before salt in the hashed material, and the output has the key's length. The context
// string makes the session and identity subkeys differ even for equal key and salt.
Bytes Derive2022(std::string_view context, ByteView key, ByteView salt) {
  Bytes material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  Bytes out(key.size());
  kit::crypto::Blake3DeriveKey(context, material, out);
  return out;
}
}  // namespace

Bytes Session2022Subkey(ByteView key, ByteView salt) {
  return Derive2022("shadowsocks 2022 session subkey", key, salt);
}

Bytes Identity2022Subkey(ByteView key, ByteView salt) {
  return Derive2022("shadowsocks 2022 identity subkey", key, salt);
}

void AESBlock(ByteView key, const uint8_t* in, uint8_t* out, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                    key.data(), nullptr, encrypt ? 1 : 0);
  // Without this, decryption would hold the block back as possible padding and the update call
  // would write nothing.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len = 0;
  EVP_CipherUpdate(ctx, out, &len, in, 16);
  EVP_CIPHER_CTX_free(ctx);
}

void RandomBytes(std::span<uint8_t> out) { RAND_bytes(out.data(), static_cast<int>(out.size())); }

}  // namespace pelorix::common::shadowsocks
