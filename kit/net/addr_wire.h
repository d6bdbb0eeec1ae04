// Socket addresses on the wire, as proxy protocols write them: a family byte, the address (4
// bytes, a name with a length byte, or 16 bytes) and the port big-endian, before or after the
// address. The protocols differ only in the family bytes and the port's place.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kit/base/error.h"
#include "kit/net/addr.h"
#include "kit/net/io.h"

namespace kit::net {

struct AddressFormat {
  uint8_t ipv4;
  uint8_t fqdn;
  uint8_t ipv6;
  bool port_first;
};
// SOCKS5 and Trojan: type (1, 3, 4), address, port.
inline constexpr AddressFormat kSocksAddress{0x01, 0x03, 0x04, false};
// VMess, VLESS and their multiplex frames: port, type (1, 2, 3), address.
inline constexpr AddressFormat kVMessAddress{0x01, 0x02, 0x03, true};

// Appends `address`. An IPv4 address (also IPv4-mapped) takes the IPv4 form. Fails with
// "fqdn too long" or "unsupported address", and nothing is appended then.
Status AppendAddress(std::string& out, const Socksaddr& address, const AddressFormat& format);

// Parses an address from the front of `data`: the bytes it took, 0 when more are needed.
// A name that is an IP literal becomes that address; an IPv4-mapped address becomes IPv4.
// "unknown address family: <n>" for another family byte.
Result<size_t> ParseAddress(std::span<const std::byte> data, const AddressFormat& format,
                            Socksaddr& out);

// Reads an address from a stream, with the same rules. Failures are wrapped as "read ipv4
// address", "read fqdn", "read ipv6 address" and "read port".
Task<Result<Socksaddr>> ReadAddress(BufferedReader& reader, const AddressFormat& format);

}  // namespace kit::net
