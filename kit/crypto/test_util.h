// Helpers shared by kit/crypto's own tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kit/text/hex.h"

namespace kit::crypto {

// Lower-case hexadecimal text of `b`.
inline std::string Hex(std::span<const uint8_t> b) {
  return kit::text::hex::Encode(std::as_bytes(b));
}

}  // namespace kit::crypto
