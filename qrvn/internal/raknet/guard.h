// A check on incoming datagrams before the connection parses them: malformed data datagrams,
// acknowledgement-receipt reliabilities and split fragments beyond the bounds (64 fragments,
// 64 identifiers tracked) are refused. Offline messages, ACKs and NACKs pass unchecked.
//
// A fragment whose reliable message index has already passed is a duplicate (a copy the
// network doubled, a resend whose ACK was lost, a late resend of a split completed long ago):
// it passes without being tracked, so the connection drops it, acknowledges it and the peer
// stops resending it. Tracking it again would hold a slot that no later fragment ever frees.
//
// Not thread-safe: one reader calls it.
#pragma once

#include <bitset>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "qrvn/internal/raknet/engine.h"

namespace qrvn::raknet {

class DatagramGuard {
 public:
  // Identifiers tracked at once: as many splits as the connection reassembles at once.
  static constexpr size_t kMaxTracked = kMaxSplits;
  // An identifier whose fragments stop coming (a peer that gave up on it) frees its slot after
  // this long.
  static constexpr auto kTrackFor = std::chrono::seconds(10);
  // Message indices remembered above the lowest one not yet passed: twice the fragments of the
  // most splits reassembled at once, so that a fragment still being resent is not pushed out.
  // An index pushed out below counts as passed; at worst such a fragment passes untracked, and
  // the connection's own bounds still hold. A divisor of 2^24, so the bitmap wraps with the
  // counter.
  static constexpr uint32_t kIndexWindow = 2 * kMaxSplits * kMaxSplitCount;
  static_assert((1u << 24) % kIndexWindow == 0);

  bool Valid(std::span<const uint8_t> d, TimePoint now);
  size_t Tracked() const { return splits_.size(); }

 private:
  struct State {
    uint32_t count = 0;
    uint64_t seen = 0;
    TimePoint at;
  };
  bool Fragment(uint32_t count, uint16_t id, uint32_t index, TimePoint now);
  bool Passed(uint32_t message_index) const;
  void MarkPassed(uint32_t message_index);

  std::unordered_map<uint16_t, State> splits_;
  // Reliable message indices of accepted datagrams: all below `lowest_`, and those marked in
  // `passed_` (bit index % kIndexWindow) of the window above it. The first index seen starts it.
  bool started_ = false;
  uint32_t lowest_ = 0;
  std::bitset<kIndexWindow> passed_;
};

}  // namespace qrvn::raknet
