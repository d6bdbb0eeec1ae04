/*
 * Converts bytes to lower-case hex and back. Both Encode overloads end in the span version; Decode
 * takes two characters at a time through Value and stops at the first bad one, returning no
 * partial output.
 */
#include "kit/text/hex.h"

#include <cstdint>

namespace kit::text::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// -1 marks a non-digit, so callers must test the sign before combining digits.
int Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(char c) {
  const auto b = static_cast<uint8_t>(c);
  if (b >= 0x20 && b < 0x7F) return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", b, c);
  return Errorf("encoding/hex: invalid byte: U+{:04X}", b);
}

}  // namespace

std::string Encode(std::span<const std::byte> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::byte b : data) {
    out.push_back(kDigits[static_cast<uint8_t>(b) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(b) & 0xF]);
  }
  return out;
}

std::string Encode(std::string_view data) {
  return Encode(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data.data()), data.size()));
}

Result<std::string> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap on empty input.
  for (; i + 1 < text.size(); i += 2) {
    const int hi = Value(text[i]);
    if (hi < 0) return Fail(InvalidByte(text[i]));
    const int lo = Value(text[i + 1]);
    if (lo < 0) return Fail(InvalidByte(text[i + 1]));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < text.size()) {
    // A lone last character is checked first, so "g" reports the byte and "a" the odd length.
    if (Value(text[i]) < 0) return Fail(InvalidByte(text[i]));
    return Fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace kit::text::hex
