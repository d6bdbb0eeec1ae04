// Helpers shared by the sidecar tests.
#pragma once

#include <string_view>

#include "kit/json/json.h"

namespace sidecar {

// The JSON document in `text`, which the test knows to be valid.
inline kit::json::Json J(std::string_view text) { return *kit::json::Read(text); }

}  // namespace sidecar
