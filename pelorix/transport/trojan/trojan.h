// The client side of the Trojan protocol: the key made from a password, the request header in
// front of a stream's first payload, and UDP datagrams framed over one stream. The server sends
// no response header: after the request every byte is payload.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kit/net/conn.h"
#include "kit/net/io.h"

namespace pelorix::transport::trojan {

using kit::net::ConnPtr;
using kit::net::Socksaddr;

inline constexpr size_t kKeyLength = 56;
inline constexpr uint8_t kCommandTCP = 0x01;
inline constexpr uint8_t kCommandUDP = 0x03;
// Room for the longest TCP request header, and for the UDP request with the first frame header.
inline constexpr size_t kTCPHeadroom = 320;
inline constexpr size_t kUDPFirstHeadroom = 583;
inline constexpr size_t kFrameHeadroom = 263;

// The lower-case hexadecimal SHA-224 digest of the password: 56 characters.
std::string Key(std::string_view password);

// The request header: key, CRLF, command, address (kit::net::kSocksAddress), CRLF.
kit::Result<std::string> EncodeRequest(std::string_view key, uint8_t command,
                                       const Socksaddr& destination);
// A frame header: address, payload length, CRLF.
kit::Result<std::string> EncodeFrameHeader(const Socksaddr& destination, size_t length);

// A stream to `destination`: the request leaves with the first write.
ConnPtr NewClientConn(ConnPtr inner, std::string key, Socksaddr destination);
// Datagrams over `inner`: the first write sends the UDP request in front of its frame.
kit::net::PacketConnPtr NewClientPacketConn(ConnPtr inner, std::string key);

}  // namespace pelorix::transport::trojan
