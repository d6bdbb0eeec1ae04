// Helpers shared by kit/crypto's own tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kit::crypto {

// Lower-case hexadecimal text of `b`.
inline std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

}  // namespace kit::crypto
