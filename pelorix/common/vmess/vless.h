// The VLESS and VMess client codecs, shared by their outbounds. Addresses in both request
// headers take the port-first form (kit::net::kVMessAddress).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kit/net/conn.h"
#include "pelorix/common/vmess/crypto.h"

namespace pelorix::common::vmess {

using kit::net::ConnPtr;
using kit::net::PacketConnPtr;
using kit::net::Socksaddr;

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

// The VLESS response: version byte, addons length, addons. The header length, or 0 when more
// bytes are needed.
kit::Result<size_t> ParseVLESSResponse(std::span<const std::byte> data);

// The request header of a VLESS stream: version 0, user id, addons (the flow, when one is
// given), command, destination (none for the multiplex command).
kit::Result<std::string> EncodeVLESSRequest(const Bytes16& user, uint8_t command,
                                            const Socksaddr& destination,
                                            std::string_view flow = {});
// Reads and checks the response header (version, addons).
kit::async::Task<kit::Status> ReadVLESSResponse(kit::net::Conn& conn);

// A VLESS stream to `destination`: the request leaves with the first write, the response
// header is read before the first bytes are handed out. With the multiplex command the request
// names no destination.
ConnPtr NewVLESSConn(ConnPtr inner, const Bytes16& user, Socksaddr destination,
                     uint8_t command = kCommandTCP);
// Datagrams to and from one destination over a VLESS stream, each with a 2-byte length.
PacketConnPtr NewVLESSPacketConn(ConnPtr inner, const Bytes16& user, Socksaddr destination);

}  // namespace pelorix::common::vmess
