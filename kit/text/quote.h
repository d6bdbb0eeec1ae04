// Quoting of texts in double quotes ("%q").
#pragma once

#include <string>
#include <string_view>

namespace kit::text {

// `s` in double quotes: `"` and `\` escaped with a backslash, printable code points kept as
// they are, \a \b \f \n \r \t \v for those controls, \xNN for invalid bytes and for the other
// ASCII controls (below U+0020 and U+007F), \uNNNN or \UNNNNNNNN for every other
// non-printable code point.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// `s` with the escapes of Quote for line breaks, other controls, invalid bytes and
// non-printable code points, but without quotes and with `"` and `\` kept: text from outside
// written into a log cannot start a line of its own or hide behind control sequences.
std::string EscapeControls(std::string_view s);

}  // namespace kit::text
