/*
 * Keeps the reliability, ordering and reassembly of one connection without touching a socket:
 * datagrams, messages and the time come in through calls, and output leaves through the hooks.
 * Send cuts a message into numbered frames, and SendFrame keeps the reliable ones until an ACK.
 * Receive handles ACKs and NACKs or records a data datagram, whose frames pass through reassembly
 * and the ordered queue to HandleMessage. Tick flushes ACKs, reports gaps, resends, pings and
 * finishes a close, and NextTick tells when it is due. Datagram and order numbers are 24 bits and
 * wrap. There is no locking, so calls must not overlap.
 */
#include "qrvn/internal/raknet/engine.h"

#include <algorithm>
#include <cstring>

#include "kit/base/bytes.h"

namespace qrvn::raknet {

using kit::Error;
using kit::Fail;
using kit::Ok;
using kit::Result;
using kit::Status;

namespace {

void PutU24(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v >> 16));
}
uint32_t GetU24(const uint8_t* p) { return kit::GetU24LE(p); }

// Spare buffers an engine keeps (a window's worth of datagrams in flight gives back this many
// at once when they are acknowledged together), and the largest one kept.
constexpr size_t kSpareBuffers = 512;
constexpr size_t kSpareCapacity = 2 * kMaxMTU;

}  // namespace

uint16_t ClampMTU(uint16_t mtu) {
  if (mtu == 0 || mtu > kMaxMTU) return kMaxMTU;
  return std::max(mtu, kMinMTU);
}

int64_t Timestamp() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Must match WriteHeader field for field. A reliable ordered fragment takes 3 + 3 + 4 + 10 = 20
// bytes.
size_t Frame::HeaderSize() const {
  size_t n = 3;
  if (IsReliable(reliability)) n += 3;
  if (IsSequenced(reliability)) n += 3;
  if (IsSequencedOrOrdered(reliability)) n += 4;
  if (split) n += 10;
  return n;
}

void Frame::WriteHeader(Bytes& out) const {
  out.push_back(static_cast<uint8_t>((reliability << 5) | (split ? 0x10 : 0)));
  // The length is in bits, 100 bytes being 800, so the content must not exceed 8191 bytes or the
  // 16-bit field overflows.
  kit::AppendU16BE(out, static_cast<uint16_t>(content.size() * 8));
  if (IsReliable(reliability)) PutU24(out, message_index);
  if (IsSequenced(reliability)) PutU24(out, sequence_index);
  if (IsSequencedOrOrdered(reliability)) {
    PutU24(out, order_index);
    out.push_back(0);  // order channel
  }
  if (split) {
    kit::AppendU32BE(out, split_count);
    kit::AppendU16BE(out, split_id);
    kit::AppendU32BE(out, split_index);
  }
}

void Frame::Write(Bytes& out) const {
  WriteHeader(out);
  out.insert(out.end(), content.begin(), content.end());
}

// Reads one frame from the front of `in` and sets `size`, on success alone, to the bytes it took,
// so the caller can step to the next. `buffer` lends its storage to the content.
Result<Frame> ReadFrame(std::span<const uint8_t> in, size_t& size, Bytes buffer) {
  if (in.size() < 3) return Fail(ErrUnexpectedEnd);
  Frame f;
  f.content = std::move(buffer);
  f.reliability = in[0] >> 5;
  f.split = (in[0] & 0x10) != 0;
  const size_t len = kit::GetU16BE(in.data() + 1) / 8;
  if (len == 0) return Fail("invalid packet length: cannot be 0");
  size_t pos = 3;
  auto need = [&](size_t n) { return in.size() - pos >= n; };
  if (IsReliable(f.reliability)) {
    if (!need(3)) return Fail(ErrUnexpectedEnd);
    f.message_index = GetU24(in.data() + pos);
    pos += 3;
  }
  if (IsSequenced(f.reliability)) {
    if (!need(3)) return Fail(ErrUnexpectedEnd);
    f.sequence_index = GetU24(in.data() + pos);
    pos += 3;
  }
  if (IsSequencedOrOrdered(f.reliability)) {
    if (!need(4)) return Fail(ErrUnexpectedEnd);
    f.order_index = GetU24(in.data() + pos);
    pos += 4;
  }
  if (f.split) {
    if (!need(10)) return Fail(ErrUnexpectedEnd);
    f.split_count = kit::GetU32BE(in.data() + pos);
    f.split_id = kit::GetU16BE(in.data() + pos + 4);
    f.split_index = kit::GetU32BE(in.data() + pos + 6);
    pos += 10;
  }
  if (!need(len)) return Fail(ErrUnexpectedEnd);
  f.content.assign(in.begin() + static_cast<std::ptrdiff_t>(pos),
                   in.begin() + static_cast<std::ptrdiff_t>(pos + len));
  size = pos + len;
  return f;
}

// Sorts and removes repeats, then writes runs as ranges: 7, 3, 4, 5, 3 becomes the range 3 to 5
// and the single 7, in 3 + 7 + 4 = 14 bytes. A run across the 24-bit wrap becomes two records.
// Numbers that do not fit one datagram go on in another.
std::vector<Bytes> EncodeAcknowledgement(uint8_t flag, std::vector<uint32_t> numbers,
                                         uint16_t mtu) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<Bytes> out;
  size_t i = 0;
  while (i < numbers.size()) {
    Bytes d{static_cast<uint8_t>(kFlagValid | flag), 0, 0};
    uint16_t records = 0;
    while (i < numbers.size() && d.size() < static_cast<size_t>(mtu) - 35) {
      size_t j = i;
      while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
      if (j == i) {
        d.push_back(1);
        PutU24(d, numbers[i]);
      } else {
        d.push_back(0);
        PutU24(d, numbers[i]);
        PutU24(d, numbers[j]);
      }
      ++records;
      i = j + 1;
    }
    kit::PutU16BE(d.data() + 1, records);
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<uint32_t>> ReadAcknowledgement(std::span<const uint8_t> in) {
  if (in.size() < 2) return Fail(ErrUnexpectedEnd);
  const uint16_t records = kit::GetU16BE(in.data());
  const Error too_many("maximum amount of packets in acknowledgement exceeded");
  if (records > kMaxAckedPerDatagram) return Fail(too_many);
  std::vector<uint32_t> out;
  size_t pos = 2;
  for (uint16_t r = 0; r < records; ++r) {
    if (pos >= in.size()) return Fail(ErrUnexpectedEnd);
    const uint8_t type = in[pos];
    if (type == 1) {
      if (in.size() - pos < 4) return Fail(ErrUnexpectedEnd);
      out.push_back(GetU24(in.data() + pos + 1));
      pos += 4;
    } else if (type == 0) {
      if (in.size() - pos < 7) return Fail(ErrUnexpectedEnd);
      const uint32_t first = GetU24(in.data() + pos + 1), last = GetU24(in.data() + pos + 4);
      if (last < first) return Fail("descending acknowledgement range");
      // Checked before the range is expanded: seven bytes can name some 16 million numbers.
      if (out.size() + (last - first + 1) > kMaxAckedPerDatagram) return Fail(too_many);
      for (uint32_t n = first; n <= last; ++n) out.push_back(n);
      pos += 7;
    } else {
      return Fail("unknown acknowledgement record type");
    }
    if (out.size() > kMaxAckedPerDatagram) return Fail(too_many);
  }
  if (pos != in.size()) return Fail("trailing acknowledgement data");
  return out;
}

Engine::Engine(uint16_t mtu, Hooks hooks, TimePoint now)
    : mtu_(ClampMTU(mtu)),
      hooks_(std::move(hooks)),
      last_activity_(now),
      last_tick_(now),
      next_resend_at_(now + kResendCheck),
      next_ping_at_(now + kPingEvery) {}

void Engine::Send(std::span<const uint8_t> head, std::span<const uint8_t> body, Reliability r,
                  TimePoint now) {
  const size_t total = head.size() + body.size();
  if (total == 0) return;
  // A fragment gets 10 bytes less than a whole message, the size of the split fields. With an MTU
  // of 1492 a message of 1450 bytes goes whole, while 3000 bytes use pieces of 1440: 1440, 1440
  // and 120.
  size_t size = static_cast<uint16_t>(mtu_ - 42);
  if (total > size) size = static_cast<uint16_t>(mtu_ - 52);
  const size_t count = (total + size - 1) / size;
  uint32_t order = 0;
  if (IsSequencedOrOrdered(r)) {
    order = order_index_;
    order_index_ = Next24(order_index_);
  }
  uint16_t id = 0;
  if (count > 1) id = static_cast<uint16_t>(split_id_++);
  for (size_t i = 0; i < count; ++i) {
    Frame f;
    f.reliability = r;
    f.order_index = order;
    // Bytes [off, off + n) of head and body together.
    const size_t off = i * size;
    const size_t n = std::min(size, total - off);
    f.content = TakeBuffer();
    // head and body are cut as if joined. With a 1-byte head and pieces of 1440, piece 0 takes
    // that byte and 1439 of the body, and piece 1 starts at body offset 1440 + 0 - 1 = 1439.
    const size_t from_head = off < head.size() ? std::min(n, head.size() - off) : 0;
    if (from_head > 0)
      f.content.insert(f.content.end(), head.data() + off, head.data() + off + from_head);
    if (n > from_head) {
      const uint8_t* from = body.data() + (off + from_head - head.size());
      f.content.insert(f.content.end(), from, from + (n - from_head));
    }
    if (IsReliable(r)) {
      f.message_index = message_index_;
      message_index_ = Next24(message_index_);
    }
    if (count > 1) {
      f.split = true;
      f.split_count = static_cast<uint32_t>(count);
      f.split_index = static_cast<uint32_t>(i);
      f.split_id = id;
    }
    SendFrame(std::move(f), now);
  }
}

Bytes Engine::TakeBuffer() {
  if (spare_.empty()) return {};
  Bytes b = std::move(spare_.back());
  spare_.pop_back();
  b.clear();
  return b;
}

void Engine::Recycle(Bytes&& buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > kSpareCapacity) return;
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
}

void Engine::SendFrame(Frame f, TimePoint now) {
  // The datagram is its header and the frame's content, which the hook takes where it is.
  Bytes& head = datagram_head_;
  head.clear();
  head.push_back(kFlagData);
  PutU24(head, seq_);
  f.WriteHeader(head);
  // The hook must be done with both spans when it returns: the header buffer is reused by the next
  // datagram and the content may be recycled.
  hooks_.send(head, f.content);
  const uint32_t seq = seq_;
  seq_ = Next24(seq_);
  if (IsReliable(f.reliability)) {
    // An empty deque takes its base from the first reliable frame, so unreliable ones before it
    // need no slot. After reliable 10, unreliable 11 and reliable 12 it holds 10, an empty slot
    // and 12.
    if (unacked_.empty()) unacked_base_ = seq;
    unacked_.emplace_back(Sent{std::move(f), now});
    ++unacked_count_;
  } else {
    if (!unacked_.empty()) unacked_.emplace_back();  // keeps slot i at number base + i
    Recycle(std::move(f.content));
  }
}

// Null for a number outside the deque or with an empty slot, so a repeated ACK or NACK changes
// nothing.
Engine::Sent* Engine::FindUnacked(uint32_t seq) {
  const size_t i = Ahead24(seq, unacked_base_);
  if (i >= unacked_.size() || !unacked_[i]) return nullptr;
  return &*unacked_[i];
}

// The slot must be filled, which callers learn from FindUnacked. Emptied slots at the front are
// dropped and the base moves with them: with 10 just acknowledged, 11 empty and 12 held, the base
// becomes 12. A Sent pointer to this number must not be used afterwards.
void Engine::EraseUnacked(uint32_t seq) {
  auto& slot = unacked_[Ahead24(seq, unacked_base_)];
  Recycle(std::move(slot->frame.content));
  slot.reset();
  --unacked_count_;
  while (!unacked_.empty() && !unacked_.front()) {
    unacked_.pop_front();
    unacked_base_ = Next24(unacked_base_);
  }
}

Status Engine::Receive(std::span<const uint8_t> d, TimePoint now) {
  if (d.empty() || d.size() > kMaxDatagram) return Fail("invalid datagram size");
  last_activity_ = now;
  const uint8_t flags = d[0];
  if (flags & kFlagACK) {
    auto numbers = ReadAcknowledgement(d.subspan(1));
    if (!numbers) return Fail(Error::Wrap(numbers.error(), "read ACK"));
    HandleAck(*numbers, now);
    return Ok();
  }
  if (flags & kFlagNACK) {
    auto numbers = ReadAcknowledgement(d.subspan(1));
    if (!numbers) return Fail(Error::Wrap(numbers.error(), "read NACK"));
    Resend(*numbers, now);
    return Ok();
  }
  if (flags & kFlagValid) return ReceiveData(d, now);
  return Ok();
}

Status Engine::ReceiveData(std::span<const uint8_t> d, TimePoint now) {
  if (d.size() < 4) return Fail(Error::Wrap(ErrUnexpectedEnd, "read datagram"));
  const uint32_t seq = GetU24(d.data() + 1);
  const int32_t off = Diff24(seq, win_lowest_);
  if (off < 0 || win_.contains(seq)) return Ok();  // a duplicate
  // A resend takes a new number, so numbers lost in a burst longer than the window (a socket
  // buffer that overflowed while this side was starved) never arrive: refusing what lies beyond
  // them would refuse every later datagram for good. The window moves up to the datagram instead.
  if (off >= static_cast<int32_t>(kWindow)) SlideWindow(seq);
  // Every frame is parsed and passes its checks before the datagram counts as received: a
  // refused frame is sent again by the peer instead of being lost after its ACK.
  std::vector<Frame> frames;
  for (size_t pos = 4; pos < d.size();) {
    size_t n = 0;
    // A fragment's content goes into a spare buffer, which comes back once its message is
    // joined; a whole message goes on to the application and never comes back.
    const bool fragment = (d[pos] & 0x10) != 0;
    auto f = ReadFrame(d.subspan(pos), n, fragment ? TakeBuffer() : Bytes());
    if (!f) return Fail(Error::Wrap(f.error(), "handle datagram: read packet"));
    frames.push_back(std::move(*f));
    pos += n;
  }
  // Frames before a refused one have been taken already. When the peer sends them again, reliable
  // ordered ones are recognised by their order index and dropped.
  for (auto& f : frames) {
    if (auto st = ReceiveFrame(std::move(f)); !st) {
      return Fail(Error::Wrap(st.error(), "handle datagram: receive packet"));
    }
  }
  win_[seq] = now;
  if (Diff24(seq, win_highest_) >= 0) win_highest_ = Next24(seq);
  acks_.push_back(seq);
  if (acks_.size() >= kAckBatch) FlushAcks();
  const uint32_t before = win_lowest_;
  AdvanceLowest();
  if (before == win_lowest_) {
    auto missing = Missing(NackDelay(), now);
    if (!missing.empty()) SendNacks(std::move(missing));
  }
  return Ok();
}

void Engine::SlideWindow(uint32_t seq) {
  // Makes seq the last number the window covers. With 10 to 13 seen so far, 11 and 13 received,
  // and a far jump, 10 and 12 are NACKed and 11 and 13 forgotten.
  const uint32_t lowest = (seq - (kWindow - 1)) & 0xFFFFFF;
  // Numbers between the old and the new bottom that never arrived are given up now; those the
  // window had seen a later datagram for are NACKed, as a gap is after its delay. Only what the
  // window holds is walked, however far the jump.
  const uint32_t seen_to = Diff24(win_highest_, lowest) < 0 ? win_highest_ : lowest;
  std::vector<uint32_t> lost;
  for (uint32_t i = win_lowest_; i != seen_to; i = Next24(i)) {
    auto it = win_.find(i);
    if (it == win_.end()) {
      lost.push_back(i);
    } else {
      win_.erase(it);
    }
  }
  win_lowest_ = lowest;
  if (Diff24(win_highest_, lowest) < 0) win_highest_ = lowest;
  if (!lost.empty()) SendNacks(std::move(lost));
}

// win_highest_ is one past the highest number seen, so equal ends mean an empty window. With 5, 6
// and 8 received the bottom moves from 5 to 7 and waits there.
void Engine::AdvanceLowest() {
  while (win_lowest_ != win_highest_) {
    auto it = win_.find(win_lowest_);
    if (it == win_.end()) break;
    win_.erase(it);
    win_lowest_ = Next24(win_lowest_);
  }
}

// Walks down from the top; once it meets a datagram that arrived at least `delay` ago, the gaps
// below it are taken as missing and not just late. With a delay of 10 ms, if 6 came 12 ms ago, an
// absent 5 is reported.
std::vector<uint32_t> Engine::Missing(Duration delay, TimePoint now) {
  std::vector<uint32_t> out;
  if (win_lowest_ == win_highest_) return out;
  bool passed = false;
  for (uint32_t i = (win_highest_ - 1) & 0xFFFFFF;; i = (i - 1) & 0xFFFFFF) {
    auto it = win_.find(i);
    if (it != win_.end()) {
      if (it->second == TimePoint{} || now - it->second >= delay) passed = true;
    } else if (passed) {
      out.push_back(i);
      // An empty time marks the number as dealt with, so it is reported once and the bottom can
      // move past it; a resend comes under a new number.
      win_[i] = TimePoint{};
    }
    if (i == win_lowest_) break;
  }
  AdvanceLowest();
  return out;
}

// An eighth of the round trip, held between 5 and 20 ms: 80 ms gives 10, 16 ms gives 5, 400 ms
// gives 20.
Duration Engine::NackDelay() const {
  return std::clamp<Duration>(rtt_ / 8, std::chrono::milliseconds(5),
                              std::chrono::milliseconds(20));
}

Status Engine::ReceiveFrame(Frame f) {
  if (f.split) return ReceiveSplit(std::move(f));
  // Frames of another reliability skip the ordered queue and are handled as they arrive. A full
  // application queue is an error here, which leaves the datagram unacknowledged, as there is no
  // place to hold the message.
  if (f.reliability != kReliableOrdered) {
    bool kept = true;
    KIT_TRY(HandleMessage(f.content, kept));
    if (!kept) return Fail("application receive queue full");
    return Ok();
  }
  return ReceiveOrdered(std::move(f));
}

Status Engine::ReceiveOrdered(Frame f) {
  const int32_t off = Diff24(f.order_index, ord_lowest_);
  if (off < 0 || ordered_.contains(f.order_index)) return Ok();
  if (off >= static_cast<int32_t>(kWindow) || f.content.size() > kMaxMessage ||
      ordered_bytes_ + f.content.size() > kOrderedBudget) {
    return Fail("ordered packet exceeds receive bounds");
  }
  ordered_bytes_ += f.content.size();
  ordered_.emplace(f.order_index, std::move(f.content));
  return DeliverOrdered();
}

Status Engine::DeliverOrdered() {
  for (;;) {
    auto it = ordered_.find(ord_lowest_);
    if (it == ordered_.end()) return Ok();
    bool kept = true;
    // Taken before the call, because the hook gets a buffer it may empty. When it refuses the
    // message it must leave the buffer intact, as the same bytes are offered again.
    const size_t size = it->second.size();
    Status st = HandleMessage(it->second, kept);
    if (!kept) return Ok();  // stays queued until the application reads
    ordered_bytes_ -= std::min(ordered_bytes_, size);
    ordered_.erase(it);
    ord_lowest_ = Next24(ord_lowest_);
    if (!st) return st;
  }
}

// Call it once the application has read, because a message it refused is otherwise offered again
// only when a new ordered message comes in.
Status Engine::Drain() { return DeliverOrdered(); }

Status Engine::ReceiveSplit(Frame f) {
  if (f.split_count < 1 || f.split_count > kMaxSplitCount || f.split_index >= f.split_count ||
      f.content.empty() || f.content.size() > kMaxMTU) {
    return Fail("invalid split bounds");
  }
  const int32_t off = Diff24(f.order_index, ord_lowest_);
  if (off < 0 || ordered_.contains(f.order_index)) return Ok();
  if (f.reliability != kReliableOrdered || off >= static_cast<int32_t>(kWindow) ||
      ordered_bytes_ > kOrderedBudget) {
    return Fail("split order outside receive bounds");
  }
  auto it = splits_.find(f.split_id);
  // The size of the same fragment if held already: a repeat replaces it and must not count twice.
  // A 1200-byte repeat of a 1000-byte piece adds 200.
  const size_t earlier = it != splits_.end() && f.split_index < it->second.parts.size() &&
                                 it->second.have[f.split_index]
                             ? it->second.parts[f.split_index].size()
                             : 0;
  if (split_bytes_ - earlier + f.content.size() > kReassemblyBudget) {
    return Fail("reassembly byte budget full");
  }
  if (it != splits_.end()) {
    const Split& s = it->second;
    if (s.parts.size() != f.split_count || s.order != f.order_index ||
        s.reliability != f.reliability) {
      return Fail("inconsistent split metadata");
    }
  } else {
    if (splits_.size() >= kMaxSplits) return Fail("too many concurrent splits");
    Split s;
    s.order = f.order_index;
    s.reliability = f.reliability;
    s.parts.resize(f.split_count);
    s.have.resize(f.split_count, false);
    s.missing = f.split_count;
    it = splits_.emplace(f.split_id, std::move(s)).first;
  }
  Split& s = it->second;
  if (s.held - earlier + f.content.size() > kMaxMessage) {
    // An entry just made for this fragment holds nothing and is removed, or it would keep
    // occupying one of the kMaxSplits places.
    if (s.held == 0) splits_.erase(it);
    return Fail("reassembled packet too large");
  }
  // The last fragment is refused, not taken, while the whole message would not fit the ordered
  // queue: taking it would lose the message.
  if (s.missing == 1 && !s.have[f.split_index] &&
      ordered_bytes_ + s.held - earlier + f.content.size() > kOrderedBudget) {
    return Fail("ordered packet exceeds receive bounds");
  }
  s.held = s.held - earlier + f.content.size();
  split_bytes_ = split_bytes_ - earlier + f.content.size();
  if (!s.have[f.split_index]) {
    s.have[f.split_index] = true;
    --s.missing;
  }
  s.parts[f.split_index] = std::move(f.content);
  if (s.missing > 0) return Ok();
  Frame whole;
  whole.reliability = kReliableOrdered;
  whole.order_index = s.order;
  whole.content.reserve(s.held);
  for (auto& p : s.parts) {
    whole.content.insert(whole.content.end(), p.begin(), p.end());
    Recycle(std::move(p));
  }
  split_bytes_ -= std::min(split_bytes_, s.held);
  splits_.erase(it);
  return ReceiveOrdered(std::move(whole));
}

Status Engine::HandleMessage(Bytes& msg, bool& kept) {
  kept = true;
  if (msg.size() > kMaxMessage) return Fail("application message too large");
  if (closing_) return Ok();
  if (hooks_.handle) {
    auto consumed = hooks_.handle(msg);
    if (!consumed) return Fail(Error::Wrap(consumed.error(), "handle packet"));
    if (*consumed) return Ok();
  }
  kept = hooks_.deliver(msg);
  return Ok();
}

void Engine::HandleAck(const std::vector<uint32_t>& numbers, TimePoint now) {
  for (uint32_t n : numbers) {
    Sent* s = FindUnacked(n);
    if (!s) continue;
    // Sampled before EraseUnacked, which empties the slot s points to.
    AddDelay(now, now - s->at);
    EraseUnacked(n);
  }
}

// A frame goes out under a new datagram number but keeps its message, order and split indexes, so
// the receiver can still place it.
void Engine::Resend(const std::vector<uint32_t>& numbers, TimePoint now) {
  for (uint32_t n : numbers) {
    Sent* s = FindUnacked(n);
    if (!s) continue;
    // Doubling the time waited raises the round-trip estimate after losses, which lengthens the
    // resend limit in Tick: 40 ms counts as 80.
    AddDelay(now, 2 * (now - s->at));
    Frame f = std::move(s->frame);
    EraseUnacked(n);
    SendFrame(std::move(f), now);
  }
}

void Engine::AddDelay(TimePoint now, Duration d) {
  delays_.emplace_back(now, d);
  delay_sum_ += d;
}

// The mean of samples from the last 5 s, or 50 ms when there are none; 40 and 80 ms give 60.
// delay_sum_ must match delays_, so both change together.
Duration Engine::EstimateRtt(TimePoint now) {
  while (!delays_.empty() && now - delays_.front().first > std::chrono::seconds(5)) {
    delay_sum_ -= delays_.front().second;
    delays_.pop_front();
  }
  if (delays_.empty()) {
    delay_sum_ = Duration::zero();
    return std::chrono::milliseconds(50);
  }
  return delay_sum_ / static_cast<int64_t>(delays_.size());
}

void Engine::FlushAcks() {
  if (acks_.empty()) return;
  for (const auto& d : EncodeAcknowledgement(kFlagACK, std::move(acks_), mtu_)) {
    hooks_.send(d, {});
  }
  acks_.clear();
}

void Engine::SendNacks(std::vector<uint32_t> numbers) {
  for (const auto& d : EncodeAcknowledgement(kFlagNACK, std::move(numbers), mtu_)) {
    hooks_.send(d, {});
  }
}

void Engine::BeginClose(TimePoint now) {
  if (closing_) return;
  closing_ = true;
  closing_at_ = now;
}

TimePoint Engine::NextTick() const {
  if (closing_ || !acks_.empty() || unacked_count_ > 0 || !win_.empty()) return last_tick_ + kTick;
  return next_ping_at_;
}

bool Engine::Tick(TimePoint now) {
  last_tick_ = now;
  FlushAcks();
  if (!closing_) {
    auto missing = Missing(NackDelay(), now);
    if (!missing.empty()) SendNacks(std::move(missing));
  }
  if (now >= next_resend_at_) {
    next_resend_at_ = now + kResendCheck;
    rtt_ = EstimateRtt(now);
    // One and a half round trips: with an estimate of 50 ms, a datagram unacknowledged for more
    // than 75 ms is resent at this check.
    const Duration limit = rtt_ * 3 / 2;
    // Collected first, because Resend drops slots from the front of unacked_ and adds new ones at
    // its end.
    std::vector<uint32_t> due;
    for (size_t i = 0; i < unacked_.size(); ++i) {
      const auto& s = unacked_[i];
      if (s && now - s->at > limit)
        due.push_back((unacked_base_ + static_cast<uint32_t>(i)) & 0xFFFFFF);
    }
    std::sort(due.begin(), due.end());
    Resend(due, now);
  }
  if (closing_) {
    const size_t count = unacked_count_;
    // Tick returns true, ending the close, when frames pending at the last tick have since been
    // acknowledged, when nothing is pending more than 1 s after the start, or after 5 s whatever
    // is left.
    const bool drained = prev_unacked_ > 0 && count == 0;
    prev_unacked_ = count;
    const Duration since = now - closing_at_;
    return drained || (count == 0 && since > std::chrono::seconds(1)) ||
           since > std::chrono::seconds(5);
  }
  if (now >= next_ping_at_) {
    next_ping_at_ = now + kPingEvery;
    const auto ping = ConnectedPing{Timestamp()}.Marshal();
    // Reliable, so its ACK yields a fresh round-trip sample even on a quiet connection.
    Send(ping, kReliableOrdered, now);
    // Looked at when a ping is due: with a 50 ms estimate, silence of more than 5.1 s starts the
    // close.
    if (now - last_activity_ > 2 * EstimateRtt(now) + std::chrono::seconds(5)) BeginClose(now);
  }
  return false;
}

}  // namespace qrvn::raknet
