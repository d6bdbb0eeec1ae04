/*
 * Decodes and encodes UTF-8 one code point at a time. DecodeRune holds the rules for well-formed
 * input, and the counting, clipping, validating and sanitizing loops build on it by advancing by
 * the size it reports. That size is at least 1 for non-empty input, which guarantees that the
 * loops end. AppendRune is the reverse direction and replaces values that have no encoding.
 */
#include "kit/text/utf8.h"

#include <cstdint>

namespace kit::text {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0, false};
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune bad{kReplacementChar, 1, false};
  size_t n;
  char32_t r;
  // Limiting the second byte is enough to reject overlong forms, surrogates and values past the
  // maximum, since the first two bytes already decide these cases.
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Reached by continuation bytes, by 0xC0 and 0xC1, which could only start overlong forms, and
    // by 0xF5 and above.
    return bad;
  }
  // A truncated sequence consumes one byte, so the bytes after it are decoded afresh.
  if (s.size() < n) return bad;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    const uint8_t l = i == 1 ? lo : 0x80;
    const uint8_t h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return bad;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n, true};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

size_t RunePrefixLength(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += DecodeRune(s.substr(pos)).size;
  return pos;
}

std::string ClipRunes(std::string_view s, size_t n) {
  const size_t len = RunePrefixLength(s, n);
  // Nothing was cut, so the text is returned as it is, invalid bytes included.
  if (len == s.size()) return std::string(s);
  return Sanitize(s.substr(0, len));
}

std::string Sanitize(std::string_view s) {
  std::string out;
  // Just a starting size: each invalid byte becomes three.
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.valid) {
      out.append(s.substr(0, d.size));
    } else {
      AppendRune(out, kReplacementChar);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace kit::text
