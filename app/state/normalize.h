// Clamping of the user's settings to values the rest of the program accepts.
#pragma once

#include <string>
#include <vector>

#include "app/state/settings.h"

namespace app {

// The clamped copy of `s`; never fails.
Settings normalizeSettings(Settings s);

// Each entry trimmed; empty entries dropped; an entry whose lower-case form was seen before
// dropped (the first spelling is kept); order kept.
std::vector<std::string> cleanList(const std::vector<std::string>& list);

}  // namespace app
