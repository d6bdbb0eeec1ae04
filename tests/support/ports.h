// Free loopback ports for test servers.
#pragma once

#include <cstdint>

#include "kit/base/error.h"

namespace qv::testing {

// A TCP (UDP) port on 127.0.0.1 that nothing is bound to right now, chosen below the kernel's
// ephemeral range (so no outgoing connection takes it) and reserved for this process, so
// that tests running side by side never get the same one. The port above it is free and
// reserved too, for TCP and UDP (the program's sidecar takes the port above its mixed port).
// A peer stopped and started again on it finds it still free.
kit::Result<uint16_t> FreeTcpPort();
kit::Result<uint16_t> FreeUdpPort();

// Reserves `port` and the one above it for this process, as FreeTcpPort does, when both are
// free for TCP and UDP right now and no other test holds either: for a port the test does not
// choose (the program's self-check takes one from its process number). Released by
// ReleasePortPair or when the process ends.
bool ReservePortPair(uint16_t port);
void ReleasePortPair(uint16_t port);

// True when something accepts TCP connections on 127.0.0.1:port.
bool TcpPortAccepts(uint16_t port);

}  // namespace qv::testing
