// UTF-8 decoding, counting and clipping by code points. Every byte that does not start a
// well-formed sequence (stray continuation bytes, truncated or overlong sequences, surrogates,
// values above U+10FFFF) counts as one code point U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kit::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;  // U+FFFD for an invalid byte
  size_t size;    // bytes consumed: 1..4; 1 for an invalid byte; 0 only for empty input
  bool valid;     // false when the byte was invalid (then rune is U+FFFD and size 1)
};

// Decodes the code point at the start of `s`.
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 form of `r`; surrogates and values above U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);

bool IsValidUtf8(std::string_view s);
// Number of code points, each invalid byte counting as one.
size_t CountRunes(std::string_view s);
// Byte length of the first `n` code points of `s` (all of `s` when it has fewer).
size_t RunePrefixLength(std::string_view s, size_t n);
// The first `n` code points of `s`; invalid bytes within them become U+FFFD. `s` is returned
// unchanged when it has at most `n` code points.
std::string ClipRunes(std::string_view s, size_t n);
// `s` with every invalid byte replaced by U+FFFD (one replacement per byte).
std::string Sanitize(std::string_view s);

// Calls fn(rune, valid) for each code point; an invalid byte gives (U+FFFD, false).
template <class Fn>
void ForEachRune(std::string_view s, Fn&& fn) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    fn(d.rune, d.valid);
    s.remove_prefix(d.size);
  }
}

}  // namespace kit::text
