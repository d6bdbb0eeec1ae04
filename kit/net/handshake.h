// Handshake reports: an inbound connection whose protocol answers its client only once the
// outbound side is known (a SOCKS reply) offers these, and whoever dials the outbound (the
// connection manager, the router on a refusal) reports the outcome before relaying.
#pragma once

#include <sys/socket.h>

#include "kit/net/conn.h"

namespace kit::net {

class HandshakeReporter {
 public:
  virtual ~HandshakeReporter() = default;
  // The outbound connection is established; `outbound` (may be null) gives the local address
  // the reply carries.
  virtual Task<Status> HandshakeSuccess(const Conn* outbound) = 0;
  // The outbound could not be reached: the protocol answers its client with a failure.
  virtual Task<Status> HandshakeFailure(Error err) = 0;
};

// The reporter offered by `conn` or by a connection it wraps (through Caps().upstream).
inline HandshakeReporter* FindHandshakeReporter(Conn* conn) {
  for (int depth = 0; conn && depth < 16; ++depth) {
    if (auto* r = dynamic_cast<HandshakeReporter*>(conn)) return r;
    conn = conn->Caps().upstream;
  }
  return nullptr;
}

// Sets linger 0 on the kernel socket under `conn`, so that closing it resets the peer. False
// when there is no kernel socket.
inline bool SetLingerZero(Conn* conn) {
  for (int depth = 0; conn && depth < 16; ++depth) {
    if (NativeStream* n = conn->Caps().native) {
      int fd = n->NativeHandle();
      if (fd < 0) return false;
      struct linger lg {
        1, 0
      };
      return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0;
    }
    conn = conn->Caps().upstream;
  }
  return false;
}

}  // namespace kit::net
