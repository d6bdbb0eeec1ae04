// One HTTP exchange outside the tunnel through the running desktop instance's "direct"
// outbound. Request and response travel as JSON texts:
//   request:  {"Method": "", "URL": "", "Headers": {"Name": ["v", ...]} | null,
//              "Body": base64 | null}   (keys matched without regard to case)
//   response: {"Status": 200, "Headers": {...}, "Body": base64}
#pragma once

#include <cstdint>
#include <string>

#include "kit/base/error.h"

namespace libcore {

// The largest response body accepted: 8 MiB.
inline constexpr uint64_t kDirectHTTPMaxBody = 8ull << 20;

// "VPN core is not running" without an instance, "direct outbound is unavailable" without an
// outbound tagged "direct", "response exceeds 8 MiB" for a longer body; a request text that does
// not decode gives the decoder's error. 3xx answers are returned as they are. The whole exchange
// has 15 s.
kit::Result<std::string> DesktopDirectHTTP(const std::string& request);

}  // namespace libcore
