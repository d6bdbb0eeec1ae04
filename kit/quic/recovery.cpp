// Loss recovery: acknowledgements, lost packets, probe time-outs (RFC 9002).
#include "kit/quic/core.h"
#include "kit/quic/stream_state.h"
#include "kit/tls/quic.h"

namespace kit::quic {

// ---------------------------------------------------------------- recovery

int64_t Core::PtoDuration(int space) const {
  // Before the first RTT sample the estimate is 333 ms with a deviation of 166.5 ms, so this gives
  // 333 + 4 × 166.5 = 999 ms.
  int64_t d = rtt_.SmoothedOrInitial() + std::max(4 * rtt_.VarOrInitial(), kGranularityNs);
  if (space == kApp && have_peer_) d += static_cast<int64_t>(peer_.max_ack_delay_ms) * 1'000'000;
  // Doubles with each unanswered probe. IdleNs undoes this same shift, so the cap of 16 must match
  // there.
  return d << std::min(pto_count_, 16);
}

// Settles what an acknowledged packet carried. OnAck calls it once per packet, after taking the
// packet out of the space's records.
void Core::OnAcked(int space, SentPacket& p) {
  (void)space;
  for (const Retx& r : p.frames) {
    switch (r.kind) {
      case Retx::kStream: {
        auto it = streams_.find(r.id);
        if (it == streams_.end()) break;
        auto& st = *it->second;
        if (r.fin) st.fin_acked = true;
        if (r.offset <= st.sbase && st.acked.Empty()) {
          // Acknowledged in order (the usual case): the front goes without a range recorded.
          if (r.offset + r.len > st.sbase) {
            // Only bytes past sbase are new: with sbase 1000, a frame at 800 of 500 bytes ends at
            // 1300, so 300 bytes go. sbase moves by exactly what was dropped, which keeps it the
            // offset of the buffer's first byte.
            const uint64_t drop = std::min<uint64_t>(r.offset + r.len - st.sbase, st.sbuf.size());
            st.sbuf.DropFront(drop);
            st.sbase += drop;
          }
        } else {
          // Data beyond a hole waits here, since the buffer only drops from its front. While
          // ranges wait, in-order data comes here too and merges with them.
          st.acked.Add(r.offset, r.offset + r.len);
        }
        // With sbase 1000 and [1500, 2000) waiting, an acknowledgement of 1000 to 1500 merges into
        // [1000, 2000), and 1000 bytes go at once.
        while (!st.acked.Empty() && st.acked.Front().first <= st.sbase) {
          const uint64_t e = st.acked.Front().second;
          st.acked.PopFront();
          if (e > st.sbase) {
            const uint64_t drop = std::min<uint64_t>(e - st.sbase, st.sbuf.size());
            st.sbuf.DropFront(drop);
            st.sbase += drop;
          }
        }
        // The writers hear once per ACK frame (OnAck), not per packet.
        if (acked_streams_.empty() || acked_streams_.back() != st.id) {
          acked_streams_.push_back(st.id);
        }
        CheckStreamDone(it->second);
        break;
      }
      case Retx::kResetStream: {
        auto it = streams_.find(r.id);
        if (it != streams_.end()) {
          it->second->reset_acked = true;
          CheckStreamDone(it->second);
        }
        break;
      }
      default:
        break;
    }
  }
  // SealPacket stamps each packet with its key phase, so a late acknowledgement of a packet from
  // the earlier phase does not count here.
  if (space == kApp && !phase_acked_ && p.key_phase == tx_phase_) phase_acked_ = true;
}

// Turns a packet's frames back into pending work and sends nothing itself: HasSomething and
// BuildPayload pick up the ranges and flags later. OnLossTimer also calls it for a packet that is
// still outstanding.
void Core::OnLost(int space, uint64_t pn, SentPacket& p) {
  (void)pn;
  ++stats_.packets_lost;
  Space& s = spaces_[space];
  for (const Retx& r : p.frames) {
    switch (r.kind) {
      case Retx::kCrypto:
        s.crypto_retx.Add(r.offset, r.offset + r.len);
        break;
      case Retx::kStream: {
        auto it = streams_.find(r.id);
        if (it == streams_.end()) break;
        auto& st = *it->second;
        if (st.reset_code) break;
        // Bytes below sbase have left the buffer, so the range is cut there: sbase 1000 and a lost
        // 800 to 1300 leave [1000, 1300).
        if (r.offset + r.len > st.sbase)
          st.retx.Add(std::max(r.offset, st.sbase), r.offset + r.len);
        if (r.fin && !st.fin_acked) st.fin_sent = false;
        break;
      }
      case Retx::kMaxData:
        // Only a flag is kept, so the new frame carries the limit in force when it is built, not
        // the lost value.
        max_data_pending_ = true;
        break;
      case Retx::kMaxStreamData: {
        auto it = streams_.find(r.id);
        if (it != streams_.end()) it->second->max_data_pending = true;
        break;
      }
      case Retx::kMaxStreamsBidi:
        max_streams_bidi_pending_ = true;
        break;
      case Retx::kMaxStreamsUni:
        max_streams_uni_pending_ = true;
        break;
      case Retx::kHandshakeDone:
        handshake_done_pending_ = true;
        break;
      case Retx::kResetStream: {
        auto it = streams_.find(r.id);
        if (it != streams_.end() && !it->second->reset_acked) it->second->reset_pending = true;
        break;
      }
      case Retx::kStopSending: {
        auto it = streams_.find(r.id);
        if (it != streams_.end() && !it->second->RecvDone()) it->second->stop_pending = true;
        break;
      }
      case Retx::kRetireCid:
        retire_pending_.push_back(r.id);
        break;
    }
  }
}

// Removes the packets judged lost and leaves in loss_time the earliest moment at which a remaining
// one would be, or 0 if there is none.
void Core::DetectLost(int space, int64_t now, std::vector<LostPacketInfo>* lost_out) {
  Space& s = spaces_[space];
  s.loss_time = 0;
  if (s.largest_acked < 0) return;
  // Scaled in eighths: a threshold of 9 turns an RTT of 80 ms into a delay of 90 ms.
  const int64_t loss_delay = std::max<int64_t>(
      kGranularityNs,
      time_threshold_eighths_ * std::max(rtt_.LatestRTT(), rtt_.SmoothedOrInitial()) / 8);
  const int64_t lost_send_time = now - loss_delay;
  for (auto it = s.sent.begin();
       it != s.sent.end() && static_cast<int64_t>(it->first) <= s.largest_acked;) {
    SentPacket& p = it->second;
    // Either test is enough, age or distance. With packet_threshold_ 3 and largest_acked 10,
    // packets up to number 7 are lost whatever their age.
    if (p.time <= lost_send_time ||
        static_cast<uint64_t>(s.largest_acked) >= it->first + packet_threshold_) {
      // A probe was never added to bytes_in_flight_, so it leaves without touching the counters or
      // lost_out.
      if (p.pmtu_probe) {
        PmtuProbeLost();
        it = s.sent.erase(it);
        continue;
      }
      if (p.in_flight) bytes_in_flight_ -= p.size;
      if (p.ack_eliciting) --s.ack_eliciting_in_flight;
      if (lost_out) lost_out->push_back({static_cast<int64_t>(it->first), p.size});
      // Remembered so that OnAck can recognise a late acknowledgement. Past the bound, the lowest
      // packet number is forgotten.
      s.recently_lost[it->first] = now;
      if (s.recently_lost.size() > kMaxRecentlyLost) s.recently_lost.erase(s.recently_lost.begin());
      // Must come before the erase, as OnLost reads the frames in this record.
      OnLost(space, it->first, p);
      it = s.sent.erase(it);
    } else {
      const int64_t t = p.time + loss_delay;
      if (!s.loss_time || t < s.loss_time) s.loss_time = t;
      ++it;
    }
  }
}

// Applies one ACK frame, which must hold at least one range, the highest first. The RTT is updated
// before DetectLost runs, so losses are judged by the new estimate.
void Core::OnAck(int space, const Frame& f, int64_t now) {
  Space& s = spaces_[space];
  const uint64_t largest = f.ranges[0].largest;
  if (largest >= s.next_pn) {
    CloseWith(TransportError::kProtocolViolation, "quic: ACK of a packet never sent");
    return;
  }
  const int64_t prior_in_flight = bytes_in_flight_;
  // Kept from one ACK to the next, with their room.
  auto& acked = ack_info_;
  auto& acked_packets = ack_packets_;
  acked.clear();
  acked_packets.clear();
  bool largest_newly_acked = false;
  bool any_eliciting = false;
  int64_t largest_sent_time = 0;
  // Walking the ranges backwards collects the packets in rising number order.
  for (auto rit = f.ranges.rbegin(); rit != f.ranges.rend(); ++rit) {
    for (auto it = s.sent.lower_bound(rit->smallest);
         it != s.sent.end() && it->first <= rit->largest;) {
      if (it->first == largest) {
        largest_newly_acked = true;
        largest_sent_time = it->second.time;
      }
      if (it->second.ack_eliciting) any_eliciting = true;
      acked_packets.emplace_back(it->first, std::move(it->second));
      it = s.sent.erase(it);
    }
  }
  // An acknowledgement of a packet already declared lost: it was reordered, not lost. Wait
  // longer before declaring the next ones.
  if (!s.recently_lost.empty()) {
    for (const AckRange& r : f.ranges) {
      for (auto it = s.recently_lost.lower_bound(r.smallest);
           it != s.recently_lost.end() && it->first <= r.largest;) {
        // Raised just past the gap seen: largest 20 and a late packet 14 give 7, so the same gap
        // no longer counts as a loss, unless the cap is lower.
        packet_threshold_ =
            std::min(kMaxPacketThreshold, std::max(packet_threshold_, largest - it->first + 1));
        time_threshold_eighths_ = kMaxTimeThresholdEighths;
        ++stats_.spurious_losses;
        it = s.recently_lost.erase(it);
      }
    }
  }
  // An ACK that brings nothing new leaves the RTT, the loss timer and the probe back-off alone.
  if (acked_packets.empty()) return;
  s.largest_acked = std::max(s.largest_acked, static_cast<int64_t>(largest));
  if (largest_newly_acked && any_eliciting) {
    const uint64_t exponent = have_peer_ ? peer_.ack_delay_exponent : 3;
    // The field counts microseconds scaled down by the exponent: 125 with exponent 3 is 1000 µs,
    // or 1,000,000 ns. The cap applies before the conversion to nanoseconds.
    int64_t ack_delay =
        space == kApp
            ? static_cast<int64_t>(std::min<uint64_t>(f.ack_delay << exponent, 1u << 30)) * 1000
            : 0;
    rtt_.Update(now - largest_sent_time, ack_delay, handshake_confirmed_,
                have_peer_ ? static_cast<int64_t>(peer_.max_ack_delay_ms) * 1'000'000 : 25'000'000);
  }
  // The controller hears of application packets only: packet numbers restart per space.
  const bool report = space == kApp;
  if (report) cc_->MaybeExitSlowStart();
  for (auto& [pn, p] : acked_packets) {
    if (p.pmtu_probe) {
      // The path carries datagrams of this size: use it, and stop probing.
      pmtu_probe_out_ = false;
      pmtu_candidates_.clear();
      if (p.pmtu_probe > mds_) {
        mds_ = p.pmtu_probe;
        cc_->SetMaxDatagramSize(static_cast<int64_t>(mds_));
      }
      continue;
    }
    if (p.in_flight) bytes_in_flight_ -= p.size;
    if (p.ack_eliciting) --s.ack_eliciting_in_flight;
    OnAcked(space, p);
    if (p.in_flight) acked.push_back({static_cast<int64_t>(pn), p.size, now});
  }
  for (size_t i = 0; i < acked_streams_.size(); ++i) {
    // Each stream once (a later entry repeating an earlier one is skipped).
    const uint64_t id = acked_streams_[i];
    // For [4, 8, 4] the last entry finds the first 4 at index 0 and is skipped. OnAcked filters
    // only adjacent repeats.
    if (std::find(acked_streams_.begin(), acked_streams_.begin() + static_cast<long>(i), id) ==
        acked_streams_.begin() + static_cast<long>(i)) {
      StreamChanged(id, false, true);
    }
  }
  acked_streams_.clear();
  auto& lost = lost_info_;
  lost.clear();
  DetectLost(space, now, &lost);
  if (report) {
    for (const auto& l : lost)
      cc_->OnCongestionEvent(l.packet_number, l.bytes_lost, prior_in_flight);
    for (const auto& a : acked) {
      cc_->OnPacketAcked(a.packet_number, a.bytes_acked, prior_in_flight, now);
    }
    cc_->OnCongestionEventEx(prior_in_flight, now, acked, lost);
  }
  pto_count_ = 0;
  Kick();
}

// Returns 0 when nothing is due, and then leaves space_out unwritten. A loss time in any space
// wins over the probe timeouts, and OnLossTimer relies on that to tell the two cases apart.
int64_t Core::LossTimer(int* space_out) const {
  int64_t t = 0;
  for (int i = 0; i < 3; ++i) {
    if (spaces_[i].loss_time && (!t || spaces_[i].loss_time < t)) {
      t = spaces_[i].loss_time;
      *space_out = i;
    }
  }
  if (t) return t;
  // Probe timeouts.
  const bool anti_deadlock = client_ && !handshake_confirmed_;
  for (int i = 0; i < 3; ++i) {
    const Space& s = spaces_[i];
    if (s.discarded || !s.tx) continue;
    if (i == kApp && !handshake_confirmed_) continue;
    // Until the handshake is confirmed, a client keeps a probe timer with nothing in flight: a
    // server held back by its limit of three times the bytes received may be waiting for more from
    // it.
    if (s.ack_eliciting_in_flight == 0 && !(anti_deadlock && i != kApp)) continue;
    const int64_t base =
        s.ack_eliciting_in_flight ? s.last_ack_eliciting_time : last_eliciting_sent_;
    if (!base) continue;
    const int64_t pt = base + PtoDuration(i);
    if (!t || pt < t) {
      t = pt;
      *space_out = i;
    }
  }
  return t;
}

void Core::OnLossTimer(int64_t now) {
  int space = 0;
  // Computed afresh, since ACKs may have moved the time after the wake-up was set.
  const int64_t t = LossTimer(&space);
  if (!t || t > now) return;
  if (spaces_[space].loss_time) {
    std::vector<LostPacketInfo> lost;
    const int64_t prior = bytes_in_flight_;
    DetectLost(space, now, &lost);
    if (space == kApp) {
      for (const auto& l : lost) cc_->OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
      if (!lost.empty()) cc_->OnCongestionEventEx(prior, now, {}, lost);
    }
    return;
  }
  // A probe: resend what is outstanding in that space (all its CRYPTO data, or the oldest
  // packet's frames) and allow two packets past the window.
  ++pto_count_;
  Space& s = spaces_[space];
  s.probes = 2;
  bool retransmitted = false;
  for (auto& [pn, p] : s.sent) {
    if (!p.ack_eliciting) continue;
    for (const Retx& r : p.frames) {
      if (r.kind == Retx::kCrypto) {
        s.crypto_retx.Add(r.offset, r.offset + r.len);
        retransmitted = true;
      }
    }
  }
  if (space == kApp && !s.sent.empty()) {
    auto& oldest = s.sent.begin()->second;
    // OnLost gets a copy of the frames and the record stays in s.sent, so a late acknowledgement
    // still counts and bytes_in_flight_ stays right.
    SentPacket copy;
    copy.frames = oldest.frames;
    OnLost(space, s.sent.begin()->first, copy);
    // Takes back the count OnLost made, as the packet has not been declared lost.
    --stats_.packets_lost;
    retransmitted = true;
  }
  cc_->OnRetransmissionTimeout(retransmitted);
  // A probe timeout on the client before the handshake ends also covers the Handshake level.
  if (client_ && !handshake_complete_ && space == kInitial && spaces_[kHandshake].tx &&
      !spaces_[kHandshake].discarded) {
    spaces_[kHandshake].probes = 1;
  }
  Kick();
}

}  // namespace kit::quic
