// UDP: packet connections bound to a local address, and connected ones.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "kit/net/conn.h"
#include "kit/net/socket_options.h"

namespace kit::net {

// A socket bound to `addr` (port 0 picks a free one) that sends to and receives from anyone.
Result<PacketConnPtr> ListenUdp(boost::asio::any_io_executor loop, const Socksaddr& addr,
                                const SocketOptions& options = {});

// A socket connected to `dest` (an IP address): WriteTo ignores its address argument and
// ReadFrom only sees datagrams from `dest`.
Result<PacketConnPtr> DialUdp(boost::asio::any_io_executor loop, const Socksaddr& dest,
                              const SocketOptions& options = {});

// The largest UDP payload (over IPv4; IPv6 jumbograms aside).
inline constexpr size_t kMaxPacketSize = 65507;

// Waits for the next datagram on `conn` without taking it and returns a size that holds it
// whole, so that a reader that may wait long need not hold a buffer for any datagram while it
// waits: the datagram's own size on a socket of ListenUdp or DialUdp; on any other connection
// kMaxPacketSize, at once. Same deadline and close rules as ReadFrom.
Task<Result<size_t>> NextPacketSize(PacketConn& conn);

// Raises the kernel's receive buffer of a socket of ListenUdp or DialUdp to hold at least
// `bytes` of datagrams, never lowering it, for a reader that takes bursts larger than the
// default holds. With CAP_NET_ADMIN (a system-wide tunnel has it) beyond the system's limit,
// net.core.rmem_max; without, up to it. The buffer the socket has now in bytes, as the kernel
// counts it (with its overhead); 0 for any other connection.
int GrowReceiveBuffer(PacketConn& conn, int bytes);

}  // namespace kit::net
