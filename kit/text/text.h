// White space, letter case, printable classification and padding by code points.
//
// White space is ASCII tab, line feed, vertical tab, form feed, carriage return and space, plus
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (not U+200B,
// not U+FEFF). Case mapping is the Unicode simple mapping; case-insensitive comparison uses
// simple case folding, so the Kelvin sign U+212A equals "k" and the long s U+017F equals "s".
// The *Ascii variants touch only A-Z and a-z (used for option keys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kit::text {

bool IsSpace(char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// The simple case folding of `r` (CaseFolding.txt, statuses C and S).
char32_t FoldRune(char32_t r);

// Unicode simple lower/upper case of every code point; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal under simple case folding; invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

// printf-style padding with the width counted in code points: PadRight is "%-Ns", PadLeft
// "%Ns". Text at least `width` code points long is returned unchanged.
std::string PadRight(std::string_view s, size_t width);
std::string PadLeft(std::string_view s, size_t width);
// "%0Nd": the decimal number padded with zeros to `width` characters, the sign included
// ("-005" for -5 and width 4).
std::string ZeroPad(int64_t value, size_t width);

// `$NAME` and `${NAME}` replaced by the environment's values (unset ones by nothing); a `$`
// not followed by a name, and a `${` without its `}`, stay as they are.
std::string ExpandEnv(std::string_view text);

}  // namespace kit::text
