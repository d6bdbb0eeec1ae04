// Large test files with known content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qv::testing {

// Writes `size` pseudo-random bytes (always the same ones) to `path` and returns their SHA-256
// in lower-case hex.
std::string WriteGenerated(const std::string& path, size_t size);

// The SHA-256 of a file's content in lower-case hex.
std::string FileSha256(const std::string& path);

// Lower-case hex of `len` bytes.
std::string Hex(const unsigned char* bytes, unsigned len);

// Unpadded URL-safe base64 (how REALITY keys are written).
std::string Base64Url(std::span<const uint8_t> bytes);

}  // namespace qv::testing
