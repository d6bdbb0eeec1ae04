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

size_t Rack::FirstEndingAfter(uint32_t seq, size_t from) const {
  size_t lo = from, hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (SeqLe(Nth(mid).end, seq)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void Rack::PushBack(const Sent& seg) {
  if (count_ == ring_.size()) {
    // From one segment up: an idle connection often has one answer out.
    std::vector<Sent> grown(std::max<size_t>(1, 2 * ring_.size()));
    for (size_t i = 0; i < count_; ++i) grown[i] = Nth(i);
    ring_.swap(grown);
    first_ = 0;
  }
  Nth(count_++) = seg;
}

void Rack::Clear() {
  std::vector<Sent>().swap(ring_);
  std::vector<SackBlock>().swap(seen_);
  lost_.clear();
  base_ += count_;
  first_ = count_ = 0;
  oldest_ = newest_ = kNone;
  pipe_ = 0;
  sacked_ = 0;
}

void Rack::Link(Id id) {
  Sent& seg = At(id);
  seg.prev = newest_;
  seg.next = kNone;
  if (newest_ != kNone) {
    At(newest_).next = id;
  } else {
    oldest_ = id;
  }
  newest_ = id;
  pipe_ += seg.end - seg.start;
}

void Rack::Unlink(Id id) {
  Sent& seg = At(id);
  (seg.prev != kNone ? At(seg.prev).next : oldest_) = seg.next;
  (seg.next != kNone ? At(seg.next).prev : newest_) = seg.prev;
  seg.prev = seg.next = kNone;
  pipe_ -= seg.end - seg.start;
}

void Rack::Leave(Id id) {
  const Sent& seg = At(id);
  if (seg.sacked) return;
  if (seg.lost) {
    lost_.erase(id);
  } else {
    Unlink(id);
  }
}

void Rack::NoteSent(uint32_t seq, uint32_t n, uint32_t snd_max, Clock::time_point now) {
  if (n == 0) return;
  const uint32_t end = seq + n;
  ++sendings_;
  if (SeqLt(seq, snd_max)) {
    // Sent again: each segment it touches is now sent last.
    for (size_t i = FirstEndingAfter(seq, 0); i < count_ && SeqLt(Nth(i).start, end); ++i) {
      const Id id = base_ + i;
      Leave(id);
      Sent& seg = Nth(i);
      seg.xmit = now;
      seg.order = sendings_;
      seg.rexmit = true;
      seg.lost = false;
      if (!seg.sacked) Link(id);
    }
  }
  // What lies beyond everything sent before is new (after a timeout a segment may be both).
  if (SeqGt(end, snd_max)) {
    PushBack(Sent{SeqMax(seq, snd_max), end, now, sendings_});
    Link(base_ + count_ - 1);
  }
}

void Rack::Prune(uint32_t snd_una, uint32_t snd_max) {
  while (count_ > 0 && SeqLe(Nth(0).end, snd_una)) {
    const Sent& seg = Nth(0);
    if (seg.sacked) --sacked_;
    Leave(base_);
    first_ = (first_ + 1) & (ring_.size() - 1);
    --count_;
    ++base_;
  }
  if (count_ > 0 && SeqLt(Nth(0).start, snd_una)) {
    Sent& seg = Nth(0);
    if (!seg.sacked && !seg.lost) pipe_ -= snd_una - seg.start;
    seg.start = snd_una;
  }
  if (snd_una == snd_max) Clear();
}

void Rack::CheckSacked(size_t i, const SackBlock& block, const Echo& echo, const RoundTrips& rtt,
                       Clock::time_point now) {
  Sent& seg = Nth(i);
  if (seg.sacked || !SeqLe(block.start, seg.start) || !SeqGe(block.end, seg.end)) return;
  Leave(base_ + i);
  seg.sacked = true;
  ++sacked_;
  Delivered(seg, echo, rtt, now);
}

void Rack::OnAck(uint32_t ack, const SackScoreboard& sacked, const Echo& echo,
                 const RoundTrips& rtt, Clock::time_point now) {
  // The segments are delivered in the order of their sequence numbers: first those below the
  // cumulative ACK, then those SACKed.
  size_t i = 0;
  for (; i < count_ && SeqLe(Nth(i).end, ack); ++i) {
    if (!Nth(i).sacked) Delivered(Nth(i), echo, rtt, now);
  }
  const std::vector<SackBlock>& blocks = sacked.Blocks();
  if (blocks.empty() && seen_.empty()) return;
  // The first one after them may have been cut by a partial ACK since the last one, and be
  // covered now by a range it was not before.
  if (i < count_) {
    const uint32_t start = Nth(i).start;
    auto b = std::partition_point(blocks.begin(), blocks.end(),
                                  [&](const SackBlock& x) { return SeqLe(x.end, start); });
    if (b != blocks.end()) CheckSacked(i, *b, echo, rtt, now);
  }
  // Any other segment it SACKs overlaps a range it added to the scoreboard: the segments that
  // were not SACKed were not covered by what the scoreboard held before, and those sent since
  // lie beyond it.
  size_t j = 0;
  auto check = [&](uint32_t from, uint32_t to, const SackBlock& block) {
    for (size_t k = FirstEndingAfter(from, i); k < count_ && SeqLt(Nth(k).start, to); ++k) {
      CheckSacked(k, block, echo, rtt, now);
    }
  };
  for (const SackBlock& block : blocks) {
    uint32_t from = block.start;
    while (SeqLt(from, block.end)) {
      while (j < seen_.size() && SeqLe(seen_[j].end, from)) ++j;
      if (j == seen_.size() || SeqGe(seen_[j].start, block.end)) {
        check(from, block.end, block);
        break;
      }
      if (SeqGt(seen_[j].start, from)) check(from, seen_[j].start, block);
      from = seen_[j].end;
    }
  }
  seen_ = blocks;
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
    if (sacked_ >= size_t(kDupThresh)) return Clock::duration::zero();
  }
  if (!rtt.measured) return std::nullopt;
  return std::min<Clock::duration>(rtt.min / 4, rtt.smoothed);
}

Rack::Detection Rack::DetectLoss(bool recovering, const RoundTrips& rtt, Clock::time_point now) {
  Detection d;
  if (!valid_) return d;
  if (const auto window = ReorderingWindow(recovering, rtt)) {
    // Only segments sent before the newest delivered one can be lost, and those sent earlier
    // are late sooner: the walk stops at the first sent after it, and the last one left waits
    // longest.
    for (Id id = oldest_; id != kNone;) {
      Sent& seg = At(id);
      const Id next = seg.next;
      if (seg.order > order_) break;
      const auto remaining = seg.xmit + rtt_ + *window - now;
      if (remaining <= Clock::duration::zero()) {
        Unlink(id);
        seg.lost = true;
        lost_.insert(id);
      } else {
        d.wait = remaining;
      }
      id = next;
    }
  }
  d.lost = !lost_.empty();
  return d;
}

uint32_t Rack::Pipe(uint32_t snd_una) const {
  // Less what lies below snd_una, when it has not been pruned yet.
  uint32_t pipe = pipe_;
  for (size_t i = 0; i < count_ && SeqLt(Nth(i).start, snd_una); ++i) {
    const Sent& seg = Nth(i);
    if (!seg.sacked && !seg.lost) pipe -= SeqMax(seg.start, snd_una) - seg.start;
  }
  return pipe;
}

bool Rack::NextLost(uint32_t snd_una, uint32_t mss, uint32_t& seq, uint32_t& n) const {
  if (lost_.empty()) return false;
  const Sent& seg = At(*lost_.begin());
  seq = SeqMax(seg.start, snd_una);
  n = std::min<uint32_t>(seg.end - seq, mss);
  return n > 0;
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
