/*
 * Checks the key derivation functions against published answers and at their length limit.
 * Expected values are kept as hex text, and each derived key is fed into the next step, so an
 * early mismatch also breaks the later checks. The last test looks at output sizes alone.
 */
#include "kit/crypto/hkdf.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "kit/crypto/test_util.h"

namespace kit::crypto::hkdf {
namespace {

// Reads two digits per byte. An odd last digit is dropped without an error, an empty string gives
// an empty vector, and std::stoi throws on a pair that does not start with a hex digit.
Bytes FromHex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// RFC 5869 appendix A, cases 1 to 3 (SHA-256).
TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    std::string ikm, salt, info;
    size_t length;
    std::string prk, okm;
  };
  // The second case needs three SHA-256 rounds, 96 bytes cut to 82, with inputs longer than one
  // 64-byte hash block. The third runs with empty salt and info.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b"
       "2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b"
       "8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadb"
       "dcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    Bytes prk = Extract(EVP_sha256(), FromHex(c.salt), FromHex(c.ikm));
    EXPECT_EQ(Hex(prk), c.prk);
    EXPECT_EQ(Hex(Expand(EVP_sha256(), prk, FromHex(c.info), c.length)), c.okm);
  }
}

// RFC 9001 appendix A.1: the client Initial keys, through HKDF-Expand-Label.
TEST(Hkdf, TlsExpandLabelQuicInitialKeys) {
  Bytes initial = Extract(EVP_sha256(), FromHex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"),
                          FromHex("8394c8f03e515708"));
  EXPECT_EQ(Hex(initial), "7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44");
  // This secret is the parent of the three values below. They differ in label and length only, so
  // a mistake in the label encoding shows up in each of them.
  Bytes client = ExpandLabel(EVP_sha256(), initial, "client in", {}, 32);
  EXPECT_EQ(Hex(client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(Hex(ExpandLabel(EVP_sha256(), client, "quic key", {}, 16)),
            "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(Hex(ExpandLabel(EVP_sha256(), client, "quic iv", {}, 12)), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(Hex(ExpandLabel(EVP_sha256(), client, "quic hp", {}, 16)),
            "9f50449e04a0e810283a1e9933adedd2");
}

TEST(Hkdf, ExpandStopsAtTheLimit) {
  Bytes prk(32, 1);
  // The request is for 8167 bytes, seven over the limit, and 8160 come back.
  EXPECT_EQ(Expand(EVP_sha256(), prk, {}, 255 * 32 + 7).size(), 255u * 32);
  // One byte more than a SHA-384 block of 48 forces a second round, whose output is then cut to a
  // single byte.
  EXPECT_EQ(Expand(EVP_sha384(), prk, {}, 49).size(), 49u);
}

}  // namespace
}  // namespace kit::crypto::hkdf
