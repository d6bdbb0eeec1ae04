// Text-level helpers of the importers: the lenient base64 layer, the format sniffers the
// dispatcher and the subscription fetcher share, and the decoder of labels that panels send
// base64-encoded.
#pragma once

#include <string>
#include <string_view>

#include "kit/base/error.h"

namespace app {

// Trimmed, then without tabs, line feeds, carriage returns and spaces.
std::string compactB64(std::string_view text);

// The compact text is at least 16 characters of the base64 alphabets ("+/=-_" included).
bool looksLikeBase64(std::string_view text);

// Decodes the compact text with the standard and URL-safe alphabets, padded and unpadded (a
// copy padded to a multiple of 4 tried first with each); the first decoding that gives at least
// one byte wins. Error "not base64".
kit::Result<std::string> decodeMaybeBase64(std::string_view text);

// The first 300 bytes of the trimmed, lower-cased text begin with "<!doctype" or "<html", or
// contain "<head" or "<body".
bool looksLikeHTML(std::string_view text);

// A label as it should be shown: trimmed; a "base64:" prefix or a bare base64 text is decoded
// when the result is readable text (valid UTF-8 without U+FFFD and without control characters
// other than tab, line feed and carriage return); otherwise the trimmed text as it was.
std::string decodeLabel(std::string_view text);

}  // namespace app
