// The short protocol label and the flag shown beside a server's name, and the clipping of
// texts shown to the user.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/state.h"

namespace app {

// The protocol label of a profile, such as "vless | ws | tls".
std::string profileLabel(const Profile& p);

// Each part trimmed and lower-cased, empty parts dropped, the rest joined with " | ".
std::string joinLabel(const std::vector<std::string>& parts);

// A regional-indicator code point (U+1F1E6 to U+1F1FF).
bool isRegional(char32_t c);

// Splits a leading flag (two regional indicators) off a trimmed name: (flag, rest). The flag
// is empty when the name does not start with one.
std::pair<std::string, std::string> splitFlag(std::string_view name);

// The text when it has at most n characters (code points), else its first n followed by "…".
std::string clipStr(std::string_view text, size_t n);

}  // namespace app
