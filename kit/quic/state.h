// The core's records: stream send buffers and byte ranges, packets sent and what they carried,
// the packet-number spaces and the round-trip estimate. Plain data, read and written by the
// core alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kit/quic/congestion.h"
#include "kit/quic/protection.h"
#include "kit/quic/wire.h"

namespace kit::quic {

// RFC 9002 constants.
constexpr int64_t kGranularityNs = 1'000'000;
constexpr int64_t kInitialRttNs = 333'000'000;

// A stream's bytes not yet acknowledged, from its base offset on: appended at the back, dropped
// from the front, read in place. They are kept in chunks, all full but the last, so neither
// end moves the rest.
class SendBuffer {
 public:
  size_t size() const { return size_; }
  void Append(std::span<const uint8_t> d) {
    size_ += d.size();
    while (!d.empty()) {
      if (chunks_.empty() || chunks_.back().size() == kChunk) {
        chunks_.emplace_back();
        chunks_.back().reserve(kChunk);
      }
      Bytes& c = chunks_.back();
      const size_t n = std::min(d.size(), kChunk - c.size());
      c.insert(c.end(), d.begin(), d.begin() + static_cast<long>(n));
      d = d.subspan(n);
    }
  }
  // Bytes from `pos` (counted from the front) on: at most `len`, and no further than the end
  // of the chunk `pos` is in.
  ByteView Piece(size_t pos, size_t len) const {
    if (pos >= size_ || len == 0) return {};
    pos += head_;
    const Bytes& c = chunks_[pos / kChunk];
    const size_t off = pos % kChunk;
    return ByteView(c.data() + off, std::min(len, c.size() - off));
  }
  void DropFront(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ += n;
    while (!chunks_.empty() && head_ >= chunks_.front().size()) {
      if (chunks_.size() == 1) {
        // The last chunk, emptied: kept for what comes next.
        chunks_.front().clear();
        head_ = 0;
        break;
      }
      head_ -= chunks_.front().size();
      chunks_.pop_front();
    }
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  std::deque<Bytes> chunks_;
  size_t head_ = 0;  // bytes of the first chunk already dropped
  size_t size_ = 0;
};

// Half-open byte ranges [start, end), merged.
class RangeSet {
 public:
  void Add(uint64_t s, uint64_t e) {
    if (s >= e) return;
    auto it = m_.upper_bound(s);
    if (it != m_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= s) {
        s = prev->first;
        e = std::max(e, prev->second);
        it = m_.erase(prev);
      }
    }
    while (it != m_.end() && it->first <= e) {
      e = std::max(e, it->second);
      it = m_.erase(it);
    }
    m_[s] = e;
  }
  bool Empty() const { return m_.empty(); }
  std::pair<uint64_t, uint64_t> Front() const { return *m_.begin(); }
  void PopFront() { m_.erase(m_.begin()); }
  void SetFront(uint64_t s) {
    auto e = m_.begin()->second;
    m_.erase(m_.begin());
    if (s < e) m_[s] = e;
  }
  // Drops everything below `s`.
  void TrimBelow(uint64_t s) {
    while (!m_.empty() && m_.begin()->first < s) {
      auto e = m_.begin()->second;
      m_.erase(m_.begin());
      if (e > s) {
        m_[s] = e;
        break;
      }
    }
  }
  void Clear() { m_.clear(); }

 private:
  std::map<uint64_t, uint64_t> m_;
};

// What a sent packet carried that must be sent again if it is lost.
struct Retx {
  enum Kind : uint8_t {
    kCrypto,
    kStream,
    kMaxData,
    kMaxStreamData,
    kMaxStreamsBidi,
    kMaxStreamsUni,
    kHandshakeDone,
    kResetStream,
    kStopSending,
    kRetireCid,
  };
  Kind kind;
  uint64_t id = 0;
  uint64_t offset = 0;
  uint64_t len = 0;
  bool fin = false;
};

// The frames of one sent packet. Most packets carry one or two: those stay inline, so that
// recording a packet allocates nothing; past them all move to the heap together.
class RetxList {
 public:
  RetxList() = default;
  RetxList(const RetxList&) = default;
  RetxList& operator=(const RetxList&) = default;
  RetxList(RetxList&& o) noexcept { *this = std::move(o); }
  RetxList& operator=(RetxList&& o) noexcept {
    if (this == &o) return *this;
    std::copy(o.inline_, o.inline_ + std::min<size_t>(o.size_, kInline), inline_);
    size_ = o.size_;
    more_ = std::move(o.more_);
    o.size_ = 0;
    o.more_.clear();
    return *this;
  }
  void push_back(const Retx& r) {
    if (size_ < kInline && more_.empty()) {
      inline_[size_++] = r;
      return;
    }
    if (more_.empty()) more_.assign(inline_, inline_ + size_);
    more_.push_back(r);
    ++size_;
  }
  const Retx* begin() const { return more_.empty() ? inline_ : more_.data(); }
  const Retx* end() const { return begin() + size_; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kInline = 2;
  Retx inline_[kInline] = {};
  uint32_t size_ = 0;
  std::vector<Retx> more_;
};

struct SentPacket {
  int64_t time = 0;
  uint32_t size = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  bool key_phase = false;
  // A path MTU probe of this size: neither in flight nor a loss when it goes missing.
  uint32_t pmtu_probe = 0;
  RetxList frames;
};

// The packets of one space in flight, by packet number, in the order of a std::map. Packet
// numbers come in rising, and acknowledgements mostly take the oldest: the packets lie in a
// ring in number order, an erased one stays as a gap until the gaps before it are gone, and
// nothing allocates once the ring has grown to the window.
class SentPackets {
 public:
  using value_type = std::pair<uint64_t, SentPacket>;

  class iterator {
   public:
    value_type& operator*() const { return c_->At(i_ - c_->base_).kv; }
    value_type* operator->() const { return &**this; }
    iterator& operator++() {
      ++i_;
      Skip();
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class SentPackets;
    iterator(SentPackets* c, uint64_t i) : c_(c), i_(i) { Skip(); }
    void Skip() {
      while (i_ < c_->base_ + c_->count_ && !c_->At(i_ - c_->base_).live) ++i_;
    }
    SentPackets* c_;
    uint64_t i_;  // position counted from the first slot ever held, so gaps dropped keep it
  };

  iterator begin() { return iterator(this, base_); }
  iterator end() { return iterator(this, base_ + count_); }
  bool empty() const { return live_ == 0; }
  size_t size() const { return live_; }

  // The first packet numbered `pn` or later.
  iterator lower_bound(uint64_t pn) {
    size_t lo = 0, hi = count_;
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (At(mid).kv.first < pn) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return iterator(this, base_ + lo);
  }
  // Records `p` as packet `pn`, unless that number is recorded already.
  void emplace(uint64_t pn, SentPacket&& p) {
    if (count_ > 0 && At(count_ - 1).kv.first >= pn) {
      // Out of order (not done by the sender, which numbers packets as it goes): put in place.
      auto it = lower_bound(pn);
      if (it != end() && it->first == pn) return;
    }
    if (count_ == ring_.size()) Grow();
    Slot& s = At(count_++);
    s.kv.first = pn;
    s.kv.second = std::move(p);
    s.live = true;
    ++live_;
    for (size_t j = count_ - 1; j > 0 && At(j - 1).kv.first > pn; --j) std::swap(At(j), At(j - 1));
  }
  // Erases the packet at `it`; returns the next one.
  iterator erase(iterator it) {
    // The record stays in its slot (taken whole or left as it was) until a packet reuses it.
    At(it.i_ - base_).live = false;
    --live_;
    // Gaps at the front go.
    while (count_ > 0 && !At(0).live) {
      head_ = (head_ + 1) & (ring_.size() - 1);
      --count_;
      ++base_;
    }
    return iterator(this, std::max(it.i_ + 1, base_));
  }
  void erase(uint64_t pn) {
    auto it = lower_bound(pn);
    if (it != end() && it->first == pn) erase(it);
  }
  void clear() {
    while (count_ > 0) {
      At(0) = Slot{};
      head_ = (head_ + 1) & (ring_.size() - 1);
      --count_;
      ++base_;
    }
    live_ = 0;
  }

 private:
  struct Slot {
    value_type kv;
    bool live = false;
  };
  Slot& At(size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  void Grow() {
    std::vector<Slot> bigger(std::max<size_t>(16, ring_.size() * 2));
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(At(i));
    ring_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<Slot> ring_;  // a power of two long (or empty)
  size_t head_ = 0;         // the slot of the first packet
  size_t count_ = 0;        // slots in use from `head_`, gaps included
  size_t live_ = 0;
  uint64_t base_ = 0;
};

struct Space {
  std::unique_ptr<PacketKeys> rx, tx;
  // Application keys: the next phase for both directions, and the previous receive keys (for
  // packets reordered across an update).
  std::unique_ptr<PacketKeys> rx_next, rx_prev, tx_next;
  bool discarded = false;

  uint64_t next_pn = 0;
  int64_t largest_acked = -1;
  SentPackets sent;
  std::map<uint64_t, int64_t> recently_lost;  // packet number -> when declared lost
  int64_t loss_time = 0;
  int64_t last_ack_eliciting_time = 0;
  int ack_eliciting_in_flight = 0;
  int probes = 0;

  std::vector<AckRange> recv;  // descending
  int64_t largest_recv = -1;
  int64_t largest_recv_time = 0;
  uint64_t recv_floor = 0;   // packet numbers below are treated as seen
  bool ack_pending = false;  // something to acknowledge
  bool ack_now = false;
  int eliciting_since_ack = 0;
  int64_t ack_deadline = 0;

  Bytes crypto_out;
  uint64_t crypto_next = 0;
  RangeSet crypto_retx;
  std::map<uint64_t, Bytes> crypto_in;
  uint64_t crypto_in_next = 0;
};

class Rtt final : public RTTStats {
 public:
  int64_t MinRTT() const override { return min_; }
  int64_t SmoothedRTT() const override { return smoothed_; }
  int64_t LatestRTT() const override { return latest_; }
  int64_t MeanDeviation() const override { return var_; }
  bool has() const { return smoothed_ != 0; }
  int64_t SmoothedOrInitial() const { return has() ? smoothed_ : kInitialRttNs; }
  int64_t VarOrInitial() const { return has() ? var_ : kInitialRttNs / 2; }
  void Update(int64_t sample, int64_t ack_delay, bool confirmed, int64_t max_ack_delay) {
    if (sample <= 0) sample = 1;
    latest_ = sample;
    if (!has()) {
      min_ = sample;
      smoothed_ = sample;
      var_ = sample / 2;
      return;
    }
    min_ = std::min(min_, sample);
    if (confirmed) ack_delay = std::min(ack_delay, max_ack_delay);
    int64_t adjusted = sample;
    if (sample >= min_ + ack_delay) adjusted = sample - ack_delay;
    var_ = (3 * var_ + std::abs(smoothed_ - adjusted)) / 4;
    smoothed_ = (7 * smoothed_ + adjusted) / 8;
  }

 private:
  int64_t min_ = 0, smoothed_ = 0, latest_ = 0, var_ = 0;
};

}  // namespace kit::quic
