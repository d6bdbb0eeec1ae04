// A check on incoming datagrams before the connection parses them: malformed data datagrams,
// acknowledgement-receipt reliabilities and split fragments outside the bounds (more than 64
// fragments, an index past the count) are refused. Offline messages, ACKs and NACKs pass
// unchecked.
//
// It keeps no state of its own. How many splits are reassembled at once is the connection's
// bound (kMaxSplits), kept where the splits are: a second count here, kept from fragments seen
// rather than messages completed, drifted from the connection's (a datagram refused for one
// frame after another opened a slot; fragments passed as copies; slots timed out under a
// stall) until it refused every new split while the connection had room, and the resends the
// connection needed were refused with them.
//
// Thread-safe: it only reads the datagram.
#pragma once

#include <cstdint>
#include <span>

#include "qrvn/internal/raknet/engine.h"

namespace qrvn::raknet {

class DatagramGuard {
 public:
  bool Valid(std::span<const uint8_t> d, TimePoint now) const;
};

}  // namespace qrvn::raknet
