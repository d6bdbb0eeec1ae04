/*
 * Checks the primitives of this namespace from the outside: published vectors pin HKDF, the
 * keystream, X25519 and the AEAD to fixed bytes. The AEAD tests also compare the class with
 * itself, since one object carries its cipher contexts from message to message and a leftover
 * state would show only in a later one. Inputs pass from hex through B, and results return through
 * Hex, so a mismatch prints as readable text.
 */
#include "qrvn/crypto.h"

#include <gtest/gtest.h>

#include "tests/support/generated.h"
#include "tests/support/mem_conn.h"

namespace qrvn {
namespace {

Bytes B(std::string_view hex) {
  const std::string s = qv::testing::Unhex(hex);
  return Bytes(s.begin(), s.end());
}
std::string Hex(std::span<const uint8_t> b) {
  return qv::testing::Hex(b.data(), static_cast<unsigned>(b.size()));
}

TEST(Crypto, HkdfKnownAnswers) {
  // RFC 5869, test cases 1 and 3 (an empty salt).
  auto okm = Hkdf(Bytes(22, 0x0b), B("000102030405060708090a0b0c"), B("f0f1f2f3f4f5f6f7f8f9"), 42);
  // 42 bytes exceed one 32-byte SHA-256 output, so expansion must run a second block and keep 10
  // bytes of it.
  EXPECT_EQ(Hex(okm.span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  okm = Hkdf(Bytes(22, 0x0b), {}, {}, 42);
  EXPECT_EQ(Hex(okm.span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Crypto, ChaChaKeystreamKnownAnswer) {
  // RFC 8439 appendix A.1, test vector 1: zero key, zero nonce, block counter 0.
  Bytes data(32, 0);
  // The keystream is XORed in place, so zero input leaves the bare keystream: here the first half
  // of a 64-byte block.
  XorKeystream(Bytes(32, 0), data);
  EXPECT_EQ(Hex(data), "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7");
}

TEST(Crypto, X25519KnownAnswerAndLowOrderKey) {
  // RFC 7748 section 6.1.
  const Bytes a = B("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes b_pub = B("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto pub = PublicKeyOf(a);
  ASSERT_TRUE(pub);
  EXPECT_EQ(Hex(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = X25519(a, b_pub);
  ASSERT_TRUE(shared);
  EXPECT_EQ(Hex(shared->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // An all-zero peer key would give an all-zero shared secret whatever the private key, so it must
  // come back as an error.
  EXPECT_FALSE(X25519(a, Bytes(32, 0)));
}

TEST(Crypto, SealingPartsEqualsSealingTheirConcatenation) {
  Aead a(Bytes(32, 7)), b(Bytes(32, 7));
  Bytes whole(1000);
  // The step 29 is odd, so the pattern repeats only after 256 bytes and a misplaced part changes
  // the output.
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<uint8_t>(i * 29 + 3);
  // Uneven splits, an empty part, and a last part sealed in place in the output.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, size_t{64}, size_t{65}, size_t{999}}) {
    Bytes one(whole.size() + 16), parts(whole.size() + 16);
    ASSERT_TRUE(a.Seal(5, {}, whole, one.data()));
    // The tail must sit at offset `cut`, its own place in the output, because sealing overwrites
    // the buffer as it reads.
    std::copy(whole.begin() + static_cast<std::ptrdiff_t>(cut), whole.end(),
              parts.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::span<const uint8_t> list[] = {std::span(whole).first(cut), {},
                                             std::span(parts).subspan(cut, whole.size() - cut)};
    ASSERT_TRUE(b.Seal(5, {}, list, parts.data()));
    EXPECT_EQ(Hex(parts), Hex(one)) << cut;
    Bytes opened(whole.size());
    EXPECT_TRUE(a.Open(5, {}, parts, opened.data()));
    EXPECT_EQ(opened, whole);
  }
}


TEST(Crypto, AeadKnownAnswerAndOpeningAfterAFailure) {
  // RFC 8439 section 2.8.2.
  const Bytes key = B("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce_bytes = B("070000004041424344454647");
  const Bytes aad = B("50515253c0c1c2c3c4c5c6c7");
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const Bytes plain(text.begin(), text.end());
  // The fixed 12-byte span parameter takes an array implicitly, but not a vector.
  std::array<uint8_t, 12> nonce{};
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  // This nonce ends in nonzero bytes, which a counter nonce cannot have, so the test needs
  // SealNonce.
  Aead a(key);
  Bytes sealed(plain.size() + 16);
  // Twice: the context is reused from one message to the next.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(a.SealNonce(nonce, aad, plain, sealed.data()));
    EXPECT_EQ(Hex(sealed),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282"
              "fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab3"
              "24e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
              "1ae10b594f09e26a7e902ecbd0600691");
  }
  // A message that does not authenticate, between messages that do, changes nothing for them.
  Aead sealer(key), opener(key);
  Bytes out(plain.size());
  for (uint64_t n = 0; n < 4; ++n) {
    ASSERT_TRUE(sealer.Seal(n, {}, plain, sealed.data()));
    if (n == 1) {
      Bytes bad = sealed;
      bad[5] ^= 1;
      // Decryption writes `out` before the tag is checked, so a false result still leaves bytes
      // there.
      EXPECT_FALSE(opener.Open(n, {}, bad, out.data()));
      // Intact bytes under the wrong counter: sealed with 1, opened with 2.
      EXPECT_FALSE(opener.Open(n + 1, {}, sealed, out.data()));
    }
    ASSERT_TRUE(opener.Open(n, {}, sealed, out.data())) << n;
    EXPECT_EQ(out, plain);
  }
}

}  // namespace
}  // namespace qrvn
