/*
 * Computes the device proof as a single HMAC over four spans, so the label, exported key,
 * challenge and identifier need no joined copy here. Their order is part of the result.
 */
#include "qrvn/quic/proof.h"

#include "qrvn/crypto.h"

namespace qrvn::quic {

// Fails the build if the label loses its terminating zero byte, which would change every proof.
static_assert(kProofLabel.size() == 26);
static_assert(kExporterLabel.size() == 28);

std::array<uint8_t, 32> DeviceProof(std::span<const uint8_t> secret,
                                    std::span<const uint8_t, kExportedLength> exported,
                                    std::span<const uint8_t, kChallengeLength> challenge,
                                    std::span<const uint8_t, 16> device_id) {
  const std::span<const uint8_t> parts[] = {
      {reinterpret_cast<const uint8_t*>(kProofLabel.data()), kProofLabel.size()},
      exported,
      challenge,
      device_id,
  };
  return qrvn::HmacSha256(secret, parts);
}

}  // namespace qrvn::quic
