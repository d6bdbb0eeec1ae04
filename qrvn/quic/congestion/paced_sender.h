// What the senders here (BBR and Brutal) share: they work from the whole acknowledgement
// (OnCongestionEventEx), so the per-packet callbacks do nothing; sending is limited by the
// window and paced by a token bucket refilled at the sender's pacing rate; the datagram size
// only grows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kit/quic/congestion.h"
#include "qrvn/quic/congestion/pacer.h"

namespace qrvn::quic {

// Receives the controllers' error lines (internal errors that are survived); none: discarded.
using CongestionLog = std::function<void(const std::string&)>;

class PacedSender : public kit::quic::CongestionController {
 public:
  // kit::quic::CongestionController
  bool CanSend(int64_t bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  bool HasPacingBudget(int64_t now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(int64_t, int64_t, int64_t) override {}
  void OnPacketAcked(int64_t, int64_t, int64_t, int64_t) override {}
  void OnRetransmissionTimeout(bool) override {}
  // A size below the current one is an internal error: it is logged and ignored.
  void SetMaxDatagramSize(int64_t bytes) override;
  void SetRTTStatsProvider(const kit::quic::RTTStats* stats) override { rtt_stats_ = stats; }
  int64_t TimeUntilSend(int64_t) override { return pacer_.TimeUntilSend(); }

  // Sets the datagram size of the sender and its pacer, smaller or not: for the installer,
  // which gives the connection's packet size to a sender built with a larger default.
  void ResetMaxDatagramSize(int64_t bytes);
  int64_t MaxDatagramSize() const { return max_datagram_size_; }
  const Pacer& GetPacer() const { return pacer_; }

 protected:
  // The pacer starts with `pacer_datagram_size`, `pacer_budget` and `burst_interval` (see
  // Pacer), whatever the sender's own datagram size.
  PacedSender(int64_t max_datagram_size, int64_t pacer_datagram_size, int64_t pacer_budget,
              int64_t burst_interval, CongestionLog log);

  // The pacer's refill rate in bytes per second; never 0.
  virtual int64_t PacerBandwidth() const = 0;

  const kit::quic::RTTStats* rtt_stats_ = nullptr;
  CongestionLog log_;
  Pacer pacer_;
  int64_t max_datagram_size_;
};

}  // namespace qrvn::quic
