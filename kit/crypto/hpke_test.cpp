/*
 * Runs both sides of the encryption against each other and against known answers. The first test
 * fixes all key material, so that keys, ciphertexts and exports can be compared byte for byte for
 * three AEADs. The second uses random keys and therefore checks only sizes, successful opening and
 * refusals.
 */
#include "kit/crypto/hpke.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/crypto/test_util.h"

namespace kit::crypto::hpke {
namespace {

// Takes two digits at a time and ignores an unpaired last digit.
Bytes FromHex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}
// Copies the characters without a terminating zero, so lengths match the text.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// RFC 9180 appendix A.1.1 (AES-128-GCM) and the same key material with the other AEADs.
struct Vector {
  uint16_t aead;
  // Each entry holds 45 bytes, 29 of ciphertext and 16 of tag. An entry's position must equal its
  // sequence number, since the test derives the aad from the index.
  std::vector<std::string> ciphertexts;  // sequence numbers 0, 1, 2; aad "Count-<n>"
  std::string export_empty;              // context "", 32 bytes
  std::string export_test;               // context "TestContext", 32 bytes
};

// Input for the sender's ephemeral key pair. Passing it to SetupBaseS replaces the random key and
// makes the run repeatable.
const char* kIkmE = "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234";
// Input from which DeriveKeyPair must produce the recipient keys kSkR and kPkR.
const char* kIkmR = "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037";
const char* kSkR = "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8";
const char* kPkR = "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d";
// One value serves all three AEADs, because the ephemeral key pair is derived without the AEAD id.
const char* kEnc = "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431";
const char* kInfo = "4f6465206f6e2061204772656369616e2055726e";
const char* kPlaintext = "Beauty is truth, truth beauty";

TEST(Hpke, KnownAnswers) {
  const std::vector<Vector> vectors = {
      {kAeadAes128Gcm,
       {"f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a",
        "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84",
        "498dfcabd92e8acedc281e85af1cb4e3e31c7dc394a1ca20e173cb72516491588d96a19ad4a683518973dcc180"},
       "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee",
       "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
      {kAeadAes256Gcm,
       {"090b7dc225419f7da9e8b460becfbb96a26c7964d79b8010d397fa838530a32a397b14f5776db19ff5e57734e0",
        "05cbb27ea0f48fa8768a10c9f2f1438233f63104bf68d51abf26f0aae2c62a449d5cf7e8b73791a4e55d79b650",
        "56f9fdcb5de345e7dbc3407f703e672d2a4c09f4da82cc589e1e4bc8c68670d612f7e665e17ef5e223f4c8bcd1"},
       "b3cb4482e97308bc89417db5e7ba95b65008991adf2e60716d5b489538534f5f",
       "a1f0b0587d1a613ebc7719b3c66272251beccc161f139aeec40ec11053530e26"},
      {kAeadChaCha20Poly1305,
       {"8ea67d983d79e40ce96beb55aa70d49b563c686bb5eed2df7479be4a395121d8adc6c5e3563cd7f5290abaf18b",
        "c021e7c3acd85796e6f7dab8611d1814cd2cbf47dbcbe1855227acb966bd0aff1da2e76f1177cd9317738a9137",
        "b420e79f89f36bfb226d6429f16a69a5953a9c02e0b899369b83dd498ac16b792ea785443e67ba61f24140c757"},
       "c623de91f71ee527f25b1c1c09bc650d4a1783c0de944f530fad3746f1b6c8f6",
       "e53dac9fc4b33aa6987eb1d734ab5de2dd1361312ee5118adc022c60d1a295b4"},
  };
  auto recipient = DeriveKeyPair(FromHex(kIkmR));
  ASSERT_TRUE(recipient);
  EXPECT_EQ(Hex(recipient->private_key), kSkR);
  EXPECT_EQ(Hex(recipient->public_key), kPkR);
  // Each vector starts with new contexts, so both counters begin at 0 again.
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.aead);
    Suite suite{.aead = v.aead};
    auto sender = SetupBaseS(suite, recipient->public_key, FromHex(kInfo), FromHex(kIkmE));
    ASSERT_TRUE(sender) << sender.error().Message();
    EXPECT_EQ(Hex(sender->enc), kEnc);
    auto receiver = SetupBaseR(suite, sender->enc, recipient->private_key, FromHex(kInfo));
    ASSERT_TRUE(receiver) << receiver.error().Message();
    for (size_t i = 0; i < v.ciphertexts.size(); ++i) {
      const Bytes aad = Text("Count-" + std::to_string(i));
      auto ct = sender->context.Seal(aad, Text(kPlaintext));
      ASSERT_TRUE(ct);
      EXPECT_EQ(Hex(*ct), v.ciphertexts[i]);
      // A tampered message fails and does not move the receiver on.
      Bytes bad = *ct;
      bad[0] ^= 1;
      // This has to come before the genuine message: had the failure advanced the counter, the
      // next Open would use the wrong nonce and fail.
      EXPECT_FALSE(receiver->Open(aad, bad));
      auto pt = receiver->Open(aad, *ct);
      ASSERT_TRUE(pt) << pt.error().Message();
      EXPECT_EQ(*pt, Text(kPlaintext));
    }
    // Both sides must export the same bytes. Three messages have passed by now, which also shows
    // that exports do not depend on the counter. Pointers are used because a Context cannot be
    // copied.
    for (const auto* ctx : {&sender->context, &*receiver}) {
      EXPECT_EQ(Hex(*ctx->Export({}, 32)), v.export_empty);
      EXPECT_EQ(Hex(*ctx->Export(Text("TestContext"), 32)), v.export_test);
    }
  }
}

TEST(Hpke, RandomKeysAndBadInput) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp);
  Suite suite{.aead = kAeadChaCha20Poly1305};
  auto s = SetupBaseS(suite, kp->public_key, Text("info"));
  ASSERT_TRUE(s);
  // An empty plaintext leaves only the tag, hence the 16 bytes expected below.
  auto ct = s->context.Seal({}, {});
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), 16u);
  // Different info does not make the setup fail; the mismatch appears only when a message is
  // opened.
  auto wrong_info = SetupBaseR(suite, s->enc, kp->private_key, Text("other"));
  ASSERT_TRUE(wrong_info);
  EXPECT_FALSE(wrong_info->Open({}, *ct));
  auto r = SetupBaseR(suite, s->enc, kp->private_key, Text("info"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Open({}, *ct));
  // One byte short of a tag, so it is refused before any decryption.
  EXPECT_FALSE(r->Open({}, Bytes(15)));

  // The KDF and AEAD ids are tried one at a time, with the other fields left at supported
  // defaults.
  EXPECT_FALSE(SetupBaseS(Suite{.kdf = 2}, kp->public_key, {}));
  EXPECT_FALSE(SetupBaseS(Suite{.aead = 0xffff}, kp->public_key, {}));
  EXPECT_FALSE(SetupBaseS(suite, Bytes(31), {}));
  // A small-order point gives the all-zero shared value, which is refused.
  EXPECT_FALSE(SetupBaseS(suite, Bytes(32, 0), {}));
  // The zero key has the right length and passes the size check, so the refusal comes from the key
  // agreement.
  EXPECT_FALSE(SetupBaseR(suite, Bytes(32, 0), kp->private_key, {}));
  EXPECT_FALSE(DeriveKeyPair(Bytes(31)));
}

}  // namespace
}  // namespace kit::crypto::hpke
