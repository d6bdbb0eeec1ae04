// Double-quoted text for error messages: `"` and `\` escaped, control bytes and invalid UTF-8
// written as escapes, printable text kept.
#pragma once

#include <string>
#include <string_view>

namespace kit::url {

std::string Quote(std::string_view s);

}  // namespace kit::url
