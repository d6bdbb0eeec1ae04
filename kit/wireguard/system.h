// The system interface of a tunnel: a TUN device carrying the tunnel's addresses and MTU, with
// routes through it for the peers' allowed prefixes. The kernel's packets are plain IP packets
// (no packet-information header). The routes go with the device when it is closed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "kit/net/addr.h"
#include "kit/os/tun.h"

namespace kit::wireguard {

// The first "<prefix>N" (N from 0) that names no interface yet.
std::string FreeInterfaceName(const std::string& prefix);

// Opens the device and adds a route through it for each prefix; a whole family (/0) is routed
// as its two halves, so the default route stays for the tunnel's own datagrams.
Result<std::unique_ptr<os::TunDevice>> OpenSystemInterface(
    const std::string& name, const std::vector<net::Prefix>& addresses, uint32_t mtu,
    const std::vector<net::Prefix>& routes);

}  // namespace kit::wireguard
