#include "kit/netstack/congestion.h"

#include <algorithm>
#include <cmath>

namespace kit::netstack {

void CongestionController::Reset(uint32_t mss) {
  mss_ = std::max<uint32_t>(mss, 1);
  cwnd_ = std::min<uint32_t>(10 * mss_, std::max<uint32_t>(2 * mss_, 14600));
  ssthresh_ = UINT32_MAX;
}

void CongestionController::SlowStart(uint32_t acked) {
  cwnd_ += std::min(acked, mss_);
}

std::unique_ptr<CongestionController> NewCongestionController(Congestion kind, uint32_t mss) {
  std::unique_ptr<CongestionController> c;
  if (kind == Congestion::kNewReno) {
    c = std::make_unique<NewRenoController>();
  } else {
    c = std::make_unique<CubicController>();
  }
  c->Reset(mss);
  return c;
}

// --- NewReno ---------------------------------------------------------------------------------

void NewRenoController::OnAck(uint32_t acked, std::chrono::microseconds, Clock::time_point) {
  if (cwnd_ < ssthresh_) {
    SlowStart(acked);
    return;
  }
  // RFC 5681 (3): one segment per window's worth of acknowledged bytes.
  bytes_acked_ += acked;
  if (bytes_acked_ >= cwnd_) {
    bytes_acked_ -= cwnd_;
    cwnd_ += mss_;
  }
}

void NewRenoController::OnLoss(uint32_t flight, Clock::time_point) {
  ssthresh_ = std::max(flight / 2, 2 * mss_);
  cwnd_ = ssthresh_;
  bytes_acked_ = 0;
}

void NewRenoController::OnTimeout(uint32_t flight, Clock::time_point) {
  ssthresh_ = std::max(flight / 2, 2 * mss_);
  cwnd_ = mss_;
  bytes_acked_ = 0;
}

// --- CUBIC -----------------------------------------------------------------------------------

void CubicController::Reduce(uint32_t flight) {
  double cw = double(cwnd_) / mss_;
  // Fast convergence: a window that did not get back to the last maximum releases bandwidth.
  w_max_ = cw < w_max_ ? cw * (1 + kBeta) / 2 : cw;
  ssthresh_ = std::max(static_cast<uint32_t>(flight * kBeta), 2 * mss_);
  in_epoch_ = false;
  carry_ = 0;
}

void CubicController::OnLoss(uint32_t flight, Clock::time_point) {
  Reduce(flight);
  cwnd_ = ssthresh_;
}

void CubicController::OnTimeout(uint32_t flight, Clock::time_point) {
  Reduce(flight);
  cwnd_ = mss_;
}

void CubicController::OnAck(uint32_t acked, std::chrono::microseconds srtt,
                            Clock::time_point now) {
  if (cwnd_ < ssthresh_) {
    SlowStart(acked);
    return;
  }
  const double mss = mss_;
  const double cw = cwnd_ / mss;
  if (!in_epoch_) {
    // A congestion avoidance stage begins.
    in_epoch_ = true;
    epoch_ = now;
    if (w_max_ <= cw) {
      w_max_ = cw;
      k_ = 0;
    } else {
      k_ = std::cbrt((w_max_ - cw) / kC);
    }
    w_est_ = cw;
  }
  const double t = std::chrono::duration<double>(now - epoch_).count();
  const double rtt = std::chrono::duration<double>(srtt).count();
  // The Reno-friendly estimate grows by alpha segments per window acknowledged; alpha is 1
  // once the estimate passed the old maximum.
  double alpha = w_est_ < w_max_ ? 3 * (1 - kBeta) / (1 + kBeta) : 1.0;
  w_est_ += alpha * (acked / mss) / cw;
  double w_cubic = kC * std::pow(t - k_, 3) + w_max_;
  if (w_cubic < w_est_) {
    cwnd_ = std::max(cwnd_, static_cast<uint32_t>(w_est_ * mss));
    return;
  }
  // Concave or convex region: grow towards W(t + RTT), by at most half the window per RTT.
  double target = std::clamp(kC * std::pow(t + rtt - k_, 3) + w_max_, cw, 1.5 * cw);
  double inc = (target - cw) / cw * acked + carry_;
  double whole = std::floor(inc);
  carry_ = inc - whole;
  cwnd_ += static_cast<uint32_t>(whole);
}

}  // namespace kit::netstack
