// Shadowsocks client streams and datagrams for every method: "none", the AEAD methods, the 2022
// edition (with identity headers for relays) and the legacy stream ciphers. The outbound gives a
// method name and a password; the method makes the client connections.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kit/net/conn.h"

namespace pelorix::common::shadowsocks {

using kit::net::ConnPtr;
using kit::net::PacketConnPtr;
using kit::net::Socksaddr;

class Method {
 public:
  virtual ~Method() = default;
  // A stream to `destination` over the server stream `inner`: the request header leaves with the
  // first write (an empty write sends it alone).
  virtual ConnPtr DialEarlyConn(ConnPtr inner, Socksaddr destination) const = 0;
  // Datagrams over `inner`, a connected datagram socket to the server: each datagram carries
  // its own address.
  virtual PacketConnPtr DialPacketConn(ConnPtr inner) const = 0;
};
using MethodPtr = std::shared_ptr<const Method>;

// "unknown method: <name>", "missing password", and for the 2022 methods "decode key: ...",
// "bad key length, required N, got M" and "Shadowsocks 2022 EIH support only available in AES
// ciphers".
kit::Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password);

// The longest datagram a packet connection reads or writes.
inline constexpr size_t kMaxPacketSize = 65535;
// A 2022 timestamp further than this from the local clock is refused.
inline constexpr int64_t kMaxTimeDifference = 30;

}  // namespace pelorix::common::shadowsocks
