/*
 * Writes text with control characters, unprintable runes and invalid UTF-8 turned into backslash
 * escapes. Quote and EscapeControls share AppendEscaped; its quotes flag adds escapes for the
 * quotation mark and the backslash, which text placed between quotation marks needs.
 */
#include "kit/text/quote.h"

#include "kit/text/text.h"
#include "kit/text/utf8.h"

namespace kit::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Most significant digit first, keeping leading zeros: 0x1b in 4 digits is 001b.
void AppendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// Appends `s` with the escapes of Quote; `quotes`: `"` and `\` are escaped too.
void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid) {
      // Only the one bad byte is consumed, so decoding resumes at the next byte and valid text
      // after it is kept.
      out += "\\x";
      AppendHexDigits(out, static_cast<uint8_t>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    // Tested before IsPrint, whose branch would copy them unescaped.
    if (quotes && (r == '"' || r == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, d.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHexDigits(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHexDigits(out, r, 4);
          } else {
            out += "\\U";
            AppendHexDigits(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.size);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped(out, s, true);
  out.push_back('"');
}

std::string EscapeControls(std::string_view s) {
  bool plain = true;
  for (char c : s) plain = plain && c >= ' ' && c != 0x7F;  // non-ASCII bytes need a look
  // Printable ASCII is returned unchanged, backslashes included. A newline and the two characters
  // \n therefore come out alike, so the result cannot be reliably turned back.
  if (plain) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  AppendEscaped(out, s, false);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace kit::text
