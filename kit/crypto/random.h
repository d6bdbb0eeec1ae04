// Where an engine's random bytes come from. Engines that draw random bytes (connection ids,
// hello randoms, ephemeral keys) take one of these from their owner, so that a test can run
// them from a seeded source and get the same bytes each run; the system's generator otherwise.
#pragma once

#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>

namespace kit::crypto {

// Fills `out` with random bytes.
using RandomSource = std::function<void(std::span<uint8_t> out)>;

// OpenSSL's generator; a program that cannot get random bytes stops rather than go on without.
inline void SystemRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

}  // namespace kit::crypto
