// A check on incoming datagrams before the connection parses them: malformed data datagrams,
// acknowledgement-receipt reliabilities and split fragments beyond the bounds (64 fragments,
// 64 identifiers tracked) are refused. Offline messages, ACKs and NACKs pass unchecked.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include "qrvn/internal/raknet/engine.h"

namespace qrvn::raknet {

class DatagramGuard {
 public:
  static constexpr size_t kMaxTracked = 64;
  static constexpr auto kTrackFor = std::chrono::seconds(10);
  // How long a completed split identifier is remembered: late duplicates of its fragments
  // then pass without taking a tracking slot.
  static constexpr auto kRememberDone = std::chrono::seconds(2);
  static constexpr size_t kMaxDone = 4096;

  bool Valid(std::span<const uint8_t> d, TimePoint now);
  size_t Tracked() const { return splits_.size(); }

 private:
  struct State {
    uint32_t count = 0;
    uint64_t seen = 0;
    TimePoint at;
  };
  bool Fragment(uint32_t count, uint16_t id, uint32_t index, TimePoint now);

  std::unordered_map<uint16_t, State> splits_;
  std::unordered_map<uint16_t, TimePoint> done_;
};

}  // namespace qrvn::raknet
