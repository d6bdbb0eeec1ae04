// Connections that hand back what sniffing read before reading on, and the two-way address
// translation of packet flows to a fake address.
#pragma once

#include <deque>
#include <vector>

#include "kit/net/buffer.h"
#include "kit/net/conn.h"
#include "pelorix/route/sniff.h"

namespace pelorix::route {

// Reads return the buffers' bytes first (earliest first), then the connection's: a kit::net
// read-ahead layer, which relays take the bytes from before they reach the socket below.
// Without bytes `conn` itself is returned.
kit::net::ConnPtr NewCachedConn(kit::net::ConnPtr conn, std::vector<kit::net::Buffer> buffers);

// Reads return the packets first, each with its own destination, then the flow's.
kit::net::PacketConnPtr NewCachedPacketConn(kit::net::PacketConnPtr conn,
                                            std::vector<CachedPacket> packets);

// Packets read from the client addressed to `fake` (any port) come out addressed to `real`
// with the same port; packets written from `real` (any port) reach the client from `fake` with
// that port. Addresses are compared without ports.
kit::net::PacketConnPtr NewFakeIPPacketConn(kit::net::PacketConnPtr conn, kit::net::Socksaddr fake,
                                            kit::net::Socksaddr real);

}  // namespace pelorix::route
