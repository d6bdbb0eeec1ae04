#include "kit/wireguard/replay.h"

namespace kit::wireguard {

bool ReplayWindow::WouldAccept(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (!any_ || counter > last_) return true;
  return last_ - counter < kBits - 64 && !Test(counter);
}

bool ReplayWindow::Accept(uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  if (!any_ || counter > last_) {
    // Forget the counters the window slides over, a whole word at a time.
    const uint64_t from_word = any_ ? last_ / 64 + 1 : 0;
    const uint64_t to_word = counter / 64;
    if (!any_ || to_word - from_word + 1 >= kWords) {
      ring_.fill(0);
    } else {
      for (uint64_t w = from_word; w <= to_word; ++w) ring_[w % kWords] = 0;
    }
    last_ = counter;
    any_ = true;
    Set(counter);
    return true;
  }
  // One word of the ring is always being refilled, so the usable window is a word short.
  if (last_ - counter >= kBits - 64) return false;
  if (Test(counter)) return false;
  Set(counter);
  return true;
}

}  // namespace kit::wireguard
