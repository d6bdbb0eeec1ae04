#pragma once
// The congestion controller a QUIC connection calls. The connection owns its controller and may
// replace it after the handshake (`Connection::SetCongestionController`); the replacement first
// gets `SetRTTStatsProvider` and then every other call, all on the connection's loop.
//
// Units: byte counts are signed 64-bit; times are monotonic nanoseconds where zero means unset;
// packet numbers are signed 64-bit with -1 meaning none; bandwidths (where a controller has them)
// are bits per second.

#include <cstdint>
#include <span>

namespace kit::quic {

// What the connection knows of round-trip times, read by controllers. All values in nanoseconds,
// zero until the first sample.
class RTTStats {
 public:
  virtual ~RTTStats() = default;
  virtual int64_t MinRTT() const = 0;
  virtual int64_t SmoothedRTT() const = 0;
  virtual int64_t LatestRTT() const = 0;
  virtual int64_t MeanDeviation() const = 0;
};

struct AckedPacketInfo {
  int64_t packet_number = -1;
  int64_t bytes_acked = 0;
  int64_t receive_time = 0;  // when the acknowledgement was processed
};

struct LostPacketInfo {
  int64_t packet_number = -1;
  int64_t bytes_lost = 0;
};

class CongestionController {
 public:
  virtual ~CongestionController() = default;

  // True while `bytes_in_flight` is below the current window.
  virtual bool CanSend(int64_t bytes_in_flight) = 0;
  virtual int64_t GetCongestionWindow() = 0;
  // True when the pacer's budget at `now` covers at least one maximum datagram.
  virtual bool HasPacingBudget(int64_t now) = 0;
  virtual bool InRecovery() = 0;
  virtual bool InSlowStart() = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnCongestionEvent(int64_t packet_number, int64_t bytes_acked,
                                 int64_t prior_in_flight) = 0;
  virtual void OnPacketAcked(int64_t packet_number, int64_t bytes, int64_t prior_in_flight,
                             int64_t event_time) = 0;
  virtual void OnPacketSent(int64_t sent_time, int64_t bytes_in_flight, int64_t packet_number,
                            int64_t bytes, bool retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  virtual void SetMaxDatagramSize(int64_t bytes) = 0;
  // Called once, before any other call. The statistics outlive the controller (the connection
  // owns both and destroys the controller first).
  virtual void SetRTTStatsProvider(const RTTStats* stats) = 0;
  // The earliest monotonic time the next packet may leave; zero means now.
  virtual int64_t TimeUntilSend(int64_t bytes_in_flight) = 0;

  // Called once per processed acknowledgement, with both lists in ascending packet-number order.
  virtual void OnCongestionEventEx(int64_t prior_in_flight, int64_t event_time,
                                   std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;
};

}  // namespace kit::quic
