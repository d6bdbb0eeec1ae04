// Private to the stack: what a TCP sender knows of the data it has out, and how it finds what was
// lost. The SACK scoreboard (RFC 6675) holds what the peer reported held above the cumulative
// ACK; the record of sent segments lets RACK (RFC 8985, 6) find losses by time rather than by
// the count of segments above a hole; the tail loss probe (RFC 8985, 7) makes the peer speak
// when the ACKs stop. All of it is sequence numbers and times: the connection keeps the bytes,
// the timers and the congestion window, and passes in the time, its send variables and its
// round-trip estimates.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "kit/net/conn.h"
#include "kit/netstack/packet.h"

namespace kit::netstack {

// Sequence numbers compared modulo 2^32 (RFC 9293, 3.4).
inline bool SeqLt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool SeqLe(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
inline bool SeqGt(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline bool SeqGe(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }
inline uint32_t SeqMin(uint32_t a, uint32_t b) { return SeqLt(a, b) ? a : b; }
inline uint32_t SeqMax(uint32_t a, uint32_t b) { return SeqGt(a, b) ? a : b; }

// Duplicate ACKs (without SACK), or SACKed segments before any reordering was seen (with it),
// that mean a loss (RFC 5681, 3.2; RFC 8985, 6.2).
inline constexpr int kDupThresh = 3;
// SACKed ranges remembered; a peer that reports more only makes us send some data again.
inline constexpr size_t kMaxScoreboard = 64;
// What a tail loss probe allows for an ACK the peer delays (RFC 8985, 7.2: WCDelAckT).
inline constexpr auto kDelayedAckAllowance = std::chrono::milliseconds(200);

// TSval of a moment: a millisecond clock with the connection's random offset (RFC 7323, 5.4).
inline uint32_t TsValAt(net::Clock::time_point t, uint32_t offset) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return static_cast<uint32_t>(ms) + offset;
}

// The connection's round-trip estimates (whole milliseconds, as it keeps them), as the loss
// detection reads them.
struct RoundTrips {
  bool measured = false;  // none of the others means anything before the first sample
  std::chrono::milliseconds min{}, smoothed{};
};

// What the peer holds above snd_una: sorted, disjoint, not adjacent ranges.
class SackScoreboard {
 public:
  // Adds the blocks of an ACK; returns the bytes newly SACKed. Blocks at or below the
  // cumulative ACK (D-SACK) or beyond what was sent say nothing.
  uint32_t Update(const TcpHeader& h, uint32_t snd_una, uint32_t snd_max);
  // snd_una moved: forgets what lies below it (everything once all is acknowledged).
  void Prune(uint32_t snd_una, uint32_t snd_max);
  // The first SACKed sequence number from `seq` on, or `data_end`.
  uint32_t HoleEnd(uint32_t seq, uint32_t data_end) const;
  // `seq`, or where the SACKed range it falls in ends.
  uint32_t SkipSacked(uint32_t seq) const;
  const std::vector<SackBlock>& Blocks() const { return blocks_; }

 private:
  std::vector<SackBlock> blocks_;
};

// The data segments from snd_una on, as sent (kept only with SACK), and RACK's view of them:
// the most recently sent segment known delivered (by the order of sending, which is exact where
// times are equal), its round trip, the highest delivered sequence number, and whether the
// network was seen to reorder.
//
// Each ACK costs what it changed, not the window: the segments are kept by sequence number (a
// ring, found by binary search), and those neither SACKed nor found lost are also linked in the
// order they were last sent, so that loss detection walks from the oldest sending and stops at
// the first one sent after the newest delivered. Counters keep the pipe, the SACKed segments and
// the lost ones. The times given to NoteSent must not go back (the stack's clock is monotonic):
// the order of sending is then also the order of the send times.
class Rack {
 public:
  struct Segment {
    uint32_t start = 0, end = 0;
  };
  // What a loss detection pass found: whether some segment is lost, and how long until the
  // next one that may still arrive is lost too (none: no such segment).
  struct Detection {
    bool lost = false;
    std::optional<net::Clock::duration> wait;
  };
  // How the ACK and the connection tell whether a segment sent twice was delivered by its last
  // sending: the timestamp the ACK echoes (when both ends use them) and the connection's
  // timestamp offset.
  struct Echo {
    std::optional<uint32_t> ts_ecr;
    uint32_t ts_offset = 0;
  };

  // Where the connection's sequence numbers start.
  void Begin(uint32_t iss) { fack_ = iss; }
  // Records [seq, seq + n) as sent at `now`: new data beyond `snd_max`, or again.
  void NoteSent(uint32_t seq, uint32_t n, uint32_t snd_max, net::Clock::time_point now);
  // snd_una moved: forgets what lies below it (everything once all is acknowledged).
  void Prune(uint32_t snd_una, uint32_t snd_max);
  // RFC 8985, 6.2 steps 1-3: notes the segments an ACK delivers, cumulatively or by the SACK
  // scoreboard (already updated with it).
  void OnAck(uint32_t ack, const SackScoreboard& sacked, const Echo& echo, const RoundTrips& rtt,
             net::Clock::time_point now);
  // RFC 8985, 6.2 steps 4-5: marks the segments found lost. `recovering`: in recovery, or
  // snd_una has not passed the point where the last recovery or timeout began.
  Detection DetectLoss(bool recovering, const RoundTrips& rtt, net::Clock::time_point now);

  // RFC 6675, 4 (with SACK): the bytes the network still holds: sent and neither SACKed nor
  // found lost.
  uint32_t Pipe(uint32_t snd_una) const;
  // The first segment found lost and not sent again since, at most `mss` of it.
  bool NextLost(uint32_t snd_una, uint32_t mss, uint32_t& seq, uint32_t& n) const;
  bool Empty() const { return count_ == 0; }
  // The segment sent last; not Empty().
  Segment Last() const {
    const Sent& s = Nth(count_ - 1);
    return {s.start, s.end};
  }

 private:
  // A segment's id: its place in the order of all segments ever kept, so that it survives the
  // ring dropping segments in front of it or growing.
  using Id = uint64_t;
  static constexpr Id kNone = ~Id{0};
  struct Sent {
    uint32_t start = 0, end = 0;
    net::Clock::time_point xmit;
    uint64_t order = 0;   // of that sending among all of the connection's
    bool rexmit = false;  // sent more than once
    bool sacked = false;
    bool lost = false;  // found lost and not sent again since
    // Neighbours in the order of sending, while in flight (neither SACKed nor lost).
    Id prev = kNone, next = kNone;
  };

  const Sent& Nth(size_t i) const { return ring_[(first_ + i) & (ring_.size() - 1)]; }
  Sent& Nth(size_t i) { return ring_[(first_ + i) & (ring_.size() - 1)]; }
  Sent& At(Id id) { return Nth(static_cast<size_t>(id - base_)); }
  const Sent& At(Id id) const { return Nth(static_cast<size_t>(id - base_)); }
  // The index of the first segment from `from` on that ends after `seq`.
  size_t FirstEndingAfter(uint32_t seq, size_t from) const;
  void PushBack(const Sent& seg);
  void Clear();
  // The flight list: appends a segment at the newest end, or takes one out.
  void Link(Id id);
  void Unlink(Id id);
  // The segment leaves the flight list, or the lost set, for good or for a new sending.
  void Leave(Id id);
  // A segment not yet SACKed that `block` may cover: SACKed and delivered when it does.
  void CheckSacked(size_t i, const SackBlock& block, const Echo& echo, const RoundTrips& rtt,
                   net::Clock::time_point now);
  void Delivered(const Sent& seg, const Echo& echo, const RoundTrips& rtt,
                 net::Clock::time_point now);
  std::optional<net::Clock::duration> ReorderingWindow(bool recovering,
                                                       const RoundTrips& rtt) const;

  // The segments by sequence number: `count_` of them from ring index `first_`, the first with
  // id `base_`. The ring's size is a power of two, or none while nothing is out.
  std::vector<Sent> ring_;
  size_t first_ = 0, count_ = 0;
  Id base_ = 0;
  // The flight list's oldest and newest sending.
  Id oldest_ = kNone, newest_ = kNone;
  // The lost segments not SACKed, by id, which is by sequence number.
  std::set<Id> lost_;
  // The bytes of the segments in flight, and the count of the SACKed ones.
  uint32_t pipe_ = 0;
  size_t sacked_ = 0;
  // The scoreboard as the last ACK left it: an ACK covers with SACK only segments that overlap
  // what it adds to it (and the first one, which a partial ACK may have cut).
  std::vector<SackBlock> seen_;

  uint64_t sendings_ = 0, order_ = 0;
  uint32_t fack_ = 0;
  net::Clock::duration rtt_{};
  bool valid_ = false, reordering_seen_ = false;
};

// The tail loss probe outstanding: up to which sequence number, and whether it sent data again
// (or new data).
class TailLossProbe {
 public:
  // The probe timeout: two round trips (a second before any), with room for a delayed ACK when
  // only one segment is out.
  static net::Clock::duration Timeout(const RoundTrips& rtt, uint32_t flight, uint32_t mss);
  // A D-SACK (RFC 2883): the first block reports data at or below the cumulative ACK, or within
  // the second block.
  static bool HasDsack(const TcpHeader& h);

  bool Active() const { return active_; }
  void Sent(uint32_t end, bool rexmit) {
    active_ = true;
    end_ = end;
    rexmit_ = rexmit;
  }
  void Cancel() { active_ = false; }
  // RFC 8985, 7.4: once the probe is acknowledged it is over; true when it sent data again and
  // the peer did not report that as a duplicate: the probe repaired a loss.
  bool OnAck(const TcpHeader& h);

 private:
  uint32_t end_ = 0;
  bool active_ = false, rexmit_ = false;
};

}  // namespace kit::netstack
