// The engine's primitives against libcrypto's own signing and compression libraries: every
// signature scheme the engine checks, and certificate decompression.
#include "kit/tls/internal/crypto.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zlib.h>
#include <zstd.h>

#include "kit/crypto/mlkem768.h"
#include "kit/tls/internal/certs.h"

namespace kit::tls::internal {
namespace {

// `padding` is an RSA padding mode, or 0 for EC and Ed25519 keys, which take none. A null `md`
// goes with Ed25519, which does its hashing inside the algorithm. A failed init or final signing
// call is recorded as a test failure, not returned.
Bytes Sign(EVP_PKEY* key, const EVP_MD* md, int padding, ByteView msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, md, nullptr, key), 1);
  if (padding) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, padding);
    // TLS fixes the PSS salt at the digest's length, 32 bytes for SHA-256, so the signature has to
    // be made that way to verify.
    if (padding == RSA_PKCS1_PSS_PADDING)
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t len = 0;
  // With a null buffer the call only reports an upper bound for the length; the second call signs
  // and stores the real one.
  EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()), 1);
  // An ECDSA signature is DER and can come out shorter than the bound, so the unused tail is cut
  // off.
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

TEST(EngineCryptoTest, EverySignatureScheme) {
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  EVP_PKEY* p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_TRUE(rsa && p256 && ed);
  const Bytes msg = {1, 2, 3, 4, 5};
  // Each row pairs a TLS scheme number with a key and the digest to sign with. 0x0503 is expected
  // to verify with a P-256 key: the scheme settles the digest here, not the curve.
  struct Case {
    uint16_t scheme;
    EVP_PKEY* key;
    const EVP_MD* md;
    int padding;
  } cases[] = {
      {0x0401, rsa, EVP_sha256(), RSA_PKCS1_PADDING},
      {0x0501, rsa, EVP_sha384(), RSA_PKCS1_PADDING},
      {0x0601, rsa, EVP_sha512(), RSA_PKCS1_PADDING},
      {0x0804, rsa, EVP_sha256(), RSA_PKCS1_PSS_PADDING},
      {0x0805, rsa, EVP_sha384(), RSA_PKCS1_PSS_PADDING},
      {0x0806, rsa, EVP_sha512(), RSA_PKCS1_PSS_PADDING},
      {0x0403, p256, EVP_sha256(), 0},
      {0x0503, p256, EVP_sha384(), 0},
      {0x0807, ed, nullptr, 0},
  };
  for (const auto& c : cases) {
    Bytes sig = Sign(c.key, c.md, c.padding, msg);
    EXPECT_TRUE(VerifySignature(c.key, c.scheme, msg, sig)) << std::hex << c.scheme;
    // One flipped bit, turning the first byte from 1 into 0, must be enough to break the
    // signature.
    Bytes other = msg;
    other[0] ^= 1;
    EXPECT_FALSE(VerifySignature(c.key, c.scheme, other, sig)) << std::hex << c.scheme;
  }
  // A scheme for another kind of key, and an unknown scheme.
  Bytes sig = Sign(p256, EVP_sha256(), 0, msg);
  EXPECT_FALSE(VerifySignature(rsa, 0x0403, msg, sig));
  EXPECT_FALSE(VerifySignature(p256, 0x1234, msg, sig));
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(p256);
  EVP_PKEY_free(ed);
}

TEST(EngineCryptoTest, CertificateDecompression) {
  Bytes plain(5000);
  // The values 0 to 60 repeat, so the data compresses well while shifted or truncated output would
  // still compare unequal.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i % 61);
  Bytes z(compressBound(plain.size()));
  // Holds the buffer's capacity going in and the compressed size coming out.
  uLongf zl = z.size();
  ASSERT_EQ(compress(z.data(), &zl, plain.data(), plain.size()), Z_OK);
  z.resize(zl);
  Bytes zs(ZSTD_compressBound(plain.size()));
  zs.resize(ZSTD_compress(zs.data(), zs.size(), plain.data(), plain.size(), 3));
  Bytes br(BrotliEncoderMaxCompressedSize(plain.size()));
  size_t brl = br.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_MODE_GENERIC, plain.size(), plain.data(), &brl,
                                    br.data()));
  br.resize(brl);
  // The first argument is the TLS certificate compression number: 1 for zlib, 2 for brotli, 3 for
  // zstd.
  auto c = Decompress(2, br, plain.size());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, plain);
  auto a = Decompress(1, z, plain.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, plain);
  auto b = Decompress(3, zs, plain.size());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, plain);
  EXPECT_FALSE(Decompress(1, z, plain.size() + 1));  // the stated length must match
  EXPECT_FALSE(Decompress(2, z, plain.size()));      // not brotli
  EXPECT_FALSE(Decompress(1, z, 1u << 24));          // refused before allocating
  EXPECT_FALSE(Decompress(9, z, plain.size()));
}

TEST(EngineCryptoTest, KeySharesAgree) {
  // X25519, P-256, P-384 and the hybrid X25519MLKEM768. In the hybrid the two sides send different
  // things, so it has its own branch.
  for (uint16_t g : {0x001d, 0x0017, 0x0018, 0x11ec}) {
    auto a = KeyShare::Generate(g, crypto::SystemRandom);
    ASSERT_TRUE(a) << g;
    if (g == 0x11ec) {
      // The server's half: an ML-KEM ciphertext for our key, then its X25519 key.
      const Bytes& pub = (*a)->public_key();
      // 1184 bytes of ML-KEM-768 encapsulation key, then 32 bytes of X25519 key.
      ASSERT_EQ(pub.size(), 1216u);
      std::array<uint8_t, 32> m{7};
      kit::crypto::MlKem768Encapsulated enc;
      ASSERT_TRUE(kit::crypto::MlKem768Encaps(ByteView(pub).first(1184), m, enc));
      auto x = KeyShare::Generate(0x001d, crypto::SystemRandom);
      Bytes server = enc.ciphertext;
      server.insert(server.end(), (*x)->public_key().begin(), (*x)->public_key().end());
      auto shared = (*a)->Agree(server);
      ASSERT_TRUE(shared);
      auto classic = (*x)->Agree(ByteView(pub).subspan(1184));
      // The hybrid secret is the ML-KEM secret followed by the X25519 one, the same order as in
      // the shares.
      Bytes want(enc.shared.begin(), enc.shared.end());
      want.insert(want.end(), classic->bytes().begin(), classic->bytes().end());
      EXPECT_EQ(shared->bytes(), want);
      EXPECT_FALSE((*a)->Agree(Bytes(100)));
      continue;
    }
    auto b = KeyShare::Generate(g, crypto::SystemRandom);
    auto ab = (*a)->Agree((*b)->public_key());
    auto ba = (*b)->Agree((*a)->public_key());
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(ab->bytes(), ba->bytes());
    // Three bytes are too short to be a public key of any of these groups.
    EXPECT_FALSE((*a)->Agree(Bytes(3, 1)));
  }
  EXPECT_FALSE(KeyShare::Generate(0x0100, crypto::SystemRandom));
}

}  // namespace
}  // namespace kit::tls::internal
