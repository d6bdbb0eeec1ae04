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

}  // namespace kit::net
