/*
 * Keeps a congestion window in bytes and a separate pacing budget, and a sender has to satisfy
 * both. Sent packets record the highest packet number and spend budget; acknowledgements grow the
 * window; losses halve it and open a recovery period bounded by that highest number. The budget
 * refills with elapsed time at a rate taken from the window and the smoothed round trip, so any
 * window change also alters the pace. Times are in nanoseconds.
 */
#include "kit/quic/newreno.h"

#include <algorithm>

namespace kit::quic {

namespace {

// The first window and the floor of the window, in datagrams (RFC 9002 7.2).
constexpr int64_t kInitialWindowPackets = 10;
constexpr int64_t kMinimumWindowPackets = 2;
constexpr int64_t kBurstPackets = 10;
// Before the first RTT sample the pacer assumes this round trip.
constexpr int64_t kPacerInitialRttNs = 333'000'000;

class NewReno final : public CongestionController {
 public:
  bool CanSend(int64_t bytes_in_flight) override { return bytes_in_flight < cwnd_; }
  int64_t GetCongestionWindow() override { return cwnd_; }
  bool HasPacingBudget(int64_t now) override {
    Refill(now);
    return budget_ >= mds_;
  }
  bool InRecovery() override { return recovery_start_ != 0; }
  bool InSlowStart() override { return cwnd_ < ssthresh_; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(int64_t packet_number, int64_t, int64_t) override {
    // One reduction per round trip: losses of packets sent before the last reduction count
    // as part of it.
    if (packet_number <= recovery_end_pn_) return;
    // With packet 50 the latest sent, a 12000-byte window drops to 6000 and later losses of
    // packets up to 50 change nothing; losing 51 halves it again.
    recovery_end_pn_ = largest_sent_;
    // Used only as a flag: nonzero means in recovery.
    recovery_start_ = 1;
    ssthresh_ = std::max(cwnd_ / 2, kMinimumWindowPackets * mds_);
    cwnd_ = ssthresh_;
  }
  void OnPacketAcked(int64_t packet_number, int64_t bytes, int64_t, int64_t) override {
    // Tested before the early return, so the first acknowledged packet sent after the reduction
    // both ends recovery and counts towards growth.
    if (packet_number > recovery_end_pn_) recovery_start_ = 0;
    if (InRecovery()) return;
    if (InSlowStart()) {
      cwnd_ += bytes;
    } else {
      // Congestion avoidance adds one datagram per window acknowledged: at 6000 bytes, five
      // acknowledgements of 1200 raise it to 7200. The remainder is carried over.
      acked_ += bytes;
      if (acked_ >= cwnd_) {
        acked_ -= cwnd_;
        cwnd_ += mds_;
      }
    }
    cwnd_ = std::min<int64_t>(cwnd_, int64_t{1} << 32);
  }
  void OnPacketSent(int64_t sent_time, int64_t, int64_t packet_number, int64_t bytes,
                    bool) override {
    largest_sent_ = std::max(largest_sent_, packet_number);
    Refill(sent_time);
    // May go below zero; the debt then has to be refilled before the next datagram.
    budget_ -= bytes;
  }
  void OnRetransmissionTimeout(bool packets_retransmitted) override {
    if (packets_retransmitted) recovery_start_ = 0;
  }
  void SetMaxDatagramSize(int64_t bytes) override {
    if (bytes < 1200) return;  // a smaller size would only shrink the window wrongly
    // A window still at its starting value is rescaled, 12000 to 14520 when the size goes from
    // 1200 to 1452; one that has moved is only raised to the floor.
    const bool initial = cwnd_ == kInitialWindowPackets * mds_;
    mds_ = bytes;
    if (initial) cwnd_ = kInitialWindowPackets * mds_;
    cwnd_ = std::max(cwnd_, kMinimumWindowPackets * mds_);
  }
  void SetRTTStatsProvider(const RTTStats* stats) override { rtt_ = stats; }
  int64_t TimeUntilSend(int64_t) override {
    if (budget_ >= mds_) return 0;
    const double rate = Rate();
    // An absolute time, not a delay. With an empty budget, a 12000-byte window and the assumed 333
    // ms, 1200 bytes take about 26.6 ms.
    return last_refill_ + static_cast<int64_t>(static_cast<double>(mds_ - budget_) / rate);
  }
  void OnCongestionEventEx(int64_t, int64_t, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}

 private:
  // Bytes per nanosecond.
  double Rate() const {
    int64_t srtt = rtt_ ? rtt_->SmoothedRTT() : 0;
    if (srtt <= 0) srtt = kPacerInitialRttNs;
    return 1.25 * static_cast<double>(cwnd_) / static_cast<double>(srtt);
  }
  void Refill(int64_t now) {
    // Zero means not started: the first call grants a full burst instead of counting time from the
    // clock's origin.
    if (last_refill_ == 0) {
      last_refill_ = now;
      budget_ = kBurstPackets * mds_;
      return;
    }
    if (now <= last_refill_) return;
    budget_ += static_cast<int64_t>(static_cast<double>(now - last_refill_) * Rate());
    // Idle time cannot save up more than one burst.
    budget_ = std::min(budget_, kBurstPackets * mds_);
    last_refill_ = now;
  }

  const RTTStats* rtt_ = nullptr;
  int64_t mds_ = 1200;
  int64_t cwnd_ = kInitialWindowPackets * 1200;
  // No threshold until the first loss, so the connection begins in slow start.
  int64_t ssthresh_ = INT64_MAX;
  int64_t acked_ = 0;
  int64_t recovery_start_ = 0;
  int64_t recovery_end_pn_ = -1;
  int64_t largest_sent_ = -1;
  int64_t budget_ = 0;
  int64_t last_refill_ = 0;
};

}  // namespace

std::unique_ptr<CongestionController> NewNewReno() { return std::make_unique<NewReno>(); }

}  // namespace kit::quic
