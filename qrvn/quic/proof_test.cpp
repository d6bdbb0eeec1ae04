// The device proof against a vector computed independently (Python's hmac module).
#include "qrvn/quic/proof.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace qrvn::quic {
namespace {

TEST(DeviceProof, Golden) {
  // The string's size leaves out its terminator, so the HMAC key is exactly these 23 bytes.
  const std::string secret = "device-secret-for-tests";
  std::array<uint8_t, 32> exported, challenge;
  // The exported bytes run from 0 to 31 and the challenge from 100 to 131; as they differ,
  // swapping the two arguments would change the proof.
  std::iota(exported.begin(), exported.end(), 0);
  std::iota(challenge.begin(), challenge.end(), 100);
  const std::array<uint8_t, 16> device = {0x12, 0x34, 5,  6,  7,  8,  9,  10,
                                          11,   12,   13, 14, 15, 16, 17, 18};
  const auto proof =
      DeviceProof(std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()),
                  exported, challenge, device);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : proof) {
    // High nibble first: the byte 0x02 gives "02".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  EXPECT_EQ(hex, "02c0ca0cb3e2db129879355b49adcd7ce4888040100ab8e460c55f6dc4182e57");
  // The label's explicit length is what keeps this zero byte.
  EXPECT_EQ(kProofLabel.back(), '\0');
}

}  // namespace
}  // namespace qrvn::quic
