// BBR version 1 as a QUIC congestion controller: start-up, drain, bandwidth probing with an
// eight-phase pacing-gain cycle and minimum-RTT probing, driven by the delivery-rate sampler,
// with loss recovery beside the modes and its own token-bucket pacer.
//
// Every time comes from the caller (the connection's monotonic nanoseconds); the random start
// of the gain cycle comes from an injectable source.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qrvn/quic/congestion/bandwidth_sampler.h"
#include "qrvn/quic/congestion/paced_sender.h"
#include "qrvn/quic/congestion/windowed_filter.h"

namespace qrvn::quic {

class BbrSender final : public PacedSender {
 public:
  enum class Mode { kStartup = 0, kDrain = 1, kProbeBandwidth = 2, kProbeRtt = 3 };
  enum class Recovery { kNone = 0, kConservation = 1, kGrowth = 2 };

  static constexpr int64_t kMinCongestionWindow = 5120;
  static constexpr double kHighGain = 2.885;
  static constexpr double kHighCwndGain = 2.0;
  static constexpr double kDrainGain = 1.0 / 2.885;
  static constexpr double kProbeCwndGain = 2.0;
  static constexpr double kStartupGrowthTarget = 1.25;
  static constexpr uint64_t kStartupRounds = 3;
  static constexpr int64_t kStartupLossEvents = 8;
  static constexpr double kStartupLossThreshold = 0.02;
  static constexpr uint64_t kBandwidthWindowRounds = 10;
  static constexpr int64_t kMinRttExpiry = 10 * kNanosPerSecond;
  static constexpr int64_t kDefaultRtt = 100 * kNanosPerMilli;
  static constexpr int64_t kProbeRttTime = 200 * kNanosPerMilli;
  static constexpr int64_t kProbeRttSlack = 1452;  // bytes above the minimum window
  static constexpr int64_t kDrainAppLimitedSlackPackets = 10;
  static constexpr int kGainCycleLength = 8;
  static constexpr double kPacingGain[kGainCycleLength] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
  // The pacer's start, whatever the datagram size given.
  static constexpr int64_t kPacerDatagramSize = 1280;
  static constexpr int64_t kPacerInitialBudget = 10 * kPacerDatagramSize;
  static constexpr int64_t kPacerBurstInterval = 2 * kNanosPerMilli;
  static constexpr int64_t kMinPacingRate = 65536;  // bytes per second

  // Uniform over at least 0..9999; none: a process-wide generator seeded at random.
  using RandomFunc = std::function<uint32_t()>;

  BbrSender(int64_t max_datagram_size, int64_t initial_window, int64_t max_window,
            RandomFunc random = {}, CongestionLog log = {});

  // kit::quic::CongestionController (the rest is PacedSender's)
  int64_t GetCongestionWindow() override;
  bool InRecovery() override { return recovery_state_ != Recovery::kNone; }
  bool InSlowStart() override { return mode_ == Mode::kStartup; }
  void OnPacketSent(int64_t sent_time, int64_t bytes_in_flight, int64_t packet_number,
                    int64_t bytes, bool retransmittable) override;
  void OnCongestionEventEx(int64_t prior_in_flight, int64_t event_time,
                           std::span<const kit::quic::AckedPacketInfo> acked,
                           std::span<const kit::quic::LostPacketInfo> lost) override;

  // Bits per second; before the rate is first set, the high gain over the initial window per
  // RTT.
  Bandwidth PacingRate() const;
  Bandwidth BandwidthEstimate() const { return max_bandwidth_.Best(); }

  // For tests and diagnostics.
  Mode GetMode() const { return mode_; }
  Recovery GetRecovery() const { return recovery_state_; }
  double PacingGain() const { return pacing_gain_; }
  double CongestionWindowGain() const { return congestion_window_gain_; }
  int CycleOffset() const { return cycle_current_offset_; }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  uint64_t RoundTripCount() const { return round_trip_count_; }
  int64_t MinRtt() const { return min_rtt_; }
  int64_t BytesInFlight() const { return bytes_in_flight_; }
  int64_t RecoveryWindow() const { return recovery_window_; }
  int64_t NumLossEventsInRound() const { return num_loss_events_in_round_; }
  int64_t BytesLostInRound() const { return bytes_lost_in_round_; }
  uint64_t RoundsWithoutBandwidthGain() const { return rounds_without_bandwidth_gain_; }
  // The pacer's refill rate in bytes per second.
  int64_t PacerBandwidth() const override;
  const BandwidthSampler& Sampler() const { return sampler_; }

 private:
  int64_t GetMinRtt() const;
  int64_t GetTargetCongestionWindow(double gain) const;
  void MaybeAppLimited(int64_t bytes_in_flight);
  bool UpdateRoundTripCounter(int64_t last_acked);
  void UpdateRecoveryState(int64_t last_acked, bool has_losses, bool is_round_start);
  bool MaybeUpdateMinRtt(int64_t now, int64_t sample_rtt);
  void UpdateGainCyclePhase(int64_t now, int64_t prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached(const SendTimeState& last_send_state);
  void MaybeExitStartupOrDrain(int64_t now);
  void MaybeEnterOrExitProbeRtt(int64_t now, bool is_round_start, bool min_rtt_expired);
  void EnterStartupMode();
  void EnterProbeBandwidthMode(int64_t now);
  void CalculatePacingRate();
  void CalculateCongestionWindow(int64_t bytes_acked);
  void CalculateRecoveryWindow(int64_t bytes_acked, int64_t bytes_lost);

  RandomFunc random_;
  Mode mode_ = Mode::kStartup;
  BandwidthSampler sampler_;
  uint64_t round_trip_count_ = 0;
  int64_t last_sent_packet_ = -1;
  int64_t current_round_trip_end_ = -1;
  int64_t num_loss_events_in_round_ = 0;
  int64_t bytes_lost_in_round_ = 0;
  struct BandwidthLess {
    bool operator()(Bandwidth a, Bandwidth b) const { return a < b; }
  };
  WindowedMaxFilter<Bandwidth, BandwidthLess> max_bandwidth_{kBandwidthWindowRounds};
  int64_t min_rtt_ = 0;
  int64_t min_rtt_timestamp_ = 0;
  int64_t congestion_window_;
  int64_t initial_congestion_window_;
  int64_t max_congestion_window_;
  int64_t min_congestion_window_ = kMinCongestionWindow;
  Bandwidth pacing_rate_ = 0;
  double pacing_gain_ = kHighGain;
  double congestion_window_gain_ = kHighCwndGain;
  int cycle_current_offset_ = 0;
  int64_t last_cycle_start_ = 0;
  bool is_at_full_bandwidth_ = false;
  uint64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  int64_t exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  Recovery recovery_state_ = Recovery::kNone;
  int64_t end_recovery_at_ = -1;
  int64_t recovery_window_;
  int64_t bytes_in_flight_ = 0;
};

}  // namespace qrvn::quic
