// The sender: packets built from what is pending, paced by the congestion controller, and
// the timers that decide when the next one is due.
#include "kit/quic/core.h"
#include "kit/quic/stream_state.h"
#include "kit/tls/quic.h"

namespace kit::quic {

// ---------------------------------------------------------------- send

void Core::AddAck(Space& s, Bytes& payload, int64_t now) {
  // With nothing received there is no ACK to write, and the pending flags stay as they are.
  if (s.recv.empty()) return;
  // The ranges are kept highest first, so the limit of 32 leaves out the oldest.
  const size_t n = std::min<size_t>(s.recv.size(), 32);
  const uint64_t exponent = 3;
  // Nanoseconds become microseconds and are then scaled by the exponent: a wait of 8 ms is 8000
  // µs, sent as 1000. A receive time later than now counts as no delay.
  const uint64_t delay =
      static_cast<uint64_t>(std::max<int64_t>(0, now - s.largest_recv_time)) / 1000 >> exponent;
  AppendAck(payload, std::span(s.recv.data(), n), delay);
  // Every trigger for an ACK is cleared together; a deadline left behind would keep waking the
  // timer through NextDeadline.
  s.ack_pending = false;
  s.ack_now = false;
  s.eliciting_since_ack = 0;
  s.ack_deadline = 0;
}

// Two gates: the congestion window, then pacing. Only a pacing refusal leaves a time in pacing_at_
// for NextDeadline; a full window has no time of its own and opens when bytes leave flight.
bool Core::CcAllows(int64_t now) {
  if (!cc_->CanSend(bytes_in_flight_)) return false;
  const int64_t at = cc_->TimeUntilSend(bytes_in_flight_);
  if (at > now) {
    pacing_at_ = at;
    return false;
  }
  return true;
}

// Tells whether a packet is worth building, without changing anything. It has to agree with what
// BuildPayload writes: work missed here stays unsent until something else triggers a packet.
bool Core::HasSomething(int space, int64_t now) const {
  const Space& s = spaces_[space];
  if (!s.tx || s.discarded) return false;
  // A pending ACK alone waits for its deadline, which gives it a chance to travel with other data;
  // ack_now does not wait.
  if (s.ack_now || (s.ack_pending && s.ack_deadline && s.ack_deadline <= now)) return true;
  if (s.probes > 0) return true;
  if (!s.crypto_retx.Empty() || s.crypto_next < s.crypto_out.size()) return true;
  if (space != kApp || !handshake_complete_) return false;
  if (handshake_done_pending_ || max_data_pending_ || max_streams_bidi_pending_ ||
      max_streams_uni_pending_ || !retire_pending_.empty() || !path_responses_.empty()) {
    return true;
  }
  if (!dgram_out_.empty()) return true;
  for (const auto& [id, st] : streams_) {
    if (st->max_data_pending || st->reset_pending || st->stop_pending) return true;
    if (st->reset_code) continue;
    // Lost data is not held to the flow-control limits tested below, since its bytes were counted
    // when first sent.
    if (!st->retx.Empty()) return true;
    // New data needs room under both the stream's limit and the connection's. A blocked stream
    // does not end the loop, as a later one may have a FIN or a lost range to send.
    if (st->snext < st->write_end && st->snext < st->send_limit && sent_data_ < peer_max_data_) {
      return true;
    }
    // A FIN can go without data, but only after every written byte has been sent once.
    if (st->fin_queued && !st->fin_sent && st->snext == st->write_end) return true;
  }
  return false;
}

// Fills `payload` with at most the frames one packet needs and notes in `rec` what to repeat on
// loss. The return value says whether the packet is ack-eliciting; a caller must also look at
// has_ack, because a packet holding only an ACK returns false.
bool Core::BuildPayload(int space, size_t budget, Bytes& payload, SentPacket& rec, int64_t now,
                        bool& has_ack) {
  Space& s = spaces_[space];
  has_ack = false;
  // The payload may follow other bytes in `payload` (a header): sizes count from here.
  const size_t base = payload.size();
  auto used = [&] { return payload.size() - base; };
  // Written before the congestion check, so an acknowledgement still goes out when the window is
  // full or pacing says wait.
  if (s.ack_pending || s.ack_now) {
    AddAck(s, payload, now);
    has_ack = true;
  }
  // A probe skips CcAllows altogether, since it must go out even when the window is full.
  const bool probe = s.probes > 0;
  const bool cc_ok = probe || CcAllows(now);
  // Server before address validation: at most three times what the client sent.
  if (!client_ && !addr_validated_ && amp_sent_ + budget > 3 * amp_received_) return false;
  if (!cc_ok) return false;
  // CRYPTO data: lost first, then new.
  while (!s.crypto_retx.Empty() && used() + 16 < budget) {
    auto [b, e] = s.crypto_retx.Front();
    // The 16 bytes held back are for the frame's type, offset and length. The loop condition uses
    // the same figure, so room is at least 1.
    const size_t room = budget - used() - 16;
    const uint64_t len = std::min<uint64_t>(e - b, room);
    AppendCrypto(payload, b, ByteView(s.crypto_out).subspan(b, len));
    rec.frames.push_back({Retx::kCrypto, 0, b, len});
    // Keeps the unsent rest of the range: [0, 3000) with room for 1000 becomes [1000, 3000). A
    // range sent whole disappears.
    s.crypto_retx.SetFront(b + len);
  }
  while (s.crypto_next < s.crypto_out.size() && used() + 16 < budget) {
    const size_t room = budget - used() - 16;
    const uint64_t len = std::min<uint64_t>(s.crypto_out.size() - s.crypto_next, room);
    AppendCrypto(payload, s.crypto_next, ByteView(s.crypto_out).subspan(s.crypto_next, len));
    rec.frames.push_back({Retx::kCrypto, 0, s.crypto_next, len});
    // crypto_out itself is not trimmed here, so a lost range can be read again by its offset.
    s.crypto_next += len;
  }
  if (space == kApp && handshake_complete_) {
    if (handshake_done_pending_ && !client_) {
      payload.push_back(frame::kHandshakeDone);
      rec.frames.push_back({Retx::kHandshakeDone});
      handshake_done_pending_ = false;
    }
    for (auto& pr : path_responses_) {
      payload.push_back(frame::kPathResponse);
      payload.insert(payload.end(), pr.begin(), pr.end());
    }
    path_responses_.clear();
    for (uint64_t seq : retire_pending_) {
      AppendSimple(payload, frame::kRetireConnectionId, seq);
      rec.frames.push_back({Retx::kRetireCid, seq});
    }
    retire_pending_.clear();
    if (max_data_pending_) {
      AppendSimple(payload, frame::kMaxData, recv_max_data_);
      rec.frames.push_back({Retx::kMaxData});
      max_data_pending_ = false;
    }
    if (max_streams_bidi_pending_) {
      AppendSimple(payload, frame::kMaxStreamsBidi, in_bidi_limit_);
      rec.frames.push_back({Retx::kMaxStreamsBidi});
      max_streams_bidi_pending_ = false;
    }
    if (max_streams_uni_pending_) {
      AppendSimple(payload, frame::kMaxStreamsUni, in_uni_limit_);
      rec.frames.push_back({Retx::kMaxStreamsUni});
      max_streams_uni_pending_ = false;
    }
    for (auto& [id, st] : streams_) {
      // Covers the three frames below at their largest, with 8-byte integers: 17 + 25 + 17 = 59
      // bytes. Streams not reached keep their flags for a later packet.
      if (used() + 64 > budget) break;
      if (st->max_data_pending) {
        AppendTwo(payload, frame::kMaxStreamData, id, st->recv_limit);
        rec.frames.push_back({Retx::kMaxStreamData, id});
        st->max_data_pending = false;
      }
      if (st->reset_pending) {
        // Needs reset_code to be set whenever reset_pending is. snext, the end of what was sent,
        // goes out as the stream's final size.
        AppendResetStream(payload, id, *st->reset_code, st->snext);
        rec.frames.push_back({Retx::kResetStream, id});
        st->reset_pending = false;
      }
      if (st->stop_pending) {
        AppendTwo(payload, frame::kStopSending, id, st->stop_send_code);
        rec.frames.push_back({Retx::kStopSending, id});
        st->stop_pending = false;
      }
    }
    while (!dgram_out_.empty() && used() + dgram_out_.front().size() + 8 <= budget) {
      AppendDatagram(payload, dgram_out_.front());
      dgram_out_.pop_front();
      // Datagrams leave no Retx record, so a lost one is not repeated. The packet must therefore
      // be marked ack-eliciting by hand.
      rec.ack_eliciting = true;
    }
    // Stream data comes last and gets whatever room the control frames and datagrams have left.
    StreamFrames(payload, base, budget, rec);
  }
  if (!rec.frames.empty()) rec.ack_eliciting = true;
  // A probe has to draw an acknowledgement, so with nothing else to carry it sends a PING.
  if (probe && !rec.ack_eliciting) {
    payload.push_back(frame::kPing);
    rec.ack_eliciting = true;
  }
  if (space == kApp && cfg_.keep_alive.count() > 0 && handshake_complete_ && !rec.ack_eliciting &&
      now - last_eliciting_sent_ >= std::chrono::nanoseconds(cfg_.keep_alive).count()) {
    payload.push_back(frame::kPing);
    rec.ack_eliciting = true;
  }
  // A probe is used up only by an ack-eliciting packet.
  if (probe && rec.ack_eliciting) --s.probes;
  return rec.ack_eliciting;
}

// Packs up to one packet per space into a datagram. The payloads are built first and the headers
// written afterwards, because padding may still lengthen the last payload and a long header states
// its length.
bool Core::BuildDatagram(Bytes& out, int64_t now) {
  // Once Initial and Handshake have nothing to send, the datagram holds a single 1-RTT packet,
  // which the shorter path writes in place.
  if (handshake_complete_ && !HasSomething(kInitial, now) && !HasSomething(kHandshake, now)) {
    return BuildShortDatagram(out, now);
  }
  // The payloads' buffers are kept from one datagram to the next.
  Built* built = build_;
  for (int k = 0; k < 3; ++k) {
    built[k].payload.clear();
    built[k].rec = SentPacket{};
  }
  int count = 0;
  size_t used = 0;
  const size_t limit = handshake_complete_ ? mds_ : kMinInitialDatagram;
  // The order matters: a short header has no length field, so the application packet must be the
  // last in a datagram.
  for (int i = 0; i < 3; ++i) {
    Space& s = spaces_[i];
    if (!s.tx || s.discarded) continue;
    if (i == kApp && !handshake_complete_) continue;
    const bool keep_alive_due =
        i == kApp && cfg_.keep_alive.count() > 0 && handshake_complete_ &&
        now - last_eliciting_sent_ >= std::chrono::nanoseconds(cfg_.keep_alive).count();
    if (!HasSomething(i, now) && !keep_alive_due) continue;
    // The token's length field is at least one byte, already counted below, hence the minus one.
    // An empty token adds 0; one of 100 bytes adds 2 + 100 - 1 = 101.
    const size_t token_len = i == kInitial ? VarintLen(token_.size()) + token_.size() - 1 : 0;
    const size_t overhead =
        (i == kApp ? 1 + dcid_.size() : 7 + dcid_.size() + scid_.size() + 1 + 2 + token_len) +
        kPnLen + kAeadTagLen;
    if (used + overhead + 32 > limit) break;
    Built& b = built[count];
    b.space = i;
    bool has_ack = false;
    const bool eliciting = BuildPayload(i, limit - used - overhead, b.payload, b.rec, now, has_ack);
    // Nothing to send, perhaps because the window is full. count stays, so the next space reuses
    // this slot.
    if (!eliciting && !has_ack) continue;
    used += overhead + b.payload.size();
    ++count;
  }
  if (count == 0) return false;
  // A client's datagram with an Initial packet, and a server's with an ack-eliciting one, are
  // padded to 1200 bytes (RFC 9000 14.1): the last packet takes the padding.
  bool pad = false;
  for (int k = 0; k < count; ++k) {
    if (built[k].space == kInitial && (client_ || built[k].rec.ack_eliciting)) pad = true;
  }
  if (pad && used < kMinInitialDatagram) {
    // Zero bytes are PADDING frames. They sit inside the last packet's payload, so they are
    // encrypted and covered by its length.
    built[count - 1].payload.resize(built[count - 1].payload.size() + kMinInitialDatagram - used,
                                    0);
  }
  const size_t dg_start = out.size();
  for (int k = 0; k < count; ++k) {
    Built& b = built[k];
    Space& s = spaces_[b.space];
    // The sample needs 4 bytes after the packet number start besides the 16 it reads.
    if (b.payload.size() < 4) b.payload.resize(4, 0);
    const uint64_t pn = s.next_pn++;
    const size_t start = out.size();
    size_t pn_offset;
    if (b.space == kApp) {
      // The bits are the fixed bit 0x40, the key phase 0x04, and the packet number's length less
      // one in the lowest two.
      out.push_back(static_cast<uint8_t>(0x40 | (tx_phase_ ? 0x04 : 0) | (kPnLen - 1)));
      out.insert(out.end(), dcid_.begin(), dcid_.end());
    } else {
      out.push_back(LongHeaderByte(
          b.space == kInitial ? PacketType::kInitial : PacketType::kHandshake, kPnLen));
      out.insert(out.end(), {0, 0, 0, 1});
      out.push_back(static_cast<uint8_t>(dcid_.size()));
      out.insert(out.end(), dcid_.begin(), dcid_.end());
      out.push_back(static_cast<uint8_t>(scid_.size()));
      out.insert(out.end(), scid_.begin(), scid_.end());
      if (b.space == kInitial) {
        AppendVarint(out, token_.size());
        out.insert(out.end(), token_.begin(), token_.end());
      }
      // The length field covers the packet number, the payload and the tag, so the receiver can
      // find the next packet in the datagram.
      const size_t len = kPnLen + b.payload.size() + kAeadTagLen;
      // Written as a two-byte varint, whose prefix is 0x40: a length of 1182 (0x049E) becomes 0x44
      // 0x9E. This form holds values up to 16383.
      out.push_back(static_cast<uint8_t>(0x40 | len >> 8));
      out.push_back(static_cast<uint8_t>(len));
    }
    pn_offset = out.size() - start;
    for (size_t i = 0; i < kPnLen; ++i) {
      // The low kPnLen bytes of the number go out, highest byte first.
      out.push_back(static_cast<uint8_t>(pn >> (8 * (kPnLen - 1 - i))));
    }
    // Sealed where it lies, the tag's room after the payload.
    const size_t header_len = out.size() - start;
    out.insert(out.end(), b.payload.begin(), b.payload.end());
    if (!SealPacket(b.space, pn, out, start, header_len, pn_offset, b.rec, now)) {
      out.resize(dg_start);
      return false;
    }
  }
  amp_sent_ += out.size() - dg_start;
  stats_.bytes_sent += out.size() - dg_start;
  return true;
}

bool Core::BuildShortDatagram(Bytes& out, int64_t now) {
  // One 1-RTT packet, its frames written right after its header in `out` and sealed there.
  Space& s = spaces_[kApp];
  if (!s.tx || s.discarded) return false;
  const size_t start = out.size();
  out.push_back(static_cast<uint8_t>(0x40 | (tx_phase_ ? 0x04 : 0) | (kPnLen - 1)));
  out.insert(out.end(), dcid_.begin(), dcid_.end());
  const size_t pn_offset = out.size() - start;
  // The number is only read here and taken once there is a payload, so a call that finds nothing
  // to send leaves no gap.
  const uint64_t pn = s.next_pn;
  for (size_t i = 0; i < kPnLen; ++i) {
    out.push_back(static_cast<uint8_t>(pn >> (8 * (kPnLen - 1 - i))));
  }
  const size_t header_len = out.size() - start;
  const size_t overhead = header_len + kAeadTagLen;
  const bool keep_alive_due =
      cfg_.keep_alive.count() > 0 &&
      now - last_eliciting_sent_ >= std::chrono::nanoseconds(cfg_.keep_alive).count();
  SentPacket& rec = build_[0].rec;
  rec = SentPacket{};
  bool has_ack = false;
  bool built = false;
  if (mds_ >= overhead + 32 && (HasSomething(kApp, now) || keep_alive_due)) {
    // The stream data is sealed from the send buffer (SealPacket), not copied in first.
    pieces_.clear();
    seal_from_buffer_ = true;
    // A packet holding only an ACK is worth sending too, though BuildPayload returns false for it.
    built = BuildPayload(kApp, mds_ - overhead, out, rec, now, has_ack) || has_ack;
    seal_from_buffer_ = false;
  }
  // Removes the header already written, so `out` is as the caller left it.
  if (!built) {
    pieces_.clear();
    out.resize(start);
    return false;
  }
  ++s.next_pn;
  // The sample needs 4 bytes after the packet number start besides the 16 it reads.
  if (out.size() - start - header_len < 4) out.resize(start + header_len + 4, 0);
  if (!SealPacket(kApp, pn, out, start, header_len, pn_offset, rec, now)) {
    out.resize(start);
    return false;
  }
  amp_sent_ += out.size() - start;
  stats_.bytes_sent += out.size() - start;
  return true;
}

// Encrypts the packet that runs from `start` to the end of `out`, then records it. Nothing may
// follow the packet in `out`, since the tag's room is added at the end.
bool Core::SealPacket(int space, uint64_t pn, Bytes& out, size_t start, size_t header_len,
                      size_t pn_offset, SentPacket& rec, int64_t now) {
  Space& s = spaces_[space];
  out.resize(out.size() + kAeadTagLen);
  const auto pkt = std::span(out).subspan(start);
  // The pieces of stream data sealed from where they lie, counted from the packet's start.
  for (SealPiece& piece : pieces_) piece.at -= start;
  const bool sealed = static_cast<bool>(s.tx->SealInPlace(pn, pkt, header_len, pieces_));
  pieces_.clear();
  // Header protection has to follow sealing, because its sample is taken from the encrypted bytes.
  if (!sealed || !ProtectHeader(*s.tx, pkt, pn_offset, kPnLen)) {
    CloseWith(TransportError::kInternalError, "quic: sealing failed");
    return false;
  }
  rec.time = now;
  rec.size = static_cast<uint32_t>(pkt.size());
  rec.key_phase = tx_phase_;
  ++stats_.packets_sent;
  // Packets without ack-eliciting frames are neither recorded nor counted in flight, so recovery
  // never waits for them.
  if (rec.ack_eliciting) {
    rec.in_flight = true;
    bytes_in_flight_ += rec.size;
    ++s.ack_eliciting_in_flight;
    s.last_ack_eliciting_time = now;
    last_eliciting_sent_ = now;
    // Only the first ack-eliciting packet since the last receipt restarts the idle period. If each
    // one did, probes to a silent peer would keep the connection alive.
    if (!sent_eliciting_since_recv_) {
      sent_eliciting_since_recv_ = true;
      idle_base_ = now;
    }
    if (space == kApp) {
      // bytes_in_flight_ already includes this packet.
      cc_->OnPacketSent(now, bytes_in_flight_, static_cast<int64_t>(pn), rec.size, true);
    }
    // Moves the record away, so `rec` must not be read after this.
    s.sent.emplace(pn, std::move(rec));
  }
  // The client drops its Initial keys once it sends a Handshake packet (RFC 9001 4.9.1).
  if (client_ && space == kHandshake) DiscardSpace(kInitial);
  return true;
}

// Builds one packet with the close frame straight into a buffer of its own. It is not entered in
// s.sent, so loss recovery does not repeat it.
bool Core::BuildClose(Bytes& out) {
  // At the highest level with keys; before the handshake ends an application close goes as
  // a transport APPLICATION_ERROR (RFC 9000 10.2.3).
  int space = -1;
  for (int i = 2; i >= 0; --i) {
    if (spaces_[i].tx && !spaces_[i].discarded && (i != kApp || handshake_complete_)) {
      space = i;
      break;
    }
  }
  if (space < 0) return false;
  Bytes payload;
  if (space == kApp || !close_app_) {
    AppendClose(payload, close_app_ && space == kApp, close_code_, close_frame_type_,
                close_reason_);
  } else {
    // The application's own code and reason are left out at these levels.
    AppendClose(payload, false, static_cast<uint64_t>(TransportError::kApplicationError), 0, "");
  }
  if (payload.size() < 4) payload.resize(4, 0);
  Space& s = spaces_[space];
  const uint64_t pn = s.next_pn++;
  Bytes pkt;
  if (space == kApp) {
    pkt.push_back(static_cast<uint8_t>(0x40 | (tx_phase_ ? 0x04 : 0) | (kPnLen - 1)));
    pkt.insert(pkt.end(), dcid_.begin(), dcid_.end());
  } else {
    pkt.push_back(
        LongHeaderByte(space == kInitial ? PacketType::kInitial : PacketType::kHandshake, kPnLen));
    pkt.insert(pkt.end(), {0, 0, 0, 1});
    pkt.push_back(static_cast<uint8_t>(dcid_.size()));
    pkt.insert(pkt.end(), dcid_.begin(), dcid_.end());
    pkt.push_back(static_cast<uint8_t>(scid_.size()));
    pkt.insert(pkt.end(), scid_.begin(), scid_.end());
    if (space == kInitial) {
      AppendVarint(pkt, token_.size());
      pkt.insert(pkt.end(), token_.begin(), token_.end());
      if (client_) payload.resize(std::max<size_t>(payload.size(), 1200 - 60), 0);
    }
    // Computed after any padding, as the length must cover it.
    const size_t len = kPnLen + payload.size() + kAeadTagLen;
    pkt.push_back(static_cast<uint8_t>(0x40 | len >> 8));
    pkt.push_back(static_cast<uint8_t>(len));
  }
  const size_t pn_offset = pkt.size();
  for (size_t i = 0; i < kPnLen; ++i)
    pkt.push_back(static_cast<uint8_t>(pn >> (8 * (kPnLen - 1 - i))));
  const size_t header_len = pkt.size();
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  if (!s.tx->Seal(pn, pkt, header_len) || !ProtectHeader(*s.tx, pkt, pn_offset, kPnLen))
    return false;
  out.insert(out.end(), pkt.begin(), pkt.end());
  return true;
}

// Sends one oversized packet to test whether the path carries it. OnAck raises mds_ if it is
// acknowledged; if it goes missing, PmtuProbeLost is called here or from DetectLost.
bool Core::BuildPmtuProbe(Bytes& out, int64_t now) {
  Space& s = spaces_[kApp];
  // An unanswered probe is given up after three probe timeouts. Its record goes first, so
  // DetectLost cannot report the same probe again.
  if (pmtu_probe_out_ && now > pmtu_probe_time_ + 3 * PtoDuration(kApp)) {
    s.sent.erase(pmtu_probe_pn_);
    PmtuProbeLost();
  }
  if (!handshake_confirmed_ || pmtu_probe_out_ || pmtu_candidates_.empty() || !s.tx) return false;
  const size_t size = pmtu_candidates_.front();
  const size_t header = 1 + dcid_.size() + kPnLen;
  if (size <= header + kAeadTagLen + 1) return false;
  const uint64_t pn = s.next_pn++;
  Bytes pkt;
  pkt.reserve(size);
  pkt.push_back(static_cast<uint8_t>(0x40 | (tx_phase_ ? 0x04 : 0) | (kPnLen - 1)));
  pkt.insert(pkt.end(), dcid_.begin(), dcid_.end());
  for (size_t i = 0; i < kPnLen; ++i)
    pkt.push_back(static_cast<uint8_t>(pn >> (8 * (kPnLen - 1 - i))));
  pkt.push_back(frame::kPing);
  // Leaves room for the tag, which sealing appends, so the packet comes out at exactly `size`
  // bytes: 1400 with a 16-byte tag is padded to 1384.
  pkt.resize(size - kAeadTagLen, 0);  // PADDING
  if (!s.tx->Seal(pn, pkt, header) || !ProtectHeader(*s.tx, pkt, 1 + dcid_.size(), kPnLen)) {
    return false;
  }
  out.insert(out.end(), pkt.begin(), pkt.end());
  SentPacket rec;
  rec.time = now;
  rec.size = static_cast<uint32_t>(pkt.size());
  rec.key_phase = tx_phase_;
  // The non-zero size marks the record as a probe. ack_eliciting and in_flight stay false, so the
  // counters and the congestion controller do not see it.
  rec.pmtu_probe = static_cast<uint32_t>(size);
  s.sent.emplace(pn, std::move(rec));
  pmtu_probe_out_ = true;
  pmtu_probe_pn_ = pn;
  pmtu_probe_time_ = now;
  ++stats_.packets_sent;
  stats_.bytes_sent += pkt.size();
  return true;
}

int64_t Core::IdleNs() const {
  uint64_t idle_ms = local_idle_ms_;
  if (have_peer_ && peer_.max_idle_timeout_ms) {
    // The smaller of the two timeouts holds, and 0 means that side sets none: 30000 and 10000 give
    // 10000, 0 and 10000 also give 10000.
    idle_ms = idle_ms ? std::min(idle_ms, peer_.max_idle_timeout_ms) : peer_.max_idle_timeout_ms;
  }
  if (!handshake_complete_ && cfg_.handshake_idle_timeout.count() > 0) {
    idle_ms = static_cast<uint64_t>(cfg_.handshake_idle_timeout.count());
  }
  if (!idle_ms) return 0;
  // At least three probe timeouts (RFC 9000, 10.1), taken without their back-off: with it, the
  // floor doubles with every unanswered probe, and a peer that never answers would never time
  // out.
  const int64_t pto = PtoDuration(kApp) >> std::min(pto_count_, 16);
  // With an idle timeout of 1000 ms and a probe timeout of 400 ms, the result is 1200 ms.
  return std::max<int64_t>(static_cast<int64_t>(idle_ms) * 1'000'000, 3 * pto);
}

// Gives the earliest time at which the core has something to do, or 0 if no timer is set.
int64_t Core::NextDeadline() const {
  int64_t t = 0;
  auto take = [&t](int64_t x) {
    // Zero stands for an unset timer, so it must not win as the smallest value.
    if (x && (!t || x < t)) t = x;
  };
  int ignored = 0;
  take(LossTimer(&ignored));
  for (const Space& s : spaces_) {
    if (s.ack_pending && s.ack_deadline && s.tx && !s.discarded) take(s.ack_deadline);
  }
  if (const int64_t idle = IdleNs()) take(idle_base_ + idle);
  if (cfg_.keep_alive.count() > 0 && handshake_complete_) {
    // Counted from the later of the last ack-eliciting send and the last receipt, so traffic in
    // either direction puts the wake-up off.
    take(std::max(last_eliciting_sent_, last_recv_) +
         std::chrono::nanoseconds(cfg_.keep_alive).count());
  }
  if (pacing_at_) take(pacing_at_);
  // BuildPmtuProbe tests for strictly later than the limit, so the extra nanosecond keeps a
  // wake-up from coming just too early to act.
  if (pmtu_probe_out_) take(pmtu_probe_time_ + 3 * PtoDuration(kApp) + 1);
  return t;
}

}  // namespace kit::quic
