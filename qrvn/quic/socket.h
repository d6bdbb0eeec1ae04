// The datagram socket of one V2-QUIC session, before QUIC: dialled to the server, primed with
// the discovery ping unless the configuration skips it, and wrapped in the frame layer, as the
// packet socket the QUIC transport runs over.
#pragma once

#include "kit/async/context.h"
#include "qrvn/quic/wire/wire.h"
#include "qrvn/v2/config.h"

namespace qrvn::quic {

struct FramedSocket {
  kit::net::PacketConnPtr dialled;  // the connection `Config::dial` gave (close it last)
  std::shared_ptr<WireConn> wire;   // what QUIC reads and writes
  kit::net::Socksaddr peer;         // the address QUIC sends to (the server)
};

// Dials network "udp" to `cfg.server` with `cfg.dial` (none: raknet::PlainUdpDial, which asks
// for 4 MiB socket buffers), a host name resolved first (raknet::ResolveUdpServer), runs the
// discovery ping unless `cfg.skip_discovery`, and frames the socket. On failure the dialled
// connection is closed.
kit::async::Task<kit::Result<FramedSocket>> DialFramed(kit::async::ContextPtr ctx,
                                                       const v2::Config& cfg);

}  // namespace qrvn::quic
