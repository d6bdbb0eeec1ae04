/*
 * Supplies the hashes, key derivation, ciphers and mask stream that VMess needs, mostly on top of
 * OpenSSL's EVP interface. KDF nests HMACs built by the local Hmac, and KDF16 cuts its result to a
 * 16-byte key. Aead and CFBStream own their cipher contexts and reuse them from call to call, so
 * one object must not be used by two threads at once. Shake128Stream is written out by hand: its
 * constructor absorbs the seed, after which Read and Next16 draw from one running position.
 */
#include "pelorix/common/vmess/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <bit>
#include <cstring>
#include <functional>

namespace pelorix::common::vmess {

std::array<uint8_t, 16> MD5(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> out;
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

std::array<uint8_t, 32> SHA256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out;
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

uint32_t CRC32(std::span<const uint8_t> data) {
  uint32_t c = 0xffffffffu;
  for (uint8_t b : data) {
    c ^= b;
    // The subtraction builds a mask without a branch: all ones if the low bit is set, else zero.
    // So c = 2 becomes 1, while c = 3 becomes 1 ^ 0xedb88320 = 0xedb88321.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

uint32_t FNV1a32(std::span<const uint8_t> data) {
  uint32_t h = 2166136261u;
  for (uint8_t b : data) {
    // The XOR comes before the multiplication; swapping the two gives plain FNV-1 and other
    // values.
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

void RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // The system's generator failing is not something to go on from.
    std::abort();
  }
}

namespace {

constexpr size_t kBlock = 64;
using Hash = std::function<std::array<uint8_t, 32>(std::span<const uint8_t>)>;

// HMAC over an arbitrary 32-byte hash with a 64-byte block; keys here are never longer than a
// block.
std::array<uint8_t, 32> Hmac(const Hash& h, std::span<const uint8_t> key,
                             std::span<const uint8_t> msg) {
  // Zero-filled, which pads a short key to the full block as HMAC requires.
  std::array<uint8_t, kBlock> k{};
  if (key.size() > kBlock) {
    auto d = h(key);
    std::memcpy(k.data(), d.data(), d.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::vector<uint8_t> inner(kBlock + msg.size());
  for (size_t i = 0; i < kBlock; ++i) inner[i] = k[i] ^ 0x36;
  std::memcpy(inner.data() + kBlock, msg.data(), msg.size());
  auto ih = h(inner);
  std::array<uint8_t, kBlock + 32> outer;
  for (size_t i = 0; i < kBlock; ++i) outer[i] = k[i] ^ 0x5c;
  std::memcpy(outer.data() + kBlock, ih.data(), ih.size());
  return h(outer);
}

}  // namespace

// Each path element wraps the hash so far in another HMAC keyed by that element, and key is the
// message of the outermost one. For a path {a, b} the result is HMAC(b, key) over a hash that is
// itself HMAC(a, ...) over the salted HMAC-SHA256. The order of the path therefore matters, and
// each level calls the one below twice: two elements of up to 64 bytes cost four base calls.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key,
                            std::initializer_list<std::span<const uint8_t>> path) {
  Hash h = [](std::span<const uint8_t> m) {
    std::array<uint8_t, 32> out;
    unsigned len = 0;
    static constexpr std::string_view kSalt = "VMess AEAD KDF";
    HMAC(EVP_sha256(), kSalt.data(), static_cast<int>(kSalt.size()), m.data(), m.size(),
         out.data(), &len);
    return out;
  };
  for (auto p : path) {
    // Moving h into prev lets the new function own the old one. p is only a view, which suffices
    // because the chain is used up before KDF returns.
    h = [prev = std::move(h), p](std::span<const uint8_t> m) { return Hmac(prev, p, m); };
  }
  return h(key);
}

Bytes16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path) {
  auto full = KDF(key, path);
  Bytes16 out;
  std::memcpy(out.data(), full.data(), 16);
  return out;
}

// Sets up both directions with the key but no nonce, so Seal and Open only supply a nonce and
// reuse the expanded key.
kit::Result<std::unique_ptr<Aead>> Aead::New(Kind kind, std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher =
      kind == Kind::kAES128GCM ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  // OpenSSL takes the key as a bare pointer and reads as many bytes as the cipher needs: 16 for
  // AES-128-GCM, 32 for ChaCha20-Poly1305.
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) {
    return kit::Fail("aead: bad key length");
  }
  std::unique_ptr<Aead> a(new Aead);
  a->enc_ = EVP_CIPHER_CTX_new();
  a->dec_ = EVP_CIPHER_CTX_new();
  if (!a->enc_ || !a->dec_ ||
      EVP_EncryptInit_ex(a->enc_, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(a->dec_, cipher, nullptr, key.data(), nullptr) != 1) {
    return kit::Fail("aead: cipher setup failed");
  }
  return a;
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

// out needs room for in.size() + kTagSize bytes, as the tag follows the ciphertext. The nonce's
// length is not passed on, so it must have the 12 bytes both ciphers use by default, and it must
// not repeat under one key.
void Aead::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                std::span<const uint8_t> in, uint8_t* out) {
  int len = 0;
  EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data());
  // A null output pointer tells OpenSSL that these bytes are authenticated only, not encrypted.
  if (!aad.empty()) EVP_EncryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(enc_, out, &len, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(enc_, out + len, &len);
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size());
}

// Takes the layout Seal writes. The plaintext is already in out when the tag is checked, so on
// false the caller must discard it.
bool Aead::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                std::span<const uint8_t> in, uint8_t* out) {
  if (in.size() < kTagSize) return false;
  const size_t n = in.size() - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, in.data() + n, kTagSize);
  int len = 0;
  EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data());
  if (!aad.empty()) EVP_DecryptUpdate(dec_, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(dec_, out, &len, in.data(), static_cast<int>(n));
  // The tag has to be set before the final call, which is the one that compares it.
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag);
  return EVP_DecryptFinal_ex(dec_, out + len, &len) == 1;
}

kit::Result<std::unique_ptr<CFBStream>> CFBStream::New(const Bytes16& key, const Bytes16& iv,
                                                      bool encrypt) {
  std::unique_ptr<CFBStream> s(new CFBStream);
  s->ctx_ = EVP_CIPHER_CTX_new();
  if (!s->ctx_ || EVP_CipherInit_ex(s->ctx_, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(),
                                    encrypt ? 1 : 0) != 1) {
    return kit::Fail("cfb: cipher setup failed");
  }
  return s;
}

CFBStream::~CFBStream() { EVP_CIPHER_CTX_free(ctx_); }

// Works in place, and the context remembers its position within a block, so data may come in
// pieces of any size provided they keep their order.
void CFBStream::Apply(uint8_t* data, size_t n) {
  int len = 0;
  EVP_CipherUpdate(ctx_, data, &len, data, static_cast<int>(n));
}

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 16> out;
  unsigned len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

Bytes16 AES128EncryptBlock(const Bytes16& key, const Bytes16& block) {
  Bytes16 out{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // Without padding the single block is the whole output, and no final call is needed.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &len, block.data(), 16);
  EVP_CIPHER_CTX_free(c);
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 8-4-4-4-12 text form, or 32 hex digits.
bool ParseUUID(std::string_view text, Bytes16& out) {
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Dashes must stand at these four places and nowhere else, which leaves exactly 32
      // characters for the loop below to index.
      if (dash != (text[i] == '-')) return false;
      if (!dash) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return false;
  }
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

// Text that is no UUID is mapped to one by hashing, in the manner of a version 5 UUID, so the same
// text gives the same ID each time.
Bytes16 UserID(std::string_view text) {
  Bytes16 id{};
  if (ParseUUID(text, id)) return id;
  std::vector<uint8_t> data(16, 0);  // the nil namespace
  data.insert(data.end(), text.begin(), text.end());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  // Overwrites all 16 bytes, including those ParseUUID may have set before it met a bad digit. The
  // last 4 of the 20 SHA-1 bytes are dropped.
  std::memcpy(id.data(), md, 16);
  // Sets the version nibble to 5 and, on the next line, the variant bits to 10: 0xc3 becomes 0x53
  // and 0xff becomes 0xbf.
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x50);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

namespace {

// SHAKE128 absorbs and squeezes 168 bytes per permutation.
constexpr size_t kShakeRate = 168;

constexpr uint64_t kKeccakRound[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
constexpr int kKeccakRotate[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                   27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
// Read in step with kKeccakRotate. It visits lanes 1 to 24 once each and ends at 1, where Permute
// starts, which closes the cycle.
constexpr int kKeccakLane[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                 15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// n must be from 1 to 63, since 0 would shift by 64 bits, which is undefined.
uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// Byte `i` of the state, lanes little-endian.
uint8_t& StateByte(std::array<uint64_t, 25>& st, size_t i) {
  return reinterpret_cast<uint8_t*>(st.data())[i];
}

}  // namespace

Shake128Stream::Shake128Stream(std::span<const uint8_t> seed) {
  // StateByte views the lanes as raw memory, which matches SHAKE's byte order only on a
  // little-endian machine.
  static_assert(std::endian::native == std::endian::little);
  // Absorb, then the SHAKE padding (domain bits 1111, then pad10*1).
  while (seed.size() >= kShakeRate) {
    for (size_t i = 0; i < kShakeRate; ++i) StateByte(state_, i) ^= seed[i];
    Permute();
    seed = seed.subspan(kShakeRate);
  }
  for (size_t i = 0; i < seed.size(); ++i) StateByte(state_, i) ^= seed[i];
  // 0 to 167 seed bytes remain here, so there is always room for padding. With 167 left both marks
  // fall on the last byte and combine to 0x9f; a seed of exactly 168 bytes gets a block of padding
  // alone.
  StateByte(state_, seed.size()) ^= 0x1f;
  StateByte(state_, kShakeRate - 1) ^= 0x80;
  Permute();
}

void Shake128Stream::Permute() {
  auto& a = state_;
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // Moves lanes along one cycle, with t carrying the lane just displaced: a[1] goes to a[10]
    // rotated by 1, the old a[10] to a[7] rotated by 3, and so on. Lane 0 stays put.
    uint64_t t = a[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kKeccakLane[i];
      const uint64_t next = a[j];
      a[j] = Rotl(t, kKeccakRotate[i]);
      t = next;
    }
    for (int y = 0; y < 25; y += 5) {
      // A copy, because each new lane needs the old values of its two neighbours.
      uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= kKeccakRound[round];
  }
}

void Shake128Stream::Read(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Permutes only when a byte beyond the block is wanted, so the stream is the same however the
    // reads are divided.
    if (pos_ == kShakeRate) {
      Permute();
      pos_ = 0;
    }
    out[i] = StateByte(state_, pos_++);
  }
}

uint16_t Shake128Stream::Next16() {
  std::array<uint8_t, 2> b;
  Read(b.data(), 2);
  // Big-endian: 0x12 then 0x34 gives 0x1234. It moves the same position as Read, so both sides
  // must draw in the same order.
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace pelorix::common::vmess
