// Base64 with the standard and URL alphabets, padded and unpadded.
//
// Decoding ignores carriage returns and line feeds anywhere in the input and does not check
// the unused low bits of the last character. A padded encoding needs the "=" padding that
// completes the last group; an unpadded one refuses "=". Errors read
// "illegal base64 data at input byte N" (N counted in the input as given).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace kit::text::base64 {

class Encoding {
 public:
  constexpr Encoding(const char* alphabet, bool padded) : alphabet_(alphabet), padded_(padded) {}

  std::string Encode(std::string_view data) const;
  std::string Encode(std::span<const std::byte> data) const;
  Result<std::string> Decode(std::string_view text) const;

  size_t EncodedLen(size_t n) const;
  bool Padded() const { return padded_; }

 private:
  const char* alphabet_;
  bool padded_;
};

extern const Encoding Std;     // A-Z a-z 0-9 + /, padded
extern const Encoding Url;     // A-Z a-z 0-9 - _, padded
extern const Encoding RawStd;  // standard alphabet, no padding
extern const Encoding RawUrl;  // URL alphabet, no padding

}  // namespace kit::text::base64
