// mKCP, the stream transport over UDP of the v2ray family: a byte stream to a server carried by
// numbered, acknowledged and resent segments (session.h) in packets with a header disguise and
// an authenticator or a seed's AES-GCM (wire.h).
//
// A dialed stream owns one packet socket and one session on it. Two tasks run per stream on its
// loop: a reader that feeds the peer's packets to the session, and a ticker that flushes the
// session every TTI (sooner when a write or an acknowledgement brings news). Closing the
// stream lets unacknowledged data go out for a while, tells the peer, then closes the socket.
#pragma once

#include <string>

#include "kit/async/task.h"
#include "kit/net/conn.h"
#include "pelorix/transport/kcp/session.h"

namespace pelorix::transport::kcp {

struct Options : Settings {
  std::string header = "none";  // the header disguise (wire.h)
  std::string seed;             // empty: the plain authenticator
};
kit::Status CheckOptions(const Options& o);

// A stream to `server` over `socket`, on `loop`. Packets of other conversations, and packets
// that do not authenticate, are dropped. The stream closes the socket when its session ends.
kit::Result<kit::net::ConnPtr> Dial(kit::async::Executor loop, kit::net::PacketConnPtr socket,
                                    kit::net::Socksaddr server, const Options& options);

}  // namespace pelorix::transport::kcp
