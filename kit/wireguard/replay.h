// The anti-replay window of a receiving session: a counter is accepted once, and only while it
// is newer than the highest accepted counter minus the window.
#pragma once

#include <array>
#include <cstdint>

namespace kit::wireguard {

class ReplayWindow {
 public:
  static constexpr uint64_t kBits = 8192;
  // Counters at or above this are never accepted (the session must end before them).
  static constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);

  // True when `counter` was not seen and is inside the window; it is then recorded.
  bool Accept(uint64_t counter);
  // Accept's answer without recording: asked before the work of authenticating a message.
  bool WouldAccept(uint64_t counter) const;

 private:
  bool Test(uint64_t c) const { return (ring_[(c / 64) % kWords] >> (c % 64)) & 1; }
  void Set(uint64_t c) { ring_[(c / 64) % kWords] |= uint64_t{1} << (c % 64); }

  static constexpr uint64_t kWords = kBits / 64;
  std::array<uint64_t, kWords> ring_{};
  uint64_t last_ = 0;
  bool any_ = false;
};

}  // namespace kit::wireguard
