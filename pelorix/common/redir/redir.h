// The original destination of a connection that the packet filter redirected to a local
// listener. Linux asks the connection tracking (SO_ORIGINAL_DST); the macOS packet filter's NAT
// look-up record is written and read by pure functions kept beside it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kit/base/error.h"
#include "kit/net/addr.h"
#include "kit/net/conn.h"

namespace pelorix::common::redir {

// Needs a plain kernel socket under `conn`.
kit::Result<kit::net::Socksaddr> GetOriginalDestination(const kit::net::Conn& conn);
// The same for a socket descriptor.
kit::Result<kit::net::Socksaddr> OriginalDestination(int fd);

// Transparent proxying (TPROXY): lets the socket accept connections and datagrams for any
// address, bind to addresses not its own, and (UDP) learn each datagram's original destination.
kit::Status SetTransparent(int fd, bool udp);
// The original destination carried in the ancillary data of a received datagram.
kit::Result<kit::net::Socksaddr> OriginalDestinationFromControl(std::span<const std::byte> control);

// ---- macOS packet filter (DIOCNATLOOK on /dev/pf) ----
inline constexpr size_t kNatLookSize = 84;
inline constexpr unsigned long kDiocNatLook = 0xC0544417;

// The request for a connection from `remote` (the client) accepted on `local`.
std::array<uint8_t, kNatLookSize> BuildNatLook(const kit::net::Socksaddr& remote,
                                               const kit::net::Socksaddr& local);
// The original destination in a reply to that request.
kit::Result<kit::net::Socksaddr> ParseNatLook(std::span<const uint8_t> reply);

}  // namespace pelorix::common::redir
