// A layer whose peer may stop framing at a point both ends know, from then on sending the bytes
// it carries as they are (a proxy flow that hands an inner TLS session's records straight to the
// socket). The layer then gives up what it has already taken from the connection beneath, and
// reads and writes no more itself.
#pragma once

#include <cstddef>
#include <vector>

namespace kit::net {

class Handover {
 public:
  virtual ~Handover() = default;
  // The bytes taken from the connection beneath and not yet handed out: this layer's decoded
  // bytes first, then raw bytes not yet decoded. Reads through the layer end after this.
  virtual std::vector<std::byte> TakeBuffered() = 0;
};

}  // namespace kit::net
