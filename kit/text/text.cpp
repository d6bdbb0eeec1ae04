/*
 * Classifies, trims, maps, compares and pads UTF-8 text. Most functions walk the input through
 * DecodeRune or ForEachRune, so malformed bytes are seen as U+FFFD and advance by one byte. Letter
 * case and printability take a short path for ASCII and otherwise do a binary search in static
 * tables, which must stay sorted by their lower bounds. The Ascii variants skip decoding and work
 * on bytes, which leaves multi-byte sequences intact.
 */
#include "kit/text/text.h"

#include <algorithm>
#include <cstdlib>

#include "kit/text/unicode_tables.h"
#include "kit/text/utf8.h"

namespace kit::text {
namespace {

using internal::CaseRun;

// Finds the first run that starts above r, so the run before it is the one candidate that can hold
// r. The stride lets one run cover alternating letters: with lo 0x100 and stride 2, 0x102 is
// mapped and 0x103 comes back unchanged.
char32_t MapRune(const CaseRun* table, size_t size, char32_t r) {
  const CaseRun* end = table + size;
  const CaseRun* it =
      std::upper_bound(table, end, r, [](char32_t v, const CaseRun& run) { return v < run.lo; });
  if (it == table) return r;
  --it;
  if (r > it->hi || (r - it->lo) % it->stride != 0) return r;
  // Added in signed 64 bits because char32_t is unsigned and a delta may be negative.
  return static_cast<char32_t>(static_cast<int64_t>(r) + it->delta);
}

// The reserved size is a first guess: an invalid byte grows to the three bytes of U+FFFD, and a
// mapped letter can change its encoded length.
template <class Fn>
std::string MapString(std::string_view s, Fn&& fn) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(s, [&](char32_t r, bool) { AppendRune(out, fn(r)); });
  return out;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Same search as MapRune, over ranges without a stride: a code point in a gap between two ranges
// fails the final check against hi.
bool IsPrint(char32_t r) {
  using internal::kPrint;
  using internal::kPrintSize;
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* end = kPrint + kPrintSize;
  const auto* it = std::upper_bound(
      kPrint, end, r, [](char32_t v, const internal::RuneRange& rr) { return v < rr.lo; });
  if (it == kPrint) return false;
  --it;
  return r <= it->hi;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // An invalid byte ends the trimming, so malformed data at the edge is kept.
    if (!d.valid || !IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    // Find the start of the last code point: at most 3 continuation bytes back.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune d = DecodeRune(s.substr(start));
    // The decoded code point must reach exactly to the end. For a space followed by a stray 0x80,
    // the scan steps back to the space, which decodes to 1 byte of 2; without the size check the
    // stray byte would be cut off as if it were white space.
    if (!d.valid || start + d.size != s.size() || !IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return static_cast<char32_t>(AsciiLower(static_cast<char>(r)));
  return MapRune(internal::kLower, internal::kLowerSize, r);
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return static_cast<char32_t>(AsciiUpper(static_cast<char>(r)));
  return MapRune(internal::kUpper, internal::kUpperSize, r);
}

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return static_cast<char32_t>(AsciiLower(static_cast<char>(r)));
  return MapRune(internal::kFold, internal::kFoldSize, r);
}

std::string ToLower(std::string_view s) { return MapString(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapString(s, ToUpperRune); }

// There is no early length check, since equal texts may differ in bytes: the Kelvin sign takes
// three and "k" one. Each side therefore advances by its own size, and both must run out together.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune da = DecodeRune(a);
    DecodedRune db = DecodeRune(b);
    if (da.rune != db.rune && FoldRune(da.rune) != FoldRune(db.rune)) return false;
    a.remove_prefix(da.size);
    b.remove_prefix(db.size);
  }
  return a.empty() && b.empty();
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Lowering ASCII keeps the byte count, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = CountRunes(s);
  // The comparison also guards the unsigned subtraction, which would wrap to a huge count for text
  // longer than the width.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  const size_t n = CountRunes(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out.append(s);
  return out;
}

std::string ZeroPad(int64_t value, size_t width) {
  const bool neg = value < 0;
  // Magnitude without overflowing on INT64_MIN.
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(mag);
  // The sign takes part of the width and goes before the zeros: -5 with width 4 uses 2 characters,
  // so two zeros give "-005".
  const size_t used = digits.size() + (neg ? 1 : 0);
  std::string out = neg ? "-" : "";
  if (used < width) out.append(width - used, '0');
  out += digits;
  return out;
}

// Single pass from left to right. Values go straight to the output and are not scanned again, so a
// dollar sign inside a value stays literal.
std::string ExpandEnv(std::string_view path) {
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
  };
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '$' || i + 1 >= path.size()) {
      out.push_back(path[i++]);
      continue;
    }
    std::string name;
    size_t end = i + 1;
    if (path[end] == '{') {
      size_t close = path.find('}', end);
      if (close == std::string_view::npos) {
        // Copies just the dollar sign and goes on at the brace, so later variables in the text are
        // still expanded.
        out.push_back(path[i++]);
        continue;
      }
      name = std::string(path.substr(end + 1, close - end - 1));
      end = close + 1;
    } else {
      while (end < path.size() && name_char(path[end])) ++end;
      name = std::string(path.substr(i + 1, end - i - 1));
      if (name.empty()) {
        out.push_back(path[i++]);
        continue;
      }
    }
    // getenv returns null for an unset variable, which then adds nothing. It needs a terminated
    // string, hence the copy of the name.
    if (const char* value = std::getenv(name.c_str())) out += value;
    i = end;
  }
  return out;
}

}  // namespace kit::text
