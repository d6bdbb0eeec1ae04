// Brutal: a controller that sends at a fixed target rate whatever the losses, raising its
// sending rate by the measured share of packets acknowledged so that about the target arrives;
// and the rate ramp, which moves Brutal's target between a floor and a cap by the loss and the
// queueing delay it sees.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "kit/async/clock.h"
#include "kit/quic/congestion.h"
#include "qrvn/quic/congestion/paced_sender.h"

namespace qrvn::quic {

// Monotonic nanoseconds as the connection counts them: the steady clock since its epoch.
int64_t MonoNanos(const kit::async::Clock& clock);

class BrutalSender final : public PacedSender {
 public:
  static constexpr int64_t kInitialDatagramSize = 1252;
  static constexpr int64_t kInitialBudget = 10 * kInitialDatagramSize;
  static constexpr int64_t kBurstInterval = 4 * kNanosPerMilli;
  static constexpr int64_t kWindowWithoutRtt = 10240;
  static constexpr double kWindowMultiplier = 2.0;
  static constexpr int kSlots = 5;
  static constexpr uint64_t kMinSamples = 50;
  static constexpr double kMinAckRate = 0.8;

  // `bps`: the target in bytes per second (0 becomes 1). `clock` turns the connection's
  // monotonic event times into the wall clock's seconds of the ack-rate slots.
  BrutalSender(uint64_t bps, kit::async::ClockPtr clock, CongestionLog log = {});

  // Stores a new target (bytes per second); 0 becomes 1. Safe from any thread.
  void SetBandwidth(uint64_t bps);
  uint64_t GetBandwidth() const { return bps_.load(std::memory_order_relaxed); }
  double AckRate() const { return ack_rate_; }
  // Counts one event at a wall time (nanoseconds since the Unix epoch).
  void OnWallEvent(int64_t wall_time, uint64_t acked, uint64_t lost);

  // kit::quic::CongestionController (the rest is PacedSender's)
  int64_t GetCongestionWindow() override;
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void OnPacketSent(int64_t sent_time, int64_t bytes_in_flight, int64_t packet_number,
                    int64_t bytes, bool retransmittable) override;
  // The event time is the connection's monotonic time; it is counted at the wall clock's
  // matching second.
  void OnCongestionEventEx(int64_t prior_in_flight, int64_t event_time,
                           std::span<const kit::quic::AckedPacketInfo> acked,
                           std::span<const kit::quic::LostPacketInfo> lost) override;

 private:
  struct PacketInfo {
    int64_t timestamp = 0;  // whole seconds since the Unix epoch
    uint64_t ack_count = 0;
    uint64_t loss_count = 0;
  };
  int64_t PacerBandwidth() const override;

  kit::async::ClockPtr clock_;
  std::atomic<uint64_t> bps_;
  std::array<PacketInfo, kSlots> slots_{};
  double ack_rate_ = 1.0;
};

class RateRamp final : public kit::quic::CongestionController {
 public:
  static constexpr uint64_t kTarget = 22'500'000;
  static constexpr uint64_t kStartRate = 1'250'000;
  static constexpr uint64_t kFloor = 625'000;
  static constexpr int64_t kSpacing = 250 * kNanosPerMilli;
  static constexpr uint64_t kMinSamples = 20;
  static constexpr int64_t kSlowPathSlack = 20 * kNanosPerMilli;

  // `target`: the highest rate in bytes per second. `start`: the first rate; 0 means the
  // smaller of the target and 1,250,000 bytes per second.
  RateRamp(uint64_t target, kit::async::ClockPtr clock, CongestionLog log = {}, uint64_t start = 0);

  uint64_t Current() const { return current_; }
  BrutalSender& Brutal() { return brutal_; }

  bool CanSend(int64_t bytes_in_flight) override { return brutal_.CanSend(bytes_in_flight); }
  int64_t GetCongestionWindow() override { return brutal_.GetCongestionWindow(); }
  bool HasPacingBudget(int64_t now) override { return brutal_.HasPacingBudget(now); }
  bool InRecovery() override { return brutal_.InRecovery(); }
  bool InSlowStart() override { return brutal_.InSlowStart(); }
  void MaybeExitSlowStart() override { brutal_.MaybeExitSlowStart(); }
  void OnCongestionEvent(int64_t pn, int64_t bytes, int64_t prior) override {
    brutal_.OnCongestionEvent(pn, bytes, prior);
  }
  void OnPacketAcked(int64_t pn, int64_t bytes, int64_t prior, int64_t t) override {
    brutal_.OnPacketAcked(pn, bytes, prior, t);
  }
  void OnPacketSent(int64_t sent_time, int64_t bytes_in_flight, int64_t packet_number,
                    int64_t bytes, bool retransmittable) override {
    brutal_.OnPacketSent(sent_time, bytes_in_flight, packet_number, bytes, retransmittable);
  }
  void OnRetransmissionTimeout(bool retransmitted) override {
    brutal_.OnRetransmissionTimeout(retransmitted);
  }
  void SetMaxDatagramSize(int64_t bytes) override { brutal_.SetMaxDatagramSize(bytes); }
  void SetRTTStatsProvider(const kit::quic::RTTStats* stats) override {
    rtt_ = stats;
    brutal_.SetRTTStatsProvider(stats);
  }
  int64_t TimeUntilSend(int64_t bytes_in_flight) override {
    return brutal_.TimeUntilSend(bytes_in_flight);
  }
  void OnCongestionEventEx(int64_t prior_in_flight, int64_t event_time,
                           std::span<const kit::quic::AckedPacketInfo> acked,
                           std::span<const kit::quic::LostPacketInfo> lost) override;

 private:
  BrutalSender brutal_;
  uint64_t target_;
  uint64_t current_;
  int64_t last_;
  uint64_t acked_ = 0;
  uint64_t lost_ = 0;
  const kit::quic::RTTStats* rtt_ = nullptr;
};

}  // namespace qrvn::quic
