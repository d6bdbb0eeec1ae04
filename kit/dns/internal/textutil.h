// Text helpers of the presentation form: addresses, base64, hex and character strings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

namespace kit::dns::internal {

std::string FormatIPv4(std::span<const uint8_t, 4> addr);
std::string FormatIPv6(std::span<const uint8_t, 16> addr);
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text);
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text);

std::string Base64Encode(std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

std::string HexEncode(std::span<const uint8_t> data);  // upper case
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

// Bytes of a character string with '"' and '\' escaped and other unprintable bytes as \DDD.
// `extra` names further bytes to escape with a backslash.
std::string EscapeString(std::string_view bytes, std::string_view extra = {});
// Undoes "\X" and "\DDD" escapes.
Result<std::string> UnescapeString(std::string_view text);

}  // namespace kit::dns::internal
