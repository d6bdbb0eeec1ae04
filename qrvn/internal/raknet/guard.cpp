#include "qrvn/internal/raknet/guard.h"

#include "kit/base/bytes.h"

namespace qrvn::raknet {

namespace {

// Walks the frames of a data datagram (sequence number included). False when it is malformed:
// a frame cut short, an unknown reliability, an empty payload, or a split outside the bounds.
bool WellFormed(std::span<const uint8_t> d) {
  if (d.size() < 4) return false;
  size_t pos = 4;
  while (pos < d.size()) {
    const size_t left = d.size() - pos;
    if (left < 3) return false;
    const uint8_t flags = d[pos];
    const uint8_t reliability = flags >> 5;
    if (reliability > kReliableSequenced) return false;
    size_t header = 3;
    if (IsReliable(reliability)) header += 3;
    if (IsSequenced(reliability)) header += 3;
    if (IsSequencedOrOrdered(reliability)) header += 4;
    const bool split = (flags & 0x10) != 0;
    if (split) header += 10;
    if (left < header) return false;
    if (split) {
      const uint8_t* p = d.data() + pos + header - 10;
      const uint32_t count = kit::GetU32BE(p);
      const uint32_t index = kit::GetU32BE(p + 6);
      if (count < 1 || count > kMaxSplitCount || index >= count) return false;
    }
    const size_t len = kit::GetU16BE(d.data() + pos + 1) / 8;
    if (len == 0 || left - header < len) return false;
    pos += header + len;
  }
  return true;
}

}  // namespace

bool DatagramGuard::Valid(std::span<const uint8_t> d, TimePoint) const {
  if (d.empty() || d.size() > kMaxDatagram) return false;
  if (!(d[0] & kFlagValid) || (d[0] & (kFlagACK | kFlagNACK))) return true;
  return WellFormed(d);
}

}  // namespace qrvn::raknet
