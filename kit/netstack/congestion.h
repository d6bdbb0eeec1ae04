// Congestion controllers for the stack's TCP. A controller owns the congestion window and the
// slow start threshold (both in bytes) and hears of three things: new data acknowledged outside
// loss recovery, the start of a loss recovery, and a retransmission timeout. Which segments to
// send again is the connection's business, not the controller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "kit/netstack/stack.h"

namespace kit::netstack {

class CongestionController {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~CongestionController() = default;
  // Starts with the initial window of RFC 6928 for segments of `mss` bytes.
  void Reset(uint32_t mss);
  // `acked` bytes newly acknowledged while not in loss recovery; `srtt` the smoothed round
  // trip time (0 while unknown).
  virtual void OnAck(uint32_t acked, std::chrono::microseconds srtt, Clock::time_point now) = 0;
  // A loss detected by acknowledgements: recovery starts with `flight` bytes outstanding.
  virtual void OnLoss(uint32_t flight, Clock::time_point now) = 0;
  // A retransmission timeout with `flight` bytes outstanding.
  virtual void OnTimeout(uint32_t flight, Clock::time_point now) = 0;

  uint32_t Cwnd() const { return cwnd_; }
  uint32_t Ssthresh() const { return ssthresh_; }
  uint32_t Mss() const { return mss_; }

 protected:
  // Slow start (RFC 5681, 3.1, with appropriate byte counting limited to one segment).
  void SlowStart(uint32_t acked);

  uint32_t mss_ = 536;
  uint32_t cwnd_ = 0;
  uint32_t ssthresh_ = UINT32_MAX;
};

// RFC 5681 congestion avoidance: one segment per round trip, half the flight on a loss.
class NewRenoController final : public CongestionController {
 public:
  void OnAck(uint32_t acked, std::chrono::microseconds srtt, Clock::time_point now) override;
  void OnLoss(uint32_t flight, Clock::time_point now) override;
  void OnTimeout(uint32_t flight, Clock::time_point now) override;

 private:
  uint32_t bytes_acked_ = 0;
};

// CUBIC (RFC 9438): after a loss the window follows W(t) = C*(t-K)^3 + W_max, with the
// Reno-friendly estimate as its floor, and fast convergence.
class CubicController final : public CongestionController {
 public:
  static constexpr double kC = 0.4;
  static constexpr double kBeta = 0.7;

  void OnAck(uint32_t acked, std::chrono::microseconds srtt, Clock::time_point now) override;
  void OnLoss(uint32_t flight, Clock::time_point now) override;
  void OnTimeout(uint32_t flight, Clock::time_point now) override;

  // The state of the current congestion avoidance stage, in segments and seconds.
  double WMax() const { return w_max_; }
  double K() const { return k_; }
  double WEst() const { return w_est_; }

 private:
  void Reduce(uint32_t flight);

  double w_max_ = 0;        // the window just before the last reduction
  double k_ = 0;            // time for W(t) to climb back to w_max_
  double w_est_ = 0;        // Reno-friendly estimate
  double carry_ = 0;        // fractions of a byte not yet added to cwnd_
  bool in_epoch_ = false;   // a congestion avoidance stage has started
  Clock::time_point epoch_;
};

std::unique_ptr<CongestionController> NewCongestionController(Congestion kind, uint32_t mss);

}  // namespace kit::netstack
