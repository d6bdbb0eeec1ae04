/*
 * Builds a quoted copy of a text in one pass: ASCII bytes go through a switch of escapes, and
 * higher bytes are copied only as whole valid UTF-8 sequences, measured by Utf8Len.
 */
#include "kit/url/quote.h"

#include <fmt/format.h>

namespace kit::url {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8Len(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  // Reads the first byte unchecked, so `s` must not be empty.
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    // A smaller second byte would make an overlong form; the 0xed case below refuses the
    // surrogates U+D800 to U+DFFF.
    if (c == 0xe0 && b(1) < 0xa0) return 0;
    if (c == 0xed && b(1) >= 0xa0) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;
    if (c == 0xf4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(s.substr(i));
      if (n == 0) {
        // Only one byte is consumed, so a valid character right after a broken lead byte is kept:
        // bytes e2 28 give the escape for e2, then "(".
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace kit::url
