// The delivery-rate bandwidth sampler of the BBR sender: for every acknowledged packet it
// compares the bytes sent and acknowledged since the acknowledgement that preceded the packet's
// send, and keeps an ack-aggregation tracker (how far acknowledgements run ahead of the
// estimated bandwidth) for the window's headroom.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include "kit/quic/congestion.h"
#include "qrvn/quic/congestion/packet_queue.h"
#include "qrvn/quic/congestion/windowed_filter.h"

namespace qrvn::quic {

// Bits per second.
using Bandwidth = uint64_t;
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<Bandwidth>::max();

// bytes sent in `delta` ns, in bits per second (saturating; `delta` must be positive).
Bandwidth BandwidthFromDelta(int64_t bytes, int64_t delta);
// bytes sent in `delta` ns at `bw` (saturating).
int64_t BytesInTime(Bandwidth bw, int64_t delta);

// The connection's totals at the moment a packet left.
struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  int64_t total_bytes_sent = 0;
  int64_t total_bytes_acked = 0;
  int64_t total_bytes_lost = 0;
  int64_t bytes_in_flight = 0;  // including the packet itself
};

struct ExtraAckedEvent {
  int64_t extra_acked = 0;
  int64_t bytes_acked = 0;
  int64_t time_delta = 0;
  uint64_t round = 0;
};
struct ExtraAckedLess {
  bool operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const {
    return a.extra_acked < b.extra_acked;
  }
};

class MaxAckHeightTracker {
 public:
  static constexpr uint64_t kWindowRounds = 10;
  static constexpr double kThreshold = 1.0;

  int64_t Get() const { return filter_.Best().extra_acked; }
  // One event that acknowledged `bytes_acked` new bytes; returns its extra bytes.
  int64_t Update(Bandwidth bw, uint64_t round, int64_t last_sent_packet, int64_t ack_time,
                 int64_t bytes_acked);
  uint64_t NumEpochs() const { return epochs_; }

 private:
  WindowedMaxFilter<ExtraAckedEvent, ExtraAckedLess> filter_{kWindowRounds};
  int64_t epoch_start_ = 0;
  int64_t epoch_bytes_ = 0;
  int64_t last_sent_before_epoch_ = -1;
  uint64_t epochs_ = 0;
};

struct CongestionEventSample {
  Bandwidth sample_max_bandwidth = 0;
  bool sample_is_app_limited = false;
  int64_t sample_rtt = 0;  // lowest non-zero RTT of the event; 0: none
  SendTimeState last_packet_send_state;
  int64_t extra_acked = 0;
};

class BandwidthSampler {
 public:
  void OnPacketSent(int64_t sent_time, int64_t packet_number, int64_t bytes,
                    int64_t bytes_in_flight, bool retransmittable);
  CongestionEventSample OnCongestionEvent(int64_t ack_time,
                                          std::span<const kit::quic::AckedPacketInfo> acked,
                                          std::span<const kit::quic::LostPacketInfo> lost,
                                          Bandwidth max_bandwidth, uint64_t round);
  // Marks the connection application-limited until a packet sent after now is acknowledged.
  void OnAppLimited();
  void RemoveObsoletePackets(int64_t least_unacked);

  int64_t TotalBytesSent() const { return total_bytes_sent_; }
  int64_t TotalBytesAcked() const { return total_bytes_acked_; }
  int64_t TotalBytesLost() const { return total_bytes_lost_; }
  bool IsAppLimited() const { return is_app_limited_; }
  int64_t EndOfAppLimitedPhase() const { return end_of_app_limited_phase_; }
  int64_t MaxAckHeight() const { return ack_height_.Get(); }
  size_t TrackedPackets() const { return packets_.NumberOfPresentEntries(); }

 private:
  struct PacketState {
    int64_t sent_time = 0;
    int64_t size = 0;
    int64_t total_bytes_sent_at_last_acked_packet = 0;
    int64_t last_acked_packet_sent_time = 0;
    int64_t last_acked_packet_ack_time = 0;
    SendTimeState send_state;
  };
  struct Sample {
    Bandwidth bandwidth = 0;
    int64_t rtt = 0;
    SendTimeState state;
  };
  Sample OnPacketAcked(int64_t ack_time, int64_t packet_number);

  int64_t total_bytes_sent_ = 0;
  int64_t total_bytes_acked_ = 0;
  int64_t total_bytes_lost_ = 0;
  int64_t total_bytes_sent_at_last_acked_packet_ = 0;
  int64_t last_acked_packet_sent_time_ = 0;
  int64_t last_acked_packet_ack_time_ = 0;
  int64_t last_sent_packet_ = -1;
  int64_t last_acked_packet_ = -1;
  bool is_app_limited_ = false;
  int64_t end_of_app_limited_phase_ = -1;
  PacketNumberIndexedQueue<PacketState> packets_;
  MaxAckHeightTracker ack_height_;
  int64_t total_bytes_acked_after_last_event_ = 0;
};

}  // namespace qrvn::quic
