// Packet connection adapters shared by the dialers and the connection manager.
#pragma once

#include "kit/net/conn.h"

namespace pelorix::common::dialer {

// A connected datagram socket as a stream: each Write sends one datagram to `remote`, each Read
// returns one.
kit::net::ConnPtr NewPacketStreamConn(kit::net::PacketConnPtr conn, kit::net::Socksaddr remote);

// A connected stream of datagrams as a packet connection: writes ignore their address, reads
// report the peer as the source.
kit::net::PacketConnPtr NewUnboundPacketConn(kit::net::ConnPtr conn);

enum class TranslateMode {
  // Hosts compared without ports, each packet keeps its own port: writes to `origin` go to
  // `target` and replies from `target` read as from `origin`.
  kHostTwoWay,
  // The same for writes only; replies pass as they come.
  kHostOneWay,
  // Whole addresses (with ports) compared and replaced, both ways.
  kAddressTwoWay,
};
kit::net::PacketConnPtr NewTranslatingPacketConn(kit::net::PacketConnPtr inner,
                                                 kit::net::Socksaddr origin,
                                                 kit::net::Socksaddr target, TranslateMode mode);

}  // namespace pelorix::common::dialer
