/*
 * Controls how fast and how much a QUIC connection sends, using a model of the path's bandwidth
 * and lowest round-trip time instead of reacting to losses alone. Sends are passed to the pacer
 * and the sampler. Each congestion event then refreshes the round counter, recovery state,
 * bandwidth filter and minimum round-trip time, moves the mode machine, and finally recomputes the
 * pacing rate and windows. Startup leads through a draining mode to a cycle of probing gains, with
 * occasional visits to a small window to measure the round trip again. The steps of an event
 * depend on each other's results, so their order matters.
 */
#include "qrvn/quic/congestion/bbr_sender.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace qrvn::quic {

namespace {

// The generator is shared by all senders without a random source of their own, hence the lock.
uint32_t DefaultRandom() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<uint32_t>(gen());
}

// Saturates before the conversion, because turning an out-of-range floating value into an integer
// is undefined.
Bandwidth Scale(Bandwidth bw, double gain) {
  const long double r = static_cast<long double>(bw) * gain;
  return r >= static_cast<long double>(kInfiniteBandwidth) ? kInfiniteBandwidth
                                                           : static_cast<Bandwidth>(r);
}

}  // namespace

// The recovery window starts at the maximum so that it limits nothing until a recovery sets it.
BbrSender::BbrSender(int64_t max_datagram_size, int64_t initial_window, int64_t max_window,
                     RandomFunc random, CongestionLog log)
    : PacedSender(max_datagram_size, kPacerDatagramSize, kPacerInitialBudget, kPacerBurstInterval,
                  std::move(log)),
      random_(random ? std::move(random) : RandomFunc(DefaultRandom)),
      congestion_window_(initial_window),
      initial_congestion_window_(initial_window),
      max_congestion_window_(max_window),
      recovery_window_(max_window) {}

// Prefers the sender's own minimum, which can expire, then the connection's, then a default, so
// that callers have a value before the first sample.
int64_t BbrSender::GetMinRtt() const {
  if (min_rtt_ != 0) return min_rtt_;
  if (rtt_stats_ && rtt_stats_->MinRTT() > 0) return rtt_stats_->MinRTT();
  return kDefaultRtt;
}

// The pacer works in bytes per second while estimates are in bits: 80 Mbit/s becomes 10,000,000.
// The floor keeps a tiny estimate from stalling the sender.
int64_t BbrSender::PacerBandwidth() const {
  const Bandwidth bytes = PacingRate() / 8;
  return bytes >= static_cast<Bandwidth>(kMinPacingRate)
             ? static_cast<int64_t>(std::min<Bandwidth>(bytes, INT64_MAX))
             : kMinPacingRate;
}

// Before a rate has been set, the initial window spread over one round trip stands in for it,
// raised by the startup gain. A window of 12,000 bytes over 100 ms is 960,000 bits per second
// before the gain.
Bandwidth BbrSender::PacingRate() const {
  if (pacing_rate_ == 0) {
    return Scale(BandwidthFromDelta(initial_congestion_window_, GetMinRtt()), kHighGain);
  }
  return pacing_rate_;
}

// Bandwidth times minimum round trip, times the gain: 10 Mbit/s over 40 ms is 50,000 bytes, or
// 100,000 at a gain of 2. Without an estimate the product is zero and the initial window is scaled
// instead.
int64_t BbrSender::GetTargetCongestionWindow(double gain) const {
  const int64_t bdp = BytesInTime(BandwidthEstimate(), GetMinRtt());
  auto cwnd = static_cast<int64_t>(gain * static_cast<double>(bdp));
  if (cwnd == 0)
    cwnd = static_cast<int64_t>(gain * static_cast<double>(initial_congestion_window_));
  return std::max(cwnd, min_congestion_window_);
}

int64_t BbrSender::GetCongestionWindow() {
  if (mode_ == Mode::kProbeRtt) return min_congestion_window_;
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

void BbrSender::OnPacketSent(int64_t sent_time, int64_t bytes_in_flight, int64_t packet_number,
                             int64_t bytes, bool retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_sent_packet_ = packet_number;
  bytes_in_flight_ = bytes_in_flight;
  // The in-flight count excludes this packet, so zero means sending resumes after idling. The flag
  // keeps a minimum that expired meanwhile from forcing a round-trip probe at the next event.
  if (bytes_in_flight == 0) exiting_quiescence_ = true;
  sampler_.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, retransmittable);
}

void BbrSender::OnCongestionEventEx(int64_t prior_in_flight, int64_t event_time,
                                    std::span<const kit::quic::AckedPacketInfo> acked,
                                    std::span<const kit::quic::LostPacketInfo> lost) {
  // Totals are saved first because the sampler advances them below; the differences give this
  // event's acknowledged and lost bytes.
  const int64_t acked_before = sampler_.TotalBytesAcked();
  const int64_t lost_before = sampler_.TotalBytesLost();
  bool is_round_start = false;
  bool min_rtt_expired = false;

  // Runs before the sampler can clear the application-limited mark, and judges by what was in
  // flight before this event.
  MaybeAppLimited(prior_in_flight);

  int64_t in_flight = prior_in_flight;
  for (const auto& a : acked) in_flight -= a.bytes_acked;
  for (const auto& l : lost) in_flight -= l.bytes_lost;
  bytes_in_flight_ = std::max<int64_t>(in_flight, 0);

  if (!acked.empty()) {
    const int64_t last_acked = acked.back().packet_number;
    // The round must be counted before sampling, since the bandwidth filter and the aggregation
    // tracker age their entries by round number.
    is_round_start = UpdateRoundTripCounter(last_acked);
    // Recovery begins only once full bandwidth has been reached. Until then, losses act through
    // the startup exit check.
    if (is_at_full_bandwidth_) UpdateRecoveryState(last_acked, !lost.empty(), is_round_start);
  }

  const CongestionEventSample sample =
      sampler_.OnCongestionEvent(event_time, acked, lost, BandwidthEstimate(), round_trip_count_);
  if (sample.last_packet_send_state.is_valid) {
    last_sample_is_app_limited_ = sample.last_packet_send_state.is_app_limited;
  }
  if (sampler_.TotalBytesAcked() > acked_before) {
    // An application-limited sample may understate the path, so it counts only when it beats the
    // estimate.
    if (!sample.sample_is_app_limited || sample.sample_max_bandwidth > BandwidthEstimate()) {
      max_bandwidth_.Update(sample.sample_max_bandwidth, round_trip_count_);
    }
  }
  if (sample.sample_rtt != 0) min_rtt_expired = MaybeUpdateMinRtt(event_time, sample.sample_rtt);

  const int64_t bytes_lost = sampler_.TotalBytesLost() - lost_before;
  if (!lost.empty()) {
    // Counts events, not packets: five packets lost together add one here, while their bytes add
    // up separately.
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ += bytes_lost;
  }

  if (mode_ == Mode::kProbeBandwidth)
    UpdateGainCyclePhase(event_time, prior_in_flight, !lost.empty());
  if (is_round_start && !is_at_full_bandwidth_) {
    CheckIfFullBandwidthReached(sample.last_packet_send_state);
  }
  // Mode changes come before the calculations below so that the rate and the window use the new
  // gains within the same event.
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  const int64_t bytes_acked = sampler_.TotalBytesAcked() - acked_before;
  CalculatePacingRate();
  CalculateCongestionWindow(bytes_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);

  if (!acked.empty()) {
    // Leaves a margin behind the newest acknowledgement: with 100 acknowledged, 98 is passed as
    // the least unacknowledged number, so slightly reordered packets can still be sampled.
    sampler_.RemoveObsoletePackets(acked.back().packet_number - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveObsoletePackets(lost.back().packet_number + 1);
  }
  // Cleared last because the full-bandwidth check above still needs the figures of the round that
  // just ended.
  if (is_round_start) {
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

// A full window means the window is the limit, not the application. While draining, a window more
// than half used with little room left is not marked either, since that mode holds sending back on
// purpose.
void BbrSender::MaybeAppLimited(int64_t bytes_in_flight) {
  const int64_t cwnd = GetCongestionWindow();
  if (bytes_in_flight >= cwnd) return;
  const int64_t available = cwnd - bytes_in_flight;
  const bool drain_limited = mode_ == Mode::kDrain && bytes_in_flight > cwnd / 2;
  if (!drain_limited || available > kDrainAppLimitedSlackPackets * max_datagram_size_) {
    sampler_.OnAppLimited();
  }
}

// A round ends when a packet sent after its start is acknowledged. If 50 was the last sent at the
// start, acknowledgements up to 50 stay in the round; 51 opens the next, which ends at whatever
// has been sent by then.
bool BbrSender::UpdateRoundTripCounter(int64_t last_acked) {
  if (current_round_trip_end_ == -1 || last_acked > current_round_trip_end_) {
    ++round_trip_count_;
    current_round_trip_end_ = last_sent_packet_;
    return true;
  }
  return false;
}

void BbrSender::UpdateRecoveryState(int64_t last_acked, bool has_losses, bool is_round_start) {
  // Each loss pushes the end out, so recovery lasts until a packet sent after the latest loss is
  // acknowledged in an event without losses.
  if (has_losses) end_recovery_at_ = last_sent_packet_;
  switch (recovery_state_) {
    case Recovery::kNone:
      if (has_losses) {
        recovery_state_ = Recovery::kConservation;
        // Zero asks the window calculation later in this event to start from the bytes in flight.
        recovery_window_ = 0;
        // Conservation lasts a whole round: the round restarts now.
        current_round_trip_end_ = last_sent_packet_;
      }
      break;
    case Recovery::kConservation:
      if (is_round_start) recovery_state_ = Recovery::kGrowth;
      // Growth shares the exit test, so conservation can also end directly when the end point has
      // been passed.
      [[fallthrough]];
    case Recovery::kGrowth:
      if (!has_losses && last_acked > end_recovery_at_) recovery_state_ = Recovery::kNone;
      break;
  }
}

// An expired minimum is replaced even by a higher sample, which lets the estimate follow a path
// that became longer. An equal sample does not renew the timestamp. The result reports the expiry,
// which triggers the round-trip probe.
bool BbrSender::MaybeUpdateMinRtt(int64_t now, int64_t sample_rtt) {
  const bool expired = min_rtt_ != 0 && now > min_rtt_timestamp_ + kMinRttExpiry;
  if (expired || sample_rtt < min_rtt_ || min_rtt_ == 0) {
    min_rtt_ = sample_rtt;
    min_rtt_timestamp_ = now;
  }
  return expired;
}

void BbrSender::UpdateGainCyclePhase(int64_t now, int64_t prior_in_flight, bool has_losses) {
  // One minimum round trip is the normal length of a phase; the two conditions below lengthen or
  // shorten it.
  bool should_advance = now - last_cycle_start_ > GetMinRtt();
  // A probing phase lasts until the pipe is full or a loss shows the path is.
  if (pacing_gain_ > 1.0 && !has_losses &&
      prior_in_flight < GetTargetCongestionWindow(pacing_gain_)) {
    should_advance = false;
  }
  // The draining phase ends as soon as the queue it drains is gone.
  if (pacing_gain_ < 1.0 && bytes_in_flight_ <= GetTargetCongestionWindow(1.0)) {
    should_advance = true;
  }
  if (should_advance) {
    cycle_current_offset_ = (cycle_current_offset_ + 1) % kGainCycleLength;
    last_cycle_start_ = now;
    pacing_gain_ = kPacingGain[cycle_current_offset_];
  }
}

// Looks for bandwidth that has stopped growing, once per round. A round that meets the growth
// target resets the count and sets a new baseline. Application-limited rounds are skipped because
// their flat rate says nothing about the path.
void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& last_send_state) {
  if (last_sample_is_app_limited_) return;
  const Bandwidth target = Scale(bandwidth_at_last_round_, kStartupGrowthTarget);
  if (BandwidthEstimate() >= target) {
    bandwidth_at_last_round_ = BandwidthEstimate();
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  ++rounds_without_bandwidth_gain_;
  bool loss_exit = false;
  // Heavy loss ends startup early, but only in a round without enough growth. Both the number of
  // loss events and the lost share of the bytes in flight must be high.
  if (num_loss_events_in_round_ >= kStartupLossEvents && last_send_state.is_valid) {
    const int64_t in_flight_at_send = last_send_state.bytes_in_flight;
    loss_exit = in_flight_at_send > 0 && bytes_lost_in_round_ > 0 &&
                static_cast<double>(bytes_lost_in_round_) >
                    static_cast<double>(in_flight_at_send) * kStartupLossThreshold;
  }
  if (rounds_without_bandwidth_gain_ >= kStartupRounds || loss_exit) is_at_full_bandwidth_ = true;
}

void BbrSender::MaybeExitStartupOrDrain(int64_t now) {
  if (mode_ == Mode::kStartup && is_at_full_bandwidth_) {
    mode_ = Mode::kDrain;
    pacing_gain_ = kDrainGain;
    congestion_window_gain_ = kHighCwndGain;
  }
  // Tested right after the switch above, so a queue that is already small passes through draining
  // within one event.
  if (mode_ == Mode::kDrain && bytes_in_flight_ <= GetTargetCongestionWindow(1.0)) {
    EnterProbeBandwidthMode(now);
  }
}

void BbrSender::MaybeEnterOrExitProbeRtt(int64_t now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != Mode::kProbeRtt) {
    mode_ = Mode::kProbeRtt;
    pacing_gain_ = 1.0;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == Mode::kProbeRtt) {
    // The reduced window holds the rate down, so samples taken now are marked and cannot lower the
    // estimate.
    sampler_.OnAppLimited();
    // Zero means the wait for the in-flight bytes to fall is still on; the timer starts only after
    // they have.
    if (exit_probe_rtt_at_ == 0) {
      if (bytes_in_flight_ < min_congestion_window_ + kProbeRttSlack) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      // Leaving needs both the minimum time and a full round, so that at least one round trip is
      // measured with the queue empty.
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        // Without a fresh timestamp the old minimum would count as expired again and start another
        // probe.
        min_rtt_timestamp_ = now;
        if (!is_at_full_bandwidth_) {
          EnterStartupMode();
        } else {
          EnterProbeBandwidthMode(now);
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

void BbrSender::EnterStartupMode() {
  mode_ = Mode::kStartup;
  pacing_gain_ = kHighGain;
  congestion_window_gain_ = kHighCwndGain;
}

void BbrSender::EnterProbeBandwidthMode(int64_t now) {
  mode_ = Mode::kProbeBandwidth;
  congestion_window_gain_ = kProbeCwndGain;
  // A random phase other than the draining one: starting there would give up bandwidth
  // before any was probed for.
  int offset = static_cast<int>((random_() % 10000) % (kGainCycleLength - 1));
  // Skips index 1, the draining phase. With a cycle of 8 the draw is 0 to 6: 0 stays, and 1 to 6
  // become 2 to 7.
  if (offset >= 1) ++offset;
  cycle_current_offset_ = offset;
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGain[cycle_current_offset_];
}

void BbrSender::CalculatePacingRate() {
  if (BandwidthEstimate() == 0) return;
  const Bandwidth target = Scale(BandwidthEstimate(), pacing_gain_);
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
    return;
  }
  // The first real round-trip measurement sets the rate from the initial window, without the
  // startup gain.
  if (pacing_rate_ == 0 && rtt_stats_ && rtt_stats_->MinRTT() > 0) {
    pacing_rate_ = BandwidthFromDelta(initial_congestion_window_, rtt_stats_->MinRTT());
    return;
  }
  // During startup the rate can rise but not fall, so one low estimate does not slow the search.
  pacing_rate_ = std::max(pacing_rate_, target);
}

void BbrSender::CalculateCongestionWindow(int64_t bytes_acked) {
  // The stored window is left as it is, so sending resumes from it after the probe.
  if (mode_ == Mode::kProbeRtt) return;
  int64_t target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) target += sampler_.MaxAckHeight();
  if (is_at_full_bandwidth_) {
    // Growth is limited to the acknowledged bytes, while a drop to the target is immediate. With a
    // target of 100,000 and a window of 95,000, 3000 acknowledged bytes give 98,000 and 8000 give
    // 100,000.
    congestion_window_ = std::min(target, congestion_window_ + bytes_acked);
  } else if (congestion_window_ < target ||
             sampler_.TotalBytesAcked() < initial_congestion_window_) {
    congestion_window_ += bytes_acked;
  }
  // The upper bound is raised to the minimum if needed, because clamp requires ordered bounds.
  congestion_window_ = std::clamp(congestion_window_, min_congestion_window_,
                                  std::max(max_congestion_window_, min_congestion_window_));
}

// Shrinks by the losses and, in the growth state, adds the acknowledged bytes: 50,000 less 6000
// lost plus 4000 acknowledged is 48,000. The floor of bytes in flight plus acknowledged bytes lets
// new data replace what was delivered.
void BbrSender::CalculateRecoveryWindow(int64_t bytes_acked, int64_t bytes_lost) {
  if (recovery_state_ == Recovery::kNone) return;
  if (recovery_window_ == 0) {
    recovery_window_ = std::max(bytes_in_flight_ + bytes_acked, min_congestion_window_);
    return;
  }
  if (recovery_window_ >= bytes_lost) {
    recovery_window_ -= bytes_lost;
  } else {
    recovery_window_ = max_datagram_size_;
  }
  if (recovery_state_ == Recovery::kGrowth) recovery_window_ += bytes_acked;
  recovery_window_ = std::max(recovery_window_, bytes_in_flight_ + bytes_acked);
  recovery_window_ = std::max(recovery_window_, min_congestion_window_);
}

}  // namespace qrvn::quic
