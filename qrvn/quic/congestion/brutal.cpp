/*
 * Sends at a configured rate instead of searching for one, raising it to make up for measured
 * loss. Acknowledgement and loss counts gathered per second yield an ack rate, and both the
 * pacer's rate and the congestion window are divided by it. RateRamp wraps such a sender, feeds it
 * each congestion event, then moves its configured rate up or down from its own separate counts.
 */
#include "qrvn/quic/congestion/brutal.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace qrvn::quic {

int64_t MonoNanos(const kit::async::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
      .count();
}

namespace {

// Rounds towards minus infinity, where plain division would put -1 ns and 1 ns both in second 0;
// here -1 ns falls in second -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

BrutalSender::BrutalSender(uint64_t bps, kit::async::ClockPtr clock, CongestionLog log)
    : PacedSender(kInitialDatagramSize, kInitialDatagramSize, kInitialBudget, kBurstInterval,
                  std::move(log)),
      clock_(clock ? std::move(clock) : kit::async::SystemClock::Get()),
      bps_(bps ? bps : 1) {}

int64_t BrutalSender::PacerBandwidth() const {
  // The ack rate is at least 0.8 and at most 1, and the rate at least 1: never 0.
  const double bw = static_cast<double>(GetBandwidth()) / ack_rate_;
  // The limit becomes 2^63 as a double, so >= also stops the first value whose cast would be
  // undefined.
  if (bw >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return std::max<int64_t>(static_cast<int64_t>(bw), 1);
}

void BrutalSender::SetBandwidth(uint64_t bps) {
  bps_.store(bps ? bps : 1, std::memory_order_relaxed);
}

int64_t BrutalSender::GetCongestionWindow() {
  const int64_t rtt = rtt_stats_ ? rtt_stats_->SmoothedRTT() : 0;
  if (rtt <= 0) return kWindowWithoutRtt;
  // The rate counts bytes per second, so this is a multiple of the bytes sent in one smoothed RTT,
  // enlarged to cover loss.
  const double w = kWindowMultiplier * static_cast<double>(GetBandwidth()) *
                   static_cast<double>(rtt) / static_cast<double>(kNanosPerSecond) / ack_rate_;
  if (w >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(w);
}

void BrutalSender::OnPacketSent(int64_t sent_time, int64_t, int64_t, int64_t bytes, bool) {
  pacer_.SentPacket(sent_time, bytes);
}

void BrutalSender::OnCongestionEventEx(int64_t, int64_t event_time,
                                       std::span<const kit::quic::AckedPacketInfo> acked,
                                       std::span<const kit::quic::LostPacketInfo> lost) {
  const int64_t wall_now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch())
          .count();
  // Slots use wall time but events carry monotonic time: an event 5 ms old is placed 5 ms before
  // the current wall time.
  OnWallEvent(wall_now + (event_time - MonoNanos(*clock_)), acked.size(), lost.size());
}

void BrutalSender::OnWallEvent(int64_t wall_time, uint64_t acked, uint64_t lost) {
  const int64_t t = FloorDiv(wall_time, kNanosPerSecond);
  // The second remainder keeps the index non-negative for negative t.
  auto& slot = slots_[static_cast<size_t>(((t % kSlots) + kSlots) % kSlots)];
  if (slot.timestamp == t) {
    slot.ack_count += acked;
    slot.loss_count += lost;
  } else {
    slot = {t, acked, lost};
  }
  uint64_t acks = 0, total = 0;
  for (const auto& s : slots_) {
    // A slot exactly kSlots old would share t's index and was just overwritten.
    if (s.timestamp < t - kSlots) continue;
    acks += s.ack_count;
    total += s.ack_count + s.loss_count;
  }
  if (total < kMinSamples) {
    ack_rate_ = 1.0;
    return;
  }
  // With 90 of 100 acknowledged, the sending rate grows by 1/0.9, about 11%.
  ack_rate_ = std::max(static_cast<double>(acks) / static_cast<double>(total), kMinAckRate);
}

RateRamp::RateRamp(uint64_t target, kit::async::ClockPtr clock, CongestionLog log, uint64_t start)
    : brutal_(start ? start : std::min(target, kStartRate),
              clock ? clock : kit::async::SystemClock::Get(), std::move(log)),
      target_(target),
      current_(brutal_.GetBandwidth()),
      last_(MonoNanos(clock ? *clock : *kit::async::SystemClock::Get())) {}

void RateRamp::OnCongestionEventEx(int64_t prior_in_flight, int64_t event_time,
                                   std::span<const kit::quic::AckedPacketInfo> acked,
                                   std::span<const kit::quic::LostPacketInfo> lost) {
  brutal_.OnCongestionEventEx(prior_in_flight, event_time, acked, lost);
  acked_ += acked.size();
  lost_ += lost.size();
  const uint64_t total = acked_ + lost_;
  // Counts carry over until both conditions hold.
  if (event_time - last_ < kSpacing || total < kMinSamples) return;
  const bool slow_path =
      rtt_ && rtt_->MinRTT() > 0 && rtt_->SmoothedRTT() > 2 * rtt_->MinRTT() + kSlowPathSlack;
  // Loss above 25% or an inflated RTT cuts the rate to 70%; up to 20% doubles it, capped at the
  // target; between them it holds, yet the counts restart.
  if (lost_ * 100 > total * 25 || slow_path) {
    current_ = std::max(current_ * 7 / 10, kFloor);
  } else if (lost_ * 100 <= total * 20) {
    current_ = std::min(current_ * 2, target_);
  }
  brutal_.SetBandwidth(current_);
  last_ = event_time;
  acked_ = 0;
  lost_ = 0;
}

}  // namespace qrvn::quic
