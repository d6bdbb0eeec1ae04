#include "kit/netstack/loss.h"

#include <algorithm>
#include <iterator>

namespace kit::netstack {

using net::Clock;

// --- SACK scoreboard (RFC 6675) ----------------------------------------------------------------

uint32_t SackScoreboard::Update(const TcpHeader& h, uint32_t snd_una, uint32_t snd_max) {
  uint32_t newly = 0;
  uint32_t base = SeqMax(snd_una, h.ack);
  for (size_t i = 0; i < h.opts.sack_count; ++i) {
    SackBlock b = h.opts.sack[i];
    if (!SeqLt(b.start, b.end) || SeqLe(b.end, base) || SeqGt(b.end, snd_max)) continue;
    b.start = SeqMax(b.start, base);
    auto it = blocks_.begin();
    while (it != blocks_.end() && SeqLt(it->end, b.start)) ++it;
    uint32_t covered = 0;
    SackBlock merged = b;
    while (it != blocks_.end() && SeqLe(it->start, merged.end)) {
      uint32_t lo = SeqMax(it->start, b.start), hi = SeqMin(it->end, b.end);
      if (SeqLt(lo, hi)) covered += hi - lo;
      merged.start = SeqMin(merged.start, it->start);
      merged.end = SeqMax(merged.end, it->end);
      it = blocks_.erase(it);
    }
    blocks_.insert(it, merged);
    newly += (b.end - b.start) - covered;
    if (blocks_.size() > kMaxScoreboard) blocks_.pop_back();  // forget the highest
  }
  return newly;
}

void SackScoreboard::Prune(uint32_t snd_una, uint32_t snd_max) {
  size_t gone = 0;
  while (gone < blocks_.size() && SeqLe(blocks_[gone].end, snd_una)) ++gone;
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<ptrdiff_t>(gone));
  if (!blocks_.empty() && SeqLt(blocks_[0].start, snd_una)) blocks_[0].start = snd_una;
  if (snd_una == snd_max) std::vector<SackBlock>().swap(blocks_);
}

uint32_t SackScoreboard::HoleEnd(uint32_t seq, uint32_t data_end) const {
  for (const SackBlock& b : blocks_) {
    if (SeqGt(b.end, seq)) return SeqMax(b.start, seq);
  }
  return data_end;
}

uint32_t SackScoreboard::SkipSacked(uint32_t seq) const {
  for (const SackBlock& b : blocks_) {
    if (SeqGe(seq, b.start) && SeqLt(seq, b.end)) seq = b.end;
  }
  return seq;
}

// --- RACK (RFC 8985, 6) ------------------------------------------------------------------------
// A segment is lost when one sent after it has arrived and it is later than that one's round
// trip and a reordering window: time, not the count of segments above it, so that reordering is
// not taken for loss.

void Rack::NoteSent(uint32_t seq, uint32_t n, uint32_t snd_max, Clock::time_point now) {
  if (n == 0) return;
  const uint32_t end = seq + n;
  ++sendings_;
  for (size_t i = 0; SeqLt(seq, snd_max) && i < sent_.size(); ++i) {
    Sent& seg = sent_[i];
    if (SeqGe(seg.start, end)) break;
    if (SeqLe(seg.end, seq)) continue;
    seg.xmit = now;
    seg.order = sendings_;
    seg.rexmit = true;
    seg.lost = false;
  }
  // What lies beyond everything sent before is new (after a timeout a segment may be both).
  if (SeqGt(end, snd_max)) sent_.push_back(Sent{SeqMax(seq, snd_max), end, now, sendings_});
}

void Rack::Prune(uint32_t snd_una, uint32_t snd_max) {
  size_t gone = 0;
  while (gone < sent_.size() && SeqLe(sent_[gone].end, snd_una)) ++gone;
  sent_.erase(sent_.begin(), sent_.begin() + static_cast<ptrdiff_t>(gone));
  if (!sent_.empty() && SeqLt(sent_[0].start, snd_una)) sent_[0].start = snd_una;
  if (snd_una == snd_max) std::vector<Sent>().swap(sent_);
}

void Rack::OnAck(uint32_t ack, const SackScoreboard& sacked, const Echo& echo,
                 const RoundTrips& rtt, Clock::time_point now) {
  const std::vector<SackBlock>& blocks = sacked.Blocks();
  size_t b = 0;  // the blocks are ordered like the segments
  for (Sent& seg : sent_) {
    if (seg.sacked) continue;
    bool delivered = SeqLe(seg.end, ack);
    if (!delivered) {
      while (b < blocks.size() && SeqLe(blocks[b].end, seg.start)) ++b;
      delivered =
          b < blocks.size() && SeqLe(blocks[b].start, seg.start) && SeqGe(blocks[b].end, seg.end);
      seg.sacked = delivered;
    }
    if (delivered) Delivered(seg, echo, rtt, now);
  }
}

void Rack::Delivered(const Sent& seg, const Echo& echo, const RoundTrips& rtt,
                     Clock::time_point now) {
  const auto took = now - seg.xmit;
  // A segment sent twice says nothing when it is unclear which one arrived: the echoed
  // timestamp is older than the second, or the time is shorter than any round trip.
  bool ambiguous =
      seg.rexmit && ((echo.ts_ecr && SeqLt(*echo.ts_ecr, TsValAt(seg.xmit, echo.ts_offset))) ||
                     (rtt.measured && took < rtt.min));
  if (!ambiguous && (!valid_ || seg.order > order_)) {
    valid_ = true;
    order_ = seg.order;
    rtt_ = took;
  }
  // Sent once and arriving below what arrived before it: the network reorders.
  if (!seg.rexmit && SeqLt(seg.end, fack_)) reordering_seen_ = true;
  if (SeqGt(seg.end, fack_)) fack_ = seg.end;
}

// RFC 8985, 6.2 step 4: how much later than a round trip a segment may come before it is lost.
// Until reordering was seen, none in recovery or with DupThresh segments SACKed; before any
// round trip was measured, segments are lost only by that count. Empty: not yet.
std::optional<Clock::duration> Rack::ReorderingWindow(bool recovering,
                                                      const RoundTrips& rtt) const {
  if (!reordering_seen_) {
    if (recovering) return Clock::duration::zero();
    size_t sacked = 0;
    for (const Sent& seg : sent_) sacked += seg.sacked ? 1 : 0;
    if (sacked >= size_t(kDupThresh)) return Clock::duration::zero();
  }
  if (!rtt.measured) return std::nullopt;
  return std::min<Clock::duration>(rtt.min / 4, rtt.smoothed);
}

Rack::Detection Rack::DetectLoss(bool recovering, const RoundTrips& rtt, Clock::time_point now) {
  Detection d;
  if (!valid_) return d;
  const auto window = ReorderingWindow(recovering, rtt);
  for (Sent& seg : sent_) {
    if (seg.sacked) continue;
    if (seg.lost) {
      d.lost = true;
      continue;
    }
    if (seg.order > order_ || !window) continue;  // not sent before it
    auto remaining = seg.xmit + rtt_ + *window - now;
    if (remaining <= Clock::duration::zero()) {
      seg.lost = d.lost = true;
    } else if (!d.wait || remaining > *d.wait) {
      d.wait = remaining;
    }
  }
  return d;
}

uint32_t Rack::Pipe(uint32_t snd_una) const {
  uint32_t pipe = 0;
  for (const Sent& seg : sent_) {
    if (!seg.sacked && !seg.lost) pipe += seg.end - SeqMax(seg.start, snd_una);
  }
  return pipe;
}

bool Rack::NextLost(uint32_t snd_una, uint32_t mss, uint32_t& seq, uint32_t& n) const {
  for (const Sent& seg : sent_) {
    if (!seg.lost || seg.sacked) continue;
    seq = SeqMax(seg.start, snd_una);
    n = std::min<uint32_t>(seg.end - seq, mss);
    return n > 0;
  }
  return false;
}

// --- Tail loss probes (RFC 8985, 7) ------------------------------------------------------------

Clock::duration TailLossProbe::Timeout(const RoundTrips& rtt, uint32_t flight, uint32_t mss) {
  Clock::duration pto =
      rtt.measured ? Clock::duration(2 * rtt.smoothed) : Clock::duration(std::chrono::seconds(1));
  if (flight <= mss) pto += kDelayedAckAllowance;  // a lone segment's ACK may wait
  return pto;
}

bool TailLossProbe::HasDsack(const TcpHeader& h) {
  if (h.opts.sack_count == 0) return false;
  const SackBlock& first = h.opts.sack[0];
  if (SeqLe(first.end, h.ack)) return true;
  return h.opts.sack_count > 1 && SeqGe(first.start, h.opts.sack[1].start) &&
         SeqLe(first.end, h.opts.sack[1].end);
}

bool TailLossProbe::OnAck(const TcpHeader& h) {
  if (!active_ || SeqLt(h.ack, end_)) return false;
  active_ = false;
  return rexmit_ && !HasDsack(h);
}

}  // namespace kit::netstack
