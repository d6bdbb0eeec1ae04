// Small GET helpers of the self-check and the connection test: through the program's own local
// HTTP proxy port, or straight out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "kit/base/error.h"

namespace app {

// GET `url` through the HTTP proxy at 127.0.0.1:`port` (a CONNECT tunnel per connection) within
// 15 s; at most 4096 bytes of the body. A status of 400 or above is the error "HTTP <status>".
kit::Result<std::string> fetchViaProxy(const std::string& url, int port);

// GET `url` straight out (through the system's routes) within `limit`; at most `maxBytes` of
// the body; the status is not examined.
kit::Result<std::string> fetchDirect(const std::string& url, std::chrono::milliseconds limit,
                                     size_t maxBytes);

}  // namespace app
