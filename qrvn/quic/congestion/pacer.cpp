/*
 * The state that sending changes is just the budget left at the last send and that send's time;
 * the rest is computed on demand. Budget adds the refill since then, SentPacket charges a packet
 * against it, and TimeUntilSend turns a shortfall into a time. A new bandwidth therefore applies
 * to the whole interval since the last send.
 */
#include "qrvn/quic/congestion/pacer.h"

#include <algorithm>
#include <limits>

namespace qrvn::quic {

namespace {

// a × b ÷ c without overflow; results above the largest int64 saturate to half of it (a
// budget that large is clamped to the burst anyway).
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
  // In 64 bits when the product fits (a 128-bit division is a library call).
  int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product / c;
  const __int128 r = static_cast<__int128>(a) * b / c;
  if (r > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max() / 2;
  return static_cast<int64_t>(r);
}

}  // namespace

Pacer::Pacer(BandwidthFunc bandwidth, int64_t max_datagram_size, int64_t budget,
             int64_t burst_interval)
    : budget_at_last_sent_(budget),
      max_datagram_size_(max_datagram_size),
      bandwidth_(std::move(bandwidth)),
      burst_interval_(burst_interval) {}

int64_t Pacer::MaxBurstSize() const {
  // With a 4 ms interval and 1252-byte datagrams, 1 MB/s gives 4,000 bytes, so the ten datagrams
  // (12,520) win until 3.13 MB/s.
  return std::max(MulDiv(bandwidth_(), burst_interval_, kNanosPerSecond),
                  kBurstPackets * max_datagram_size_);
}

int64_t Pacer::Budget(int64_t now) const {
  const int64_t burst = MaxBurstSize();
  if (last_sent_time_ == 0) return burst;
  const int64_t refill =
      MulDiv(bandwidth_(), std::max<int64_t>(now - last_sent_time_, 0), kNanosPerSecond);
  int64_t budget = budget_at_last_sent_ + refill;
  if (budget < budget_at_last_sent_) budget = std::numeric_limits<int64_t>::max() / 2;
  return std::min(budget, burst);
}

void Pacer::SentPacket(int64_t sent_time, int64_t size) {
  const int64_t budget = Budget(sent_time);
  // A send larger than the budget leaves 0, not a debt.
  budget_at_last_sent_ = std::max<int64_t>(budget - size, 0);
  last_sent_time_ = sent_time;
}

int64_t Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  const int64_t bw = std::max<int64_t>(bandwidth_(), 1);
  const __int128 missing = static_cast<__int128>(max_datagram_size_ - budget_at_last_sent_);
  // Rounded up so the refill covers the deficit when the wait ends.
  const __int128 wait128 = (missing * kNanosPerSecond + bw - 1) / bw;
  const int64_t wait = wait128 > std::numeric_limits<int64_t>::max() / 4
                           ? std::numeric_limits<int64_t>::max() / 4
                           : static_cast<int64_t>(wait128);
  return last_sent_time_ + std::max(wait, kMinWait);
}

}  // namespace qrvn::quic
