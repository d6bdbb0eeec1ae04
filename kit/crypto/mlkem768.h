// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kit::crypto {

inline constexpr size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr size_t kMlKem768DecapsulationKeySize = 2400;
inline constexpr size_t kMlKem768CiphertextSize = 1088;
inline constexpr size_t kMlKemSharedSecretSize = 32;

struct MlKem768KeyPair {
  std::vector<uint8_t> encapsulation_key;  // 1184 bytes
  std::vector<uint8_t> decapsulation_key;  // 2400 bytes; wipe after use
};

// Deterministic key generation from the 32-byte seeds d and z (ML-KEM.KeyGen_internal).
MlKem768KeyPair MlKem768KeyGen(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z);
// With fresh random seeds.
MlKem768KeyPair MlKem768KeyGen();

struct MlKem768Encapsulated {
  std::vector<uint8_t> ciphertext;                     // 1088 bytes
  std::array<uint8_t, kMlKemSharedSecretSize> shared;  // wipe after use
};
// Deterministic encapsulation with the 32-byte message m (ML-KEM.Encaps_internal). False when
// the key is malformed (wrong size or coefficients out of range).
bool MlKem768Encaps(std::span<const uint8_t> encapsulation_key, std::span<const uint8_t, 32> m,
                    MlKem768Encapsulated& out);

// The shared secret; false when the sizes are wrong. A tampered ciphertext yields the
// implicit-rejection secret, as the standard says.
bool MlKem768Decaps(std::span<const uint8_t> decapsulation_key, std::span<const uint8_t> ciphertext,
                    std::array<uint8_t, kMlKemSharedSecretSize>& shared);

}  // namespace kit::crypto
