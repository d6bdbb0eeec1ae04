// XUDP: datagrams of many destinations over one VLESS or VMess stream opened with the multiplex
// command, as Mux.Cool frames: the first frame opens a UDP session (with a global id) and
// carries the first datagram; every later frame keeps it and names its own address. Frames are
// [metadata length][session 0][status][option][network 2][port][address type][address]
// ([global id]) [data length][data].
#pragma once

#include <string>

#include "kit/net/conn.h"

namespace pelorix::common::vmess {

inline constexpr std::string_view kMuxName = "v1.mux.cool";

// `stream`: the multiplex-command stream (its request leaves with the first frame).
kit::net::PacketConnPtr NewXUDPConn(kit::net::ConnPtr stream);

// One frame carrying a datagram (for tests): New with `global_id` when `first`, else Keep.
kit::Result<std::string> EncodeXUDPFrame(bool first, const kit::net::Socksaddr& to,
                                         std::span<const std::byte> payload,
                                         std::span<const uint8_t, 8> global_id);

}  // namespace pelorix::common::vmess
