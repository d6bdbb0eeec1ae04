// The packet-address encoding: datagrams of many destinations over one UDP flow to the reserved
// name, each prefixed by its address (1: IPv4, 2: IPv6) and port.
#pragma once

#include <functional>
#include <string_view>

#include "kit/net/conn.h"

namespace pelorix::common::vmess {

inline constexpr std::string_view kPacketAddrName = "sp.packet-addr.v2fly.arpa";

// Wraps a flow to the reserved name.
kit::net::PacketConnPtr NewPacketAddrConn(kit::net::PacketConnPtr inner);

// How UDP flows travel over a VLESS or VMess stream: the protocol's plain UDP connection to one
// destination, the packet-address encoding, or XUDP frames.
enum class PacketEncoding { kNone, kPacketAddr, kXUDP };

// The flow to `destination` in `encoding`, from the protocol's plain UDP connection to a given
// destination (`udp`) and its stream with the multiplex command (`mux`). The packet-address
// encoding fails for a domain destination: "packetaddr: domain destination is not supported".
kit::Result<kit::net::PacketConnPtr> NewEncodedPacketConn(
    PacketEncoding encoding, const kit::net::Socksaddr& destination,
    const std::function<kit::net::PacketConnPtr(const kit::net::Socksaddr&)>& udp,
    const std::function<kit::net::ConnPtr()>& mux);

}  // namespace pelorix::common::vmess
