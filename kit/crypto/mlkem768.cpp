// Written from FIPS 203 (August 2024). Hashes and XOFs come from libcrypto.
#include "kit/crypto/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace kit::crypto {
namespace {

constexpr int kN = 256;
constexpr int kQ = 3329;
constexpr int kK = 3;
constexpr int kEta = 2;  // eta1 = eta2 = 2 for ML-KEM-768
constexpr int kDu = 10;
constexpr int kDv = 4;
// Holds one polynomial of 256 coefficients at 12 bits each: 256 * 12 / 8 = 384 bytes. Keys are
// laid out in steps of this size.
constexpr size_t kPolyBytes = 384;

using Poly = std::array<int16_t, kN>;
using Vec = std::array<Poly, kK>;

// Feeds the pieces in order, so the result equals hashing their concatenation. `out_len` counts
// only for extendable-output functions; for a fixed digest `out` must have room for the whole
// result, 64 bytes for SHA3-512.
void Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> in, uint8_t* out,
            size_t out_len) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, md, nullptr);
  for (auto s : in) EVP_DigestUpdate(c, s.data(), s.size());
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(c, out, out_len);
  } else {
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, out, &n);
  }
  EVP_MD_CTX_free(c);
}

// Powers of 17 modulo q, in the bit-reversed order in which the transforms use them. For example
// rev7(1) = 64, so zetas[1] = 17^64 mod 3329 = 1729, while gammas[0] is 17 itself.
struct Tables {
  int16_t zetas[128];
  int16_t gammas[128];
  Tables() {
    auto pow = [](int b, int e) {
      int r = 1;
      for (int i = 0; i < e; ++i) r = r * b % kQ;
      return r;
    };
    auto rev7 = [](int x) {
      int r = 0;
      for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
      return r;
    };
    for (int i = 0; i < 128; ++i) {
      zetas[i] = static_cast<int16_t>(pow(17, rev7(i)));
      gammas[i] = static_cast<int16_t>(pow(17, 2 * rev7(i) + 1));
    }
  }
};
const Tables& T() {
  // Built on the first call; C++ makes the initialization of a local static happen once even when
  // threads race here.
  static const Tables t;
  return t;
}

// Brings a value into 0..q-1. C++ remainders take the sign of the dividend, so -5 stays -5 after
// `%=` and needs q added to become 3324.
int16_t Mod(int32_t x) {
  x %= kQ;
  return static_cast<int16_t>(x < 0 ? x + kQ : x);
}

// Works in place and stops at len 2, leaving 128 pairs instead of 256 single values, which is why
// MulAcc multiplies pairs. The passes have 1, 2, 4 up to 64 blocks, so `i` runs through zetas[1]
// to zetas[127].
void Ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      int32_t zeta = T().zetas[i++];
      for (int j = start; j < start + len; ++j) {
        int16_t t = Mod(zeta * f[j + len]);
        f[j + len] = Mod(f[j] - t);
        f[j] = Mod(f[j] + t);
      }
    }
  }
}

// Undoes Ntt by running its passes backwards. Walking the zetas from 127 down gives the negated
// inverse of each forward factor, and subtracting in the order upper minus lower cancels that
// sign.
void InvNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      int32_t zeta = T().zetas[i--];
      for (int j = start; j < start + len; ++j) {
        int16_t t = f[j];
        f[j] = Mod(t + f[j + len]);
        f[j + len] = Mod(zeta * (f[j + len] - t));
      }
    }
  }
  // Each of the seven passes doubled the values, so the factor 128 must be removed: 128 * 3303 =
  // 422784 = 127 * 3329 + 1, making 3303 its inverse.
  for (auto& x : f) x = Mod(static_cast<int32_t>(x) * 3303);
}

// Adds f * g (in the NTT domain) to acc.
void MulAcc(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    int32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // Each pair is a polynomial of degree one, multiplied modulo X^2 - gammas[i]. a1 * b1 is
    // reduced first because a product of three values below q could pass the 32-bit range.
    int32_t c0 = Mod(a0 * b0 + Mod(a1 * b1) * T().gammas[i]);
    int32_t c1 = Mod(a0 * b1 + a1 * b0);
    acc[2 * i] = Mod(acc[2 * i] + c0);
    acc[2 * i + 1] = Mod(acc[2 * i + 1] + c1);
  }
}

// Rejection sampling: three bytes give two 12-bit candidates, and those not below q are dropped to
// keep the values uniform. Bytes 01 23 45 (hex) give 0x301 = 769 and 0x452 = 1106. The column `j`
// goes into the seed before the row `i`; swapping them would produce the transposed matrix.
Poly SampleNtt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
  Poly a{};
  uint8_t seed[34];
  std::memcpy(seed, rho.data(), 32);
  seed[32] = j;
  seed[33] = i;
  // The XOF output is consumed in order; more is squeezed (from the start) if needed.
  for (size_t len = 168 * 5;; len += 168 * 4) {
    std::vector<uint8_t> b(len);
    Digest(EVP_shake128(), {std::span<const uint8_t>(seed, 34)}, b.data(), len);
    int n = 0;
    for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      int d1 = b[p] | ((b[p + 1] & 0x0f) << 8);
      int d2 = (b[p + 1] >> 4) | (b[p + 2] << 4);
      if (d1 < kQ) a[n++] = static_cast<int16_t>(d1);
      if (d2 < kQ && n < kN) a[n++] = static_cast<int16_t>(d2);
    }
    if (n == kN) return a;
  }
}

// Each coefficient is the sum of two bits minus the sum of the next two, so it lies in -2..2, with
// -1 stored as 3328. That takes 4 bits each, 128 bytes in all. The nonce must differ between calls
// with the same seed, or the polynomials would be equal.
Poly Cbd(std::span<const uint8_t, 32> s, uint8_t nonce) {
  uint8_t b[64 * kEta];
  uint8_t in[33];
  std::memcpy(in, s.data(), 32);
  in[32] = nonce;
  Digest(EVP_shake256(), {std::span<const uint8_t>(in, 33)}, b, sizeof b);
  Poly f{};
  auto bit = [&](int k) { return (b[k / 8] >> (k % 8)) & 1; };
  for (int i = 0; i < kN; ++i) {
    int x = 0, y = 0;
    for (int j = 0; j < kEta; ++j) {
      x += bit(2 * i * kEta + j);
      y += bit(2 * i * kEta + kEta + j);
    }
    f[i] = Mod(x - y);
  }
  OPENSSL_cleanse(b, sizeof b);
  return f;
}

// Packs the low `d` bits of each coefficient, least significant bit first, into 32 * d bytes. With
// d = 4, coefficients 3 and 5 become the byte 0x53. The buffer is cleared first because bits are
// ORed in.
void Encode(const Poly& f, int d, uint8_t* out) {
  std::memset(out, 0, static_cast<size_t>(32 * d));
  int bitpos = 0;
  for (int i = 0; i < kN; ++i) {
    uint32_t a = static_cast<uint16_t>(f[i]);
    for (int j = 0; j < d; ++j, ++bitpos) {
      out[bitpos / 8] |= static_cast<uint8_t>(((a >> j) & 1) << (bitpos % 8));
    }
  }
}

// False when a 12-bit coefficient is not below q.
bool Decode(const uint8_t* in, int d, Poly& f) {
  int bitpos = 0;
  bool ok = true;
  for (int i = 0; i < kN; ++i) {
    uint32_t a = 0;
    for (int j = 0; j < d; ++j, ++bitpos)
      a |= static_cast<uint32_t>((in[bitpos / 8] >> (bitpos % 8)) & 1) << j;
    // The loop goes on after a bad value, and the reduction below still leaves that coefficient
    // under q. Widths other than 12 do not fail.
    if (d == 12 && a >= kQ) ok = false;
    f[i] = static_cast<int16_t>(d == 12 ? a % kQ : a);
  }
  return ok;
}

// Rounds x * 2^d / q to the nearest integer, for x in 0..q-1. The mask wraps the top end: x = 3328
// with d = 10 rounds to 1024, which becomes 0.
int16_t Compress(int16_t x, int d) {
  uint32_t v = ((static_cast<uint32_t>(x) << d) + kQ / 2) / kQ;
  return static_cast<int16_t>(v & ((1u << d) - 1));
}
// Maps back to the nearest multiple of q / 2^d; with d = 1, the bit 1 becomes (3329 + 1) / 2 =
// 1665.
int16_t Decompress(int16_t y, int d) {
  return static_cast<int16_t>((static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

void MatrixFrom(std::span<const uint8_t, 32> rho, Poly (&a)[kK][kK]) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j)
      a[i][j] = SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
  }
}

// K-PKE.Encrypt. False for a malformed key.
bool PkeEncrypt(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r, uint8_t* c) {
  // The callers ensure that `ek` has its full size, since nothing here checks it. The result
  // depends on nothing but ek, m and r, which lets decapsulation repeat the encryption and
  // compare.
  Vec t;
  for (int i = 0; i < kK; ++i) {
    if (!Decode(ek.data() + i * kPolyBytes, 12, t[i])) return false;
  }
  std::span<const uint8_t, 32> rho(ek.data() + kK * kPolyBytes, 32);
  Poly a[kK][kK];
  MatrixFrom(rho, a);
  // Nonces 0 to 2 go to y, 3 to 5 to e1 and 6 to e2, so no two samples share a stream.
  uint8_t n = 0;
  Vec y, e1;
  for (auto& p : y) p = Cbd(r, n++);
  for (auto& p : e1) p = Cbd(r, n++);
  Poly e2 = Cbd(r, n);
  for (auto& p : y) Ntt(p);
  Vec u{};
  for (int i = 0; i < kK; ++i) {
    // Indexing a[j][i] uses the transpose of the matrix from key generation, without which
    // decryption would not cancel the key term.
    for (int j = 0; j < kK; ++j) MulAcc(u[i], a[j][i], y[j]);
    InvNtt(u[i]);
    for (int k = 0; k < kN; ++k) u[i][k] = Mod(u[i][k] + e1[i][k]);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) MulAcc(v, t[j], y[j]);
  InvNtt(v);
  for (int k = 0; k < kN; ++k) {
    // Each message bit becomes 0 or 1665, about half of q, far enough apart to survive the small
    // noise.
    int16_t mu = Decompress(static_cast<int16_t>((m[k / 8] >> (k % 8)) & 1), 1);
    v[k] = Mod(v[k] + e2[k] + mu);
  }
  for (int i = 0; i < kK; ++i) {
    Poly cu;
    for (int k = 0; k < kN; ++k) cu[k] = Compress(u[i][k], kDu);
    Encode(cu, kDu, c + i * 32 * kDu);
  }
  Poly cv;
  for (int k = 0; k < kN; ++k) cv[k] = Compress(v[k], kDv);
  Encode(cv, kDv, c + kK * 32 * kDu);
  return true;
}

// Computes v minus the product of s and u, which leaves the message plus noise, and writes 32
// bytes to `m`. It has no failure result: a damaged ciphertext simply yields some other message.
void PkeDecrypt(const uint8_t* dk, const uint8_t* c, uint8_t* m) {
  Vec u;
  for (int i = 0; i < kK; ++i) {
    Poly cu;
    Decode(c + i * 32 * kDu, kDu, cu);
    for (int k = 0; k < kN; ++k) u[i][k] = Decompress(cu[k], kDu);
    Ntt(u[i]);
  }
  Poly cv;
  Decode(c + kK * 32 * kDu, kDv, cv);
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly s;
    Decode(dk + i * kPolyBytes, 12, s);
    MulAcc(w, s, u[i]);
  }
  InvNtt(w);
  std::memset(m, 0, 32);
  for (int k = 0; k < kN; ++k) {
    // Rounding to one bit reads 833..2496 as 1 and the rest as 0, so noise around 0 or 1665 is
    // absorbed.
    int16_t x = Mod(Decompress(cv[k], kDv) - w[k]);
    m[k / 8] |= static_cast<uint8_t>(Compress(x, 1) << (k % 8));
  }
}

}  // namespace

MlKem768KeyPair MlKem768KeyGen(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z) {
  uint8_t g[64];
  uint8_t dk_in[33];
  std::memcpy(dk_in, d.data(), 32);
  // The rank is hashed along with the seed, so the same `d` under another rank would give
  // unrelated keys.
  dk_in[32] = kK;
  Digest(EVP_sha3_512(), {std::span<const uint8_t>(dk_in, 33)}, g, 64);
  std::span<const uint8_t, 32> rho(g, 32), sigma(g + 32, 32);
  Poly a[kK][kK];
  MatrixFrom(rho, a);
  uint8_t n = 0;
  Vec s, e;
  for (auto& p : s) p = Cbd(sigma, n++);
  for (auto& p : e) p = Cbd(sigma, n++);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  MlKem768KeyPair kp;
  kp.encapsulation_key.resize(kMlKem768EncapsulationKeySize);
  kp.decapsulation_key.resize(kMlKem768DecapsulationKeySize);
  for (int i = 0; i < kK; ++i) {
    // Starting from the error lets MulAcc build A * s + e in one accumulator. Both parts are
    // already transformed, and the keys store the transformed values, so InvNtt is not called.
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) MulAcc(t, a[i][j], s[j]);
    Encode(t, 12, kp.encapsulation_key.data() + i * kPolyBytes);
    Encode(s[i], 12, kp.decapsulation_key.data() + i * kPolyBytes);
  }
  std::memcpy(kp.encapsulation_key.data() + kK * kPolyBytes, rho.data(), 32);
  // The decapsulation key is s (1152 bytes), the encapsulation key (1184), its hash (32) and z
  // (32), 2400 in total. MlKem768Decaps slices it by these offsets.
  uint8_t* p = kp.decapsulation_key.data() + kK * kPolyBytes;
  std::memcpy(p, kp.encapsulation_key.data(), kMlKem768EncapsulationKeySize);
  p += kMlKem768EncapsulationKeySize;
  Digest(EVP_sha3_256(), {kp.encapsulation_key}, p, 32);
  std::memcpy(p + 32, z.data(), 32);
  OPENSSL_cleanse(g, sizeof g);
  OPENSSL_cleanse(s.data(), sizeof s);
  return kp;
}

MlKem768KeyPair MlKem768KeyGen() {
  uint8_t seeds[64];
  if (RAND_bytes(seeds, 64) != 1) std::abort();
  auto kp = MlKem768KeyGen(std::span<const uint8_t, 32>(seeds, 32),
                           std::span<const uint8_t, 32>(seeds + 32, 32));
  OPENSSL_cleanse(seeds, sizeof seeds);
  return kp;
}

bool MlKem768Encaps(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
                    MlKem768Encapsulated& out) {
  // Must come before PkeEncrypt, which reads the key at fixed offsets.
  if (ek.size() != kMlKem768EncapsulationKeySize) return false;
  uint8_t in[64], g[64];
  std::memcpy(in, m.data(), 32);
  // Hashing the key together with m ties the secret to this recipient. Of the 64 bytes in `g`, the
  // first half is the shared secret and the second the encryption randomness.
  Digest(EVP_sha3_256(), {ek}, in + 32, 32);
  Digest(EVP_sha3_512(), {std::span<const uint8_t>(in, 64)}, g, 64);
  out.ciphertext.resize(kMlKem768CiphertextSize);
  bool ok = PkeEncrypt(ek, m, std::span<const uint8_t, 32>(g + 32, 32), out.ciphertext.data());
  std::memcpy(out.shared.data(), g, 32);
  OPENSSL_cleanse(g, sizeof g);
  return ok;
}

bool MlKem768Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> c,
                    std::array<uint8_t, kMlKemSharedSecretSize>& shared) {
  if (dk.size() != kMlKem768DecapsulationKeySize || c.size() != kMlKem768CiphertextSize) {
    return false;
  }
  const uint8_t* dk_pke = dk.data();
  std::span<const uint8_t> ek(dk.data() + kK * kPolyBytes, kMlKem768EncapsulationKeySize);
  const uint8_t* h = ek.data() + ek.size();
  const uint8_t* z = h + 32;
  uint8_t m[32], in[64], g[64], rejected[32];
  PkeDecrypt(dk_pke, c.data(), m);
  std::memcpy(in, m, 32);
  std::memcpy(in + 32, h, 32);
  Digest(EVP_sha3_512(), {std::span<const uint8_t>(in, 64)}, g, 64);
  // Computed for every ciphertext, valid or not. It depends on z and c alone, so the same bad
  // ciphertext gives the same secret each time.
  Digest(EVP_shake256(), {std::span<const uint8_t>(z, 32), c}, rejected, 32);
  std::vector<uint8_t> again(kMlKem768CiphertextSize);
  PkeEncrypt(ek, std::span<const uint8_t, 32>(m, 32), std::span<const uint8_t, 32>(g + 32, 32),
             again.data());
  // Constant-time choice between the real and the rejection secret.
  uint8_t diff = CRYPTO_memcmp(again.data(), c.data(), c.size()) == 0 ? 0 : 0xff;
  // `diff` is 0 on a match, which selects g, and 0xff otherwise, which selects `rejected`. Both
  // are read in either case, with no branch on the outcome.
  for (int i = 0; i < 32; ++i) {
    shared[i] = static_cast<uint8_t>((g[i] & ~diff) | (rejected[i] & diff));
  }
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(g, sizeof g);
  OPENSSL_cleanse(in, sizeof in);
  return true;
}

}  // namespace kit::crypto
