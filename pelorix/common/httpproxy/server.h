// The HTTP proxy service shared by the "http" and "mixed" inbounds: CONNECT, upgrades and
// plain request forwarding, with Basic proxy authentication.
#pragma once

#include "pelorix/common/proxyservice/service.h"

namespace pelorix::common::httpproxy {

// Serves requests from `params.conn` until the connection ends or is handed on. No error:
// handed on (CONNECT: `params.handed_on`), relayed to its end (upgrade), or ended normally
// after a request without keep-alive.
adapter::Task<kit::Status> ServeHTTP(proxyservice::ServiceParams& params);

}  // namespace pelorix::common::httpproxy
