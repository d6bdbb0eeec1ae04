// The RakNet client dialer: the offline handshake (open connection request and reply 1 with
// MTU discovery, request and reply 2), then the connected one (connection request, accepted,
// new incoming connection), after which it hands out the established Conn. It also reads the
// socket for the connection's life and answers RakNet's own control messages.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "kit/async/context.h"
#include "kit/net/conn.h"
#include "qrvn/internal/raknet/conn.h"

namespace qrvn::raknet {

// Opens the UDP socket (network "udp", address "host:port"), connected to the server.
using UdpDialFunc = std::function<kit::async::Task<kit::Result<kit::net::PacketConnPtr>>(
    kit::async::ContextPtr ctx, std::string network, std::string address)>;

// The receive and send buffers asked for a RakNet socket (the system may grant less).
inline constexpr int kSocketBuffer = 4 << 20;

// The server `address` ("host:port", "[v6]:port") as an IP address and port for a UDP dial: an
// IP literal as it is, a host name looked up by the system's resolver (as the TCP dials of
// kit::net do). A datagram socket cannot tell a dead address from a quiet server, so one
// address is chosen: the first IPv4 one, else the first IPv6 one. Ends with the context's
// error once `ctx` is cancelled or its deadline passes.
kit::async::Task<kit::Result<kit::net::Socksaddr>> ResolveUdpServer(kit::async::ContextPtr ctx,
                                                                    std::string address);

// A connected UDP socket to `address` (an IP literal and port, see ResolveUdpServer), marked
// to stay outside this program's own tunnel.
kit::async::Task<kit::Result<kit::net::PacketConnPtr>> PlainUdpDial(kit::async::ContextPtr ctx,
                                                                    std::string network,
                                                                    std::string address);

// A read loop that meets an error it goes on after (a transient one, or one its reader only
// logs) waits this long first: an error that repeats at once (a socket whose deadline has
// passed, a stream of ICMP errors) must not turn the loop into one that spins a core, and the
// pause is small beside the handshake's 500 ms resend.
inline constexpr auto kReadErrorPause = std::chrono::milliseconds(20);

// Whether a read error is one a handshake tolerates (unreachable network or host, refused or
// reset connection).
bool IsTransientReadError(const kit::Error& err);

// The MTU sizes tried, largest first.
std::vector<uint16_t> MtuSizesFor(uint16_t max_mtu);

struct Dialer {
  // Receives the lines the reader logs; none: discarded.
  std::function<void(const std::string&)> error_log;
  // None: PlainUdpDial.
  UdpDialFunc upstream;
  // Transient read errors tolerated during the offline steps; 0 means 10, -1 no limit.
  int max_transient_errors = 0;
  // The largest MTU tried; 0 or above 1492 means 1492, below 576 means 576.
  uint16_t max_mtu = 0;
  // Drives the connection's time-outs; none: the system clock.
  kit::async::ClockPtr clock;

  // The whole dial to `address` (a host name is resolved by ResolveUdpServer, and `upstream`
  // is given the address found); failures read "dial raknet <address>: <step>: <cause>" with the
  // steps "discover mtu", "open connection" and "connect". The context's deadline bounds the
  // offline steps, its end the connect step; a step that runs out of time fails with the
  // time-out ("i/o timeout"), whichever of the socket's deadline and the context's end came
  // first.
  kit::async::Task<kit::Result<ConnPtr>> DialContext(kit::async::ContextPtr ctx,
                                                     std::string address) const;
};

}  // namespace qrvn::raknet
