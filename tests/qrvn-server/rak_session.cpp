/*
 * Implements the reliability layer of one RakNet connection, without locks or a clock of its own:
 * the caller passes the time. Receive sends ack and nack ranges to OnAck and OnNack; data passes
 * Admit, then each frame goes through Handle, which drops duplicates and joins fragments, and
 * Deliver, which restores order. Send turns messages into frames in pending_, and Flush packs
 * these into numbered datagrams, keeping reliable frames in in_flight_ until acknowledged. Lost
 * ones return to pending_ through Requeue. Tick must be called regularly, as nacks, time-outs and
 * small ack batches depend on it.
 */
#include "tests/qrvn-server/rak_session.h"

#include <algorithm>

namespace qv::qrvnserver::rak {

using kit::Fail;
using kit::Ok;
using kit::Status;

Session::Session(uint16_t mtu, Output out)
    : mtu_(std::clamp(mtu, kMinMtu, kMaxMtu)), out_(std::move(out)) {}

Session::Clock::duration Session::Rto() const {
  // With a smoothed round trip of 40 ms and a variation of 5 ms this gives 60 ms, before the
  // limits apply.
  Clock::duration rto = srtt_ + 4 * rttvar_;
  return std::clamp<Clock::duration>(rto, kMinRto, kMaxRto);
}

Status Session::Receive(std::span<const uint8_t> d, Clock::time_point now,
                        std::vector<Bytes>& delivered) {
  if (d.empty() || d.size() > kMaxDatagram) return Fail("datagram size out of bounds");
  const uint8_t flags = d[0];
  if (!(flags & kDatagramValid)) return Fail("not a connected datagram");
  if (flags & (kDatagramAck | kDatagramNack)) {
    KIT_ASSIGN_OR_RETURN(auto ranges, ParseAckRecords(d));
    if (flags & kDatagramAck) {
      OnAck(ranges, now);
    } else {
      OnNack(ranges, now);
    }
    // An ack frees places in the window and a nack refills pending_, so either may allow sending
    // right away.
    Flush(now);
    return Ok();
  }
  KIT_ASSIGN_OR_RETURN(auto dg, ParseDataDatagram(d));
  const int32_t ahead = Diff24(next_seq_, dg.sequence);
  if (ahead >= kSequenceWindow) return Fail("datagram number outside the receive window");
  // Must come before next_seq_ moves: a refused datagram then leaves no trace, and its number
  // still counts as not received.
  KIT_TRY(Admit(dg));
  if (ahead >= 0) {
    // With next_seq_ 10 and datagram 13, the numbers 10, 11 and 12 are noted as missing and 14 is
    // expected next. Once missing_ is full, further gaps are not nacked.
    for (uint32_t s = next_seq_; s != dg.sequence; s = (s + 1) & kU24Mask) {
      if (missing_.size() >= kMaxMissing) break;
      missing_.emplace(s, now);
    }
    next_seq_ = (dg.sequence + 1) & kU24Mask;
  } else {
    missing_.erase(dg.sequence);  // a late one, or a duplicate: acknowledged either way
  }
  // Duplicates are acknowledged again, because the earlier ack may have been lost.
  ack_pending_.push_back(dg.sequence);
  if (ack_pending_.size() >= kAckBatch) SendAcks();
  Status first = Ok();
  for (auto& f : dg.frames) {
    // One bad frame does not stop the others, so `delivered` can hold messages even when an error
    // is returned.
    auto st = Handle(std::move(f), now, delivered);
    if (!st && first) first = std::move(st);
  }
  return first;
}

// Refuses, before anything is acknowledged, a datagram carrying a frame that could not be
// kept: acknowledging it would lose the frame for good.
Status Session::Admit(const DataDatagram& dg) const {
  // The estimate is deliberately high: all payload bytes count against both budgets, and two
  // fragments of the same new split count as two splits.
  size_t bytes = 0;
  size_t new_splits = 0;
  for (const auto& f : dg.frames) {
    bytes += f.payload.size();
    if (IsReliable(f.reliability) && Diff24(reliable_base_, f.message_index) >= kReliableWindow) {
      return Fail("message index outside the receive window");
    }
    if (IsOrdered(f.reliability)) {
      // Deliver indexes channels_ with this number unchecked for reliable ordered frames and
      // relies on this test.
      if (f.order_channel >= kChannels) return Fail("order channel out of range");
      const auto& ch = channels_[f.order_channel];
      if (f.reliability == kReliableOrdered && Diff24(ch.next, f.order_index) >= kOrderWindow) {
        return Fail("order index outside the receive window");
      }
    }
    if (f.split) {
      if (f.split_count > kMaxSplitCount) return Fail("too many fragments");
      if (!splits_.contains(f.split_id)) ++new_splits;
    }
  }
  if (ordered_bytes_ + bytes > kMaxOrderedBytes) return Fail("ordering budget full");
  if (split_bytes_ + bytes > kMaxSplitBytes) return Fail("reassembly budget full");
  if (splits_.size() + new_splits > kMaxSplits) return Fail("too many split messages open");
  return Ok();
}

bool Session::SeenReliable(uint32_t index) {
  if (Diff24(reliable_base_, index) < 0) return true;
  if (!reliable_seen_.insert(index).second) return true;
  // Everything before reliable_base_ has been seen, and the set holds only what lies beyond it.
  // With base 5 and {6, 7} held, index 5 clears all three and moves the base to 8.
  while (!reliable_seen_.empty()) {
    auto it = reliable_seen_.find(reliable_base_);
    if (it == reliable_seen_.end()) break;
    reliable_seen_.erase(it);
    reliable_base_ = (reliable_base_ + 1) & kU24Mask;
  }
  return false;
}

Status Session::Handle(Frame f, Clock::time_point now, std::vector<Bytes>& delivered) {
  if (IsReliable(f.reliability) && SeenReliable(f.message_index)) return Ok();
  if (!f.split) return Deliver(std::move(f), delivered);

  auto it = splits_.find(f.split_id);
  if (it == splits_.end()) {
    if (splits_.size() >= kMaxSplits) return Fail("too many split messages open");
    Split s;
    s.count = f.split_count;
    s.reliability = f.reliability;
    s.order_index = f.order_index;
    s.channel = f.order_channel;
    s.parts.resize(f.split_count);
    s.have.resize(f.split_count);
    s.first = now;
    it = splits_.emplace(f.split_id, std::move(s)).first;
  }
  Split& s = it->second;
  if (s.count != f.split_count || s.reliability != f.reliability ||
      (IsOrdered(f.reliability) &&
       (s.order_index != f.order_index || s.channel != f.order_channel))) {
    return Fail("fragment does not match its split message");
  }
  // A repeated fragment must not be counted again, or `got` would reach the count with parts still
  // absent.
  if (s.have[f.split_index]) return Ok();
  if (s.bytes + f.payload.size() > kMaxMessage) {
    // split_bytes_ is the sum over all open splits, so each erase has to subtract its share first;
    // `s` dangles afterwards.
    split_bytes_ -= s.bytes;
    splits_.erase(it);
    return Fail("split message too large");
  }
  s.bytes += f.payload.size();
  split_bytes_ += f.payload.size();
  s.parts[f.split_index] = std::move(f.payload);
  s.have[f.split_index] = true;
  if (++s.got < s.count) return Ok();

  Frame whole;
  whole.reliability = s.reliability;
  whole.order_index = s.order_index;
  whole.order_channel = s.channel;
  whole.sequence_index = f.sequence_index;
  whole.payload.reserve(s.bytes);
  // Parts are joined by fragment index, whatever order they arrived in.
  for (auto& p : s.parts) whole.payload.insert(whole.payload.end(), p.begin(), p.end());
  split_bytes_ -= s.bytes;
  splits_.erase(it);
  return Deliver(std::move(whole), delivered);
}

Status Session::Deliver(Frame f, std::vector<Bytes>& delivered) {
  if (f.payload.size() > kMaxMessage) return Fail("message too large");
  if (IsSequenced(f.reliability)) {
    // Only the newest of a sequenced stream counts; older ones are dropped.
    auto& ch = channels_[f.order_channel % kChannels];
    // Without sequenced_any the first frame would be compared with a highest_sequence that no
    // frame has set.
    if (ch.sequenced_any && Diff24(ch.highest_sequence, f.sequence_index) <= 0) return Ok();
    ch.sequenced_any = true;
    ch.highest_sequence = f.sequence_index;
    delivered.push_back(std::move(f.payload));
    return Ok();
  }
  if (f.reliability != kReliableOrdered) {
    delivered.push_back(std::move(f.payload));
    return Ok();
  }
  auto& ch = channels_[f.order_channel];
  const int32_t ahead = Diff24(ch.next, f.order_index);
  if (ahead < 0) return Ok();  // delivered already
  if (ahead > 0) {
    if (ch.held.contains(f.order_index)) return Ok();
    if (ordered_bytes_ + f.payload.size() > kMaxOrderedBytes) return Fail("ordering budget full");
    ordered_bytes_ += f.payload.size();
    ch.held.emplace(f.order_index, std::move(f.payload));
    return Ok();
  }
  delivered.push_back(std::move(f.payload));
  ch.next = (ch.next + 1) & kU24Mask;
  // With next at 4 and {5, 6, 8} held, message 4 releases 5 and 6 as well; 8 stays until 7
  // arrives.
  for (auto it = ch.held.find(ch.next); it != ch.held.end(); it = ch.held.find(ch.next)) {
    ordered_bytes_ -= it->second.size();
    delivered.push_back(std::move(it->second));
    ch.held.erase(it);
    ch.next = (ch.next + 1) & kU24Mask;
  }
  return Ok();
}

void Session::OnAck(const std::vector<SeqRange>& ranges, Clock::time_point now) {
  for (const auto& r : ranges) {
    for (uint32_t s = r.first;; ++s) {
      if (auto it = in_flight_.find(s); it != in_flight_.end()) {
        if (it->second.tries == 0) {
          // Only datagrams sent once give a clean sample.
          const auto rtt = now - it->second.at;
          if (!have_rtt_) {
            srtt_ = rtt;
            rttvar_ = rtt / 2;
            have_rtt_ = true;
          } else {
            // The variation is updated first because it needs the old average. From 80 ms and 40
            // ms, a sample of 40 ms leaves the variation at 40 ms and moves the average to 75 ms.
            const auto err = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
            rttvar_ = (3 * rttvar_ + err) / 4;
            srtt_ = (7 * srtt_ + rtt) / 8;
          }
        }
        in_flight_.erase(it);
      }
      if (s == r.last) break;
    }
  }
}

void Session::OnNack(const std::vector<SeqRange>& ranges, Clock::time_point) {
  std::vector<Sent> due;
  for (const auto& r : ranges) {
    for (uint32_t s = r.first;; ++s) {
      // Numbers no longer in flight were acknowledged or requeued before and are skipped.
      if (auto it = in_flight_.find(s); it != in_flight_.end()) {
        due.push_back(std::move(it->second));
        in_flight_.erase(it);
      }
      if (s == r.last) break;
    }
  }
  Requeue(std::move(due));
}

// Puts the frames of lost datagrams in front of everything still waiting, in their old order.
void Session::Requeue(std::vector<Sent> due) {
  // Walking backwards while pushing to the front keeps the order: datagrams (1, 2) and (3) are
  // pushed as 3, 2, 1 and stand as 1, 2, 3.
  for (auto d = due.rbegin(); d != due.rend(); ++d) {
    for (auto f = d->frames.rbegin(); f != d->frames.rend(); ++f) {
      pending_.push_front({std::move(*f), d->tries + 1});
    }
  }
}

void Session::Send(std::span<const uint8_t> msg, Reliability r, Clock::time_point now) {
  if (msg.empty()) return;
  const size_t room = mtu_ - kUdpIpOverhead - 4;  // the datagram's flags and number
  // Just two kinds leave here: unreliable messages that fit one datagram, and reliable ordered
  // ones for everything else.
  if (r != kUnreliable || msg.size() + FrameHeaderSize(r, false) > room) r = kReliableOrdered;
  const size_t whole = room - FrameHeaderSize(r, false);
  if (msg.size() <= whole) {
    Frame f;
    f.reliability = r;
    if (r == kReliableOrdered) {
      f.message_index = message_index_;
      message_index_ = (message_index_ + 1) & kU24Mask;
      f.order_index = order_index_;
      order_index_ = (order_index_ + 1) & kU24Mask;
    }
    f.payload.assign(msg.begin(), msg.end());
    pending_.push_back({std::move(f), 0});
  } else {
    const size_t piece = room - FrameHeaderSize(kReliableOrdered, true);
    // Rounded up: 3000 bytes in pieces of 1400 make 3 fragments, the last of 200 bytes.
    const auto count = static_cast<uint32_t>((msg.size() + piece - 1) / piece);
    // All fragments share one order index, since the receiver orders whole messages, but each has
    // its own message index so that duplicates are caught singly.
    const uint32_t order = order_index_;
    order_index_ = (order_index_ + 1) & kU24Mask;
    const uint16_t id = split_id_++;
    for (uint32_t i = 0; i < count; ++i) {
      Frame f;
      f.reliability = kReliableOrdered;
      f.message_index = message_index_;
      message_index_ = (message_index_ + 1) & kU24Mask;
      f.order_index = order;
      f.split = true;
      f.split_count = count;
      f.split_id = id;
      f.split_index = i;
      const auto part = msg.subspan(i * piece, std::min(piece, msg.size() - i * piece));
      f.payload.assign(part.begin(), part.end());
      pending_.push_back({std::move(f), 0});
    }
  }
  Flush(now);
}

void Session::Flush(Clock::time_point now) {
  const size_t limit = mtu_ - kUdpIpOverhead;
  while (!pending_.empty() && in_flight_.size() < kMaxInFlight) {
    Bytes d{kDatagramData};
    PutU24LE(d, send_seq_);
    Sent sent;
    sent.at = now;
    size_t frames = 0;
    while (!pending_.empty()) {
      auto& q = pending_.front();
      const size_t need =
          FrameHeaderSize(q.frame.reliability, q.frame.split) + q.frame.payload.size();
      // The first frame goes in regardless of size, so each pass removes at least one frame and
      // the loop cannot stall.
      if (frames > 0 && d.size() + need > limit) break;
      PutFrame(d, q.frame);
      ++frames;
      if (IsReliable(q.frame.reliability)) {
        // New and resent frames may share a datagram; the highest count applies, so tries of 0 and
        // 2 give 2, which rules out a round-trip sample and lengthens the wait.
        sent.tries = std::max(sent.tries, q.tries);
        sent.frames.push_back(std::move(q.frame));
      }
      pending_.pop_front();
    }
    // Datagrams with only unreliable frames use up a number but no place in the window, and are
    // not resent.
    if (!sent.frames.empty()) in_flight_.emplace(send_seq_, std::move(sent));
    send_seq_ = (send_seq_ + 1) & kU24Mask;
    out_(std::move(d));
  }
}

void Session::SendAcks() {
  if (ack_pending_.empty()) return;
  for (auto& d : BuildAcks(kDatagramAck, std::move(ack_pending_), mtu_ - kUdpIpOverhead)) {
    out_(std::move(d));
  }
  // The vector was moved from, so clearing it restores a known empty state.
  ack_pending_.clear();
}

void Session::Tick(Clock::time_point now) {
  SendAcks();

  std::vector<uint32_t> nack;
  for (auto it = missing_.begin(); it != missing_.end();) {
    // The delay gives reordered datagrams time to arrive, which removes them from missing_. Each
    // gap is nacked once, then forgotten.
    if (now - it->second >= kNackDelay) {
      nack.push_back(it->first);
      it = missing_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& d : BuildAcks(kDatagramNack, std::move(nack), mtu_ - kUdpIpOverhead)) {
    out_(std::move(d));
  }

  // Each resend of a datagram doubles its wait, up to 16 times the time-out.
  const auto rto = Rto();
  std::vector<Sent> due;
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    // With a time-out of 100 ms the waits are 100, 200, 400, 800 and then 1600 ms. The session
    // itself never gives up; its owner has to.
    if (now - it->second.at >= rto * (1 << std::min(it->second.tries, 4))) {
      due.push_back(std::move(it->second));
      it = in_flight_.erase(it);
    } else {
      ++it;
    }
  }
  Requeue(std::move(due));
  Flush(now);

  for (auto it = splits_.begin(); it != splits_.end();) {
    // Age counts from the first fragment, so later ones do not extend it; dropping the split
    // returns its bytes to the budget Admit checks.
    if (now - it->second.first > kSplitLifetime) {
      split_bytes_ -= it->second.bytes;
      it = splits_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qv::qrvnserver::rak
