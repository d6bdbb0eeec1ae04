// Hexadecimal encoding (lower case) and decoding (either case).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace kit::text::hex {

std::string Encode(std::string_view data);
std::string Encode(std::span<const std::byte> data);
// Fails with "encoding/hex: invalid byte: U+0067 'g'" on a non-hex character and with
// "encoding/hex: odd length hex string" on odd length.
Result<std::string> Decode(std::string_view text);

}  // namespace kit::text::hex
