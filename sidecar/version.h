// The engine's version numbers.
#pragma once

#include <string>

namespace sidecar {

// Holds the three version parts as compile-time integers and joins them with dots into one string,
// here "1.0.0".
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 0;
inline constexpr int kVersionPatch = 0;

// "major.minor.patch".
inline std::string VersionNumbers() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionPatch);
}

}  // namespace sidecar
