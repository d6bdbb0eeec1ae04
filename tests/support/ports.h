// Free loopback ports for test servers.
#pragma once

#include <cstdint>

#include "kit/base/error.h"

namespace qv::testing {

// A TCP (UDP) port on 127.0.0.1 that nothing listens on right now: the kernel picks it for a
// socket that is closed again at once.
kit::Result<uint16_t> FreeTcpPort();
kit::Result<uint16_t> FreeUdpPort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool TcpPortAccepts(uint16_t port);

}  // namespace qv::testing
