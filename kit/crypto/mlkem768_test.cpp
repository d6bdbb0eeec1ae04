/*
 * Checks ML-KEM-768 against fixture vectors and on a freshly generated key. Each vector runs
 * through key generation, encapsulation and decapsulation in turn, then decapsulates once more
 * with a damaged ciphertext. Long outputs are compared by SHA-256 and shared secrets directly as
 * hex.
 */
#include "kit/crypto/mlkem768.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "kit/crypto/test_util.h"

namespace kit::crypto {
namespace {

// Reads two digits per byte; a lone last digit is dropped, so "0a1" gives one byte, 0x0a.
std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}
std::string Sha256(std::span<const uint8_t> b) {
  uint8_t out[32];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), out, &n, EVP_sha256(), nullptr);
  return Hex({out, 32});
}

// Vectors made with an independent implementation (@noble/post-quantum).
TEST(MlKem768Test, MatchesIndependentImplementation) {
  std::ifstream in(std::string(QV_CRYPTO_FIXTURES) + "/mlkem768_noble.txt");
  ASSERT_TRUE(in);
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string seed, msg, ek_hash, dk_hash, ct_hash, shared, rejected;
    f >> seed >> msg >> ek_hash >> dk_hash >> ct_hash >> shared >> rejected;
    auto s = FromHex(seed);
    auto m = FromHex(msg);
    // The 64-byte seed is d followed by z.
    auto kp = MlKem768KeyGen(std::span<const uint8_t, 32>(s.data(), 32),
                             std::span<const uint8_t, 32>(s.data() + 32, 32));
    EXPECT_EQ(Sha256(kp.encapsulation_key), ek_hash);
    EXPECT_EQ(Sha256(kp.decapsulation_key), dk_hash);
    MlKem768Encapsulated enc;
    ASSERT_TRUE(
        MlKem768Encaps(kp.encapsulation_key, std::span<const uint8_t, 32>(m.data(), 32), enc));
    EXPECT_EQ(Sha256(enc.ciphertext), ct_hash);
    EXPECT_EQ(Hex(enc.shared), shared);
    std::array<uint8_t, 32> got;
    ASSERT_TRUE(MlKem768Decaps(kp.decapsulation_key, enc.ciphertext, got));
    EXPECT_EQ(Hex(got), shared);
    // One flipped bit must not make the call fail: it still returns true, but with the secret
    // derived from z and the changed ciphertext.
    enc.ciphertext[5] ^= 1;
    ASSERT_TRUE(MlKem768Decaps(kp.decapsulation_key, enc.ciphertext, got));
    EXPECT_EQ(Hex(got), rejected);
    ++cases;
  }
  // Keeps an empty or shortened fixture from passing without testing anything.
  EXPECT_EQ(cases, 3);
}

TEST(MlKem768Test, RandomRoundTripAndBadInput) {
  auto kp = MlKem768KeyGen();
  std::array<uint8_t, 32> m{};
  m[0] = 9;
  MlKem768Encapsulated enc;
  ASSERT_TRUE(MlKem768Encaps(kp.encapsulation_key, m, enc));
  std::array<uint8_t, 32> got;
  ASSERT_TRUE(MlKem768Decaps(kp.decapsulation_key, enc.ciphertext, got));
  EXPECT_EQ(got, enc.shared);
  // The size check refuses this before the ciphertext is read.
  EXPECT_FALSE(MlKem768Decaps(kp.decapsulation_key, std::span(enc.ciphertext).first(10), got));
  auto bad = kp.encapsulation_key;
  bad[0] = 0xff;
  bad[1] = 0xff;  // a coefficient of 4095, above q
  EXPECT_FALSE(MlKem768Encaps(bad, m, enc));
  // Fails on size alone, before the bad coefficient is looked at.
  EXPECT_FALSE(MlKem768Encaps(std::span(bad).first(100), m, enc));
}

}  // namespace
}  // namespace kit::crypto
