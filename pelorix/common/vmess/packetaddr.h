// The packet-address encoding: datagrams of many destinations over one UDP flow to the reserved
// name, each prefixed by its address (1: IPv4, 2: IPv6) and port.
#pragma once

#include <string_view>

#include "kit/net/conn.h"

namespace pelorix::common::vmess {

inline constexpr std::string_view kPacketAddrName = "sp.packet-addr.v2fly.arpa";

// Wraps a flow to the reserved name.
kit::net::PacketConnPtr NewPacketAddrConn(kit::net::PacketConnPtr inner);

}  // namespace pelorix::common::vmess
