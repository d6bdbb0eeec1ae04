/*
 * Turns packet sends, acknowledgements and losses into bandwidth and round-trip samples. Each
 * retransmittable send stores a snapshot of the running totals under its packet number. A later
 * acknowledgement looks the snapshot up and derives a send rate and an acknowledgement rate from
 * the difference. A congestion event merges the samples of its packets into one result and then
 * feeds the newly acknowledged bytes to the aggregation tracker. Sends must be reported before
 * their acknowledgements, and records stay until the caller removes obsolete ones.
 */
#include "qrvn/quic/congestion/bandwidth_sampler.h"

#include <algorithm>

#include "qrvn/quic/congestion/pacer.h"

namespace qrvn::quic {

// Computes bytes * 8 * 10^9 / delta: 1250 bytes in 1,000,000 ns give 10,000,000 bits per second.
// An interval of zero or less yields the infinite value, and negative byte counts are taken as
// zero.
Bandwidth BandwidthFromDelta(int64_t bytes, int64_t delta) {
  if (delta <= 0) return kInfiniteBandwidth;
  // In 64 bits when the product fits (a 128-bit division is a library call).
  uint64_t bits = 0;
  // The product fits for up to about 2.3 GB; larger counts take the 128-bit path below.
  if (!__builtin_mul_overflow(static_cast<uint64_t>(std::max<int64_t>(bytes, 0)),
                              8 * static_cast<uint64_t>(kNanosPerSecond), &bits)) {
    const uint64_t r = bits / static_cast<uint64_t>(delta);
    return r > kInfiniteBandwidth ? kInfiniteBandwidth : static_cast<Bandwidth>(r);
  }
  const unsigned __int128 r = static_cast<unsigned __int128>(std::max<int64_t>(bytes, 0)) * 8 *
                              kNanosPerSecond / static_cast<unsigned __int128>(delta);
  return r > kInfiniteBandwidth ? kInfiniteBandwidth : static_cast<Bandwidth>(r);
}

// The inverse of the function above, rounded down: 10,000,000 bits per second over 1,000,000 ns
// make 1250 bytes.
int64_t BytesInTime(Bandwidth bw, int64_t delta) {
  if (delta <= 0) return 0;
  uint64_t product = 0;
  if (!__builtin_mul_overflow(static_cast<uint64_t>(bw), static_cast<uint64_t>(delta), &product)) {
    const uint64_t r = product / (8ull * kNanosPerSecond);
    return r > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(r);
  }
  const unsigned __int128 r = static_cast<unsigned __int128>(bw) *
                              static_cast<unsigned __int128>(delta) / (8ull * kNanosPerSecond);
  const auto max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  return r > max ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(r);
}

// Measures how far an epoch's acknowledged bytes exceed what the bandwidth explains. At 8 Mbit/s,
// an epoch opened with 3000 bytes and followed 1 ms later by 2000 more expects 1000, so the extra
// is 5000 - 1000 = 4000.
int64_t MaxAckHeightTracker::Update(Bandwidth bw, uint64_t round, int64_t last_sent_packet,
                                    int64_t ack_time, int64_t bytes_acked) {
  auto start_epoch = [&] {
    epoch_bytes_ = bytes_acked;
    epoch_start_ = ack_time;
    last_sent_before_epoch_ = last_sent_packet;
    ++epochs_;
  };
  // Zero means that no epoch has begun; the first event just opens one.
  if (epoch_start_ == 0) {
    start_epoch();
    return 0;
  }
  const int64_t delta = ack_time - epoch_start_;
  const int64_t expected = BytesInTime(bw, delta);
  // The comparison leaves out the current event's bytes. Once the earlier ones no longer exceed
  // the expectation, the burst is over and this event opens the next epoch. In the example above,
  // a gap of 4 ms would expect 4000 against 3000 and restart.
  if (static_cast<double>(epoch_bytes_) <= kThreshold * static_cast<double>(expected)) {
    start_epoch();
    return 0;
  }
  epoch_bytes_ += bytes_acked;
  const int64_t extra = epoch_bytes_ - expected;
  filter_.Update({extra, epoch_bytes_, delta, round}, round);
  return extra;
}

void BandwidthSampler::OnPacketSent(int64_t sent_time, int64_t packet_number, int64_t bytes,
                                    int64_t bytes_in_flight, bool retransmittable) {
  last_sent_packet_ = packet_number;
  // Packets that are not retransmittable get no record and count in no total, yet they still move
  // the last sent number that marks the end of an application-limited phase.
  if (!retransmittable) return;
  total_bytes_sent_ += bytes;
  if (bytes_in_flight == 0) {
    // Nothing in flight: the send stands in for the last acknowledgement, so the first packet
    // of a new burst gets a sample of its own.
    last_acked_packet_ack_time_ = sent_time;
    // The total already includes this packet, so its own send interval is empty and the
    // acknowledgement rate alone decides its sample.
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  PacketState p;
  p.sent_time = sent_time;
  p.size = bytes;
  p.total_bytes_sent_at_last_acked_packet = total_bytes_sent_at_last_acked_packet_;
  p.last_acked_packet_sent_time = last_acked_packet_sent_time_;
  p.last_acked_packet_ack_time = last_acked_packet_ack_time_;
  p.send_state = {true,
                  is_app_limited_,
                  total_bytes_sent_,
                  total_bytes_acked_,
                  total_bytes_lost_,
                  bytes_in_flight + bytes};
  packets_.Emplace(packet_number, p);
}

// With packet 40 sent last, acknowledgements up to 40 leave the mark in place and 41 clears it. A
// repeated call moves the end forward to the newest send.
void BandwidthSampler::OnAppLimited() {
  is_app_limited_ = true;
  end_of_app_limited_phase_ = last_sent_packet_;
}

void BandwidthSampler::RemoveObsoletePackets(int64_t least_unacked) {
  packets_.RemoveUpTo(least_unacked);
}

// Takes the lower of two rates, so neither a burst of sends nor a bunch of acknowledgements
// arriving together can inflate the sample. An unknown packet gives an invalid sample and changes
// nothing. The later early returns also give an invalid sample, but by then the packet's bytes are
// already counted.
BandwidthSampler::Sample BandwidthSampler::OnPacketAcked(int64_t ack_time, int64_t packet_number) {
  const PacketState* p = packets_.Get(packet_number);
  if (!p) return {};
  total_bytes_acked_ += p->size;
  total_bytes_sent_at_last_acked_packet_ = p->send_state.total_bytes_sent;
  last_acked_packet_sent_time_ = p->sent_time;
  last_acked_packet_ack_time_ = ack_time;
  last_acked_packet_ = packet_number;
  if (is_app_limited_ && packet_number > end_of_app_limited_phase_) is_app_limited_ = false;
  // No acknowledgement was known when the packet left: nothing to compare with.
  if (p->last_acked_packet_sent_time == 0) return {};

  Bandwidth send_rate = kInfiniteBandwidth;
  if (p->sent_time > p->last_acked_packet_sent_time) {
    send_rate = BandwidthFromDelta(
        p->send_state.total_bytes_sent - p->total_bytes_sent_at_last_acked_packet,
        p->sent_time - p->last_acked_packet_sent_time);
  }
  const int64_t ack_delta = ack_time - p->last_acked_packet_ack_time;
  if (ack_delta <= 0) return {};
  // The total was raised above, so this span includes the packet itself.
  const Bandwidth ack_rate =
      BandwidthFromDelta(total_bytes_acked_ - p->send_state.total_bytes_acked, ack_delta);
  Sample s;
  s.bandwidth = std::min(send_rate, ack_rate);
  s.rtt = ack_time - p->sent_time;
  // The application-limited flag in the sample is the one from the send, not the one that may just
  // have been cleared.
  s.state = p->send_state;
  return s;
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(
    int64_t ack_time, std::span<const kit::quic::AckedPacketInfo> acked,
    std::span<const kit::quic::LostPacketInfo> lost, Bandwidth max_bandwidth, uint64_t round) {
  CongestionEventSample ev;
  SendTimeState last_lost_state;
  for (const auto& l : lost) {
    total_bytes_lost_ += l.bytes_lost;
    if (const PacketState* p = packets_.Get(l.packet_number)) {
      last_lost_state = p->send_state;
      last_lost_state.is_valid = true;
    }
  }
  if (acked.empty()) {
    ev.last_packet_send_state = last_lost_state;
    return ev;
  }
  SendTimeState last_acked_state;
  for (const auto& a : acked) {
    const Sample s = OnPacketAcked(ack_time, a.packet_number);
    if (!s.state.is_valid) continue;
    last_acked_state = s.state;
    if (s.rtt > 0 && (ev.sample_rtt == 0 || s.rtt < ev.sample_rtt)) ev.sample_rtt = s.rtt;
    // The flag follows the fastest sample, since that is the one the sender may put into its
    // bandwidth filter.
    if (s.bandwidth > ev.sample_max_bandwidth) {
      ev.sample_max_bandwidth = s.bandwidth;
      ev.sample_is_app_limited = s.state.is_app_limited;
    }
  }
  if (!last_lost_state.is_valid) {
    ev.last_packet_send_state = last_acked_state;
  } else if (!last_acked_state.is_valid) {
    ev.last_packet_send_state = last_lost_state;
  } else {
    // When both kinds are present, the state of the later-sent packet wins. This relies on the
    // last entry of each list having its highest number.
    ev.last_packet_send_state =
        lost.back().packet_number > acked.back().packet_number ? last_lost_state : last_acked_state;
  }
  // Includes this event's own sample, so a real rise in bandwidth is not mistaken for aggregation.
  max_bandwidth = std::max(max_bandwidth, ev.sample_max_bandwidth);
  const int64_t newly_acked = total_bytes_acked_ - total_bytes_acked_after_last_event_;
  if (newly_acked > 0) {
    total_bytes_acked_after_last_event_ = total_bytes_acked_;
    ev.extra_acked =
        ack_height_.Update(max_bandwidth, round, last_sent_packet_, ack_time, newly_acked);
  }
  return ev;
}

}  // namespace qrvn::quic
