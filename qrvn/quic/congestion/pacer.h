// The token-bucket pacer of the congestion controllers: the budget refills at the controller's
// bandwidth up to a burst, every send spends its size, and a deficit is waited out.
#pragma once

#include <cstdint>
#include <functional>

namespace qrvn::quic {

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr int64_t kNanosPerMilli = 1'000'000;

class Pacer {
 public:
  // The bandwidth in bytes per second, read on every use; it must never be 0 (callers floor it).
  using BandwidthFunc = std::function<int64_t()>;

  // `burst_interval`: the burst is the larger of this much time at the bandwidth and ten
  // datagrams. `budget`: the budget the pacer starts with (used once a first send is recorded;
  // before that the whole burst is available).
  Pacer(BandwidthFunc bandwidth, int64_t max_datagram_size, int64_t budget, int64_t burst_interval);

  // The budget at `now` (monotonic ns).
  int64_t Budget(int64_t now) const;
  void SentPacket(int64_t sent_time, int64_t size);
  // The earliest time the next packet may leave: 0 when the budget left at the last send
  // covers a datagram, else the last send time plus the refill time of the deficit, at least
  // 1 ms.
  int64_t TimeUntilSend() const;

  void SetMaxDatagramSize(int64_t size) { max_datagram_size_ = size; }
  int64_t MaxDatagramSize() const { return max_datagram_size_; }
  int64_t MaxBurstSize() const;

 private:
  static constexpr int64_t kBurstPackets = 10;
  static constexpr int64_t kMinWait = kNanosPerMilli;

  int64_t budget_at_last_sent_;
  int64_t max_datagram_size_;
  int64_t last_sent_time_ = 0;
  BandwidthFunc bandwidth_;
  int64_t burst_interval_;
};

}  // namespace qrvn::quic
