// Received datagrams: packets opened and checked, frames applied.
#include "kit/quic/core.h"
#include "kit/quic/stream_state.h"
#include "kit/tls/quic.h"

namespace kit::quic {

// ---------------------------------------------------------------- receive

void Core::CloseWith(TransportError code, std::string reason, uint64_t frame_type) {
  // The first cause wins: later errors, including those raised while the first is being handled,
  // leave the code and reason as they are.
  if (closing_ || dead_) return;
  closing_ = true;
  close_app_ = false;
  close_code_ = static_cast<uint64_t>(code);
  close_frame_type_ = frame_type;
  close_reason_ = std::move(reason);
  close_.reason = close_reason_;
  Kick();
}

// The peer has already closed, so this goes straight to End with the peer's code and reason and
// does not set closing_ or queue a close of our own.
void Core::RemoteClose(const Frame& f) {
  CloseInfo info;
  info.closed = true;
  info.remote = true;
  info.application = f.type == frame::kCloseApplication;
  info.code = f.value;
  info.reason.assign(f.data.begin(), f.data.end());
  End(info);
}

// Walks the packets coalesced in one datagram. Each is opened in place, so the caller's buffer is
// overwritten. `return` gives up the rest of the datagram, while `continue` skips one packet.
void Core::HandleDatagram(std::span<uint8_t> d, const net::Socksaddr& from) {
  if (dead_) return;
  (void)from;
  stats_.bytes_received += d.size();
  // Counted before anything is parsed, so bytes of packets that are later dropped count as well.
  amp_received_ += d.size();
  while (!d.empty() && !dead_) {
    // Without a valid header the packet's length is unknown, so the start of the next one cannot
    // be found.
    auto h = ParseHeader(d, kCidLen);
    if (!h) return;
    std::span<uint8_t> pkt = d.first(h->packet_len);
    // `d` moves past this packet before it is looked at, so each `continue` below resumes at the
    // next one.
    d = d.subspan(h->packet_len);
    if (h->long_header && h->version != kVersion1) {
      if (client_ && h->version == 0) HandleVersionNegotiation(*h);
      return;
    }
    if (h->long_header && h->type == PacketType::kRetry) {
      if (client_) HandleRetry(pkt, *h);
      return;
    }
    // There are no keys for 0-RTT here; the packets after it in the datagram are still read.
    if (h->long_header && h->type == PacketType::kZeroRtt) continue;
    // Packets must carry our own id. A server also takes the id the client first chose, on long
    // headers only, since the client uses it until it has learned ours.
    if (!std::equal(h->dcid.begin(), h->dcid.end(), scid_.begin(), scid_.end()) &&
        !(!client_ && h->long_header &&
          std::equal(h->dcid.begin(), h->dcid.end(), original_dcid_.begin(),
                     original_dcid_.end()))) {
      // A stateless reset carries an unpredictable id, so a short header with an unknown one may
      // still be meant for this connection.
      if (!h->long_header) CheckStatelessReset(pkt);
      continue;
    }
    // A stateless reset looks like a short-header packet; its tail is kept before header
    // protection is removed in place.
    uint8_t tail[16] = {};
    // The smallest stateless reset is 21 bytes: 5 bytes that look like a short header and the
    // 16-byte token.
    const bool maybe_reset = !h->long_header && pkt.size() >= 21;
    if (maybe_reset) std::memcpy(tail, pkt.data() + pkt.size() - 16, 16);
    // HandlePacket only ever sets this flag, so it is cleared for each packet; otherwise one
    // failure would mark the packets after it.
    open_failed_ = false;
    // HandlePacket returns false only before it has changed the packet, so the copy is still
    // protected and can go through the whole path again. Past kMaxUndecryptable the packet is
    // dropped.
    if (!HandlePacket(pkt, *h) && undecryptable_.size() < kMaxUndecryptable) {
      undecryptable_.emplace_back(pkt.begin(), pkt.end());
    }
    if (open_failed_ && maybe_reset) CheckStatelessReset(ByteView(tail, 16));
  }
}

void Core::HandleVersionNegotiation(const PacketHeader& h) {
  // Only an answer to our first flight counts: none after any other packet from the server
  // (a Retry included), and only one that echoes both of our connection ids. One that lists
  // version 1 says nothing about it (RFC 9000 6.2); a list that is not whole versions is
  // malformed. Anything else is ignored, so a forged packet cannot end the connection.
  if (got_server_packet_ || !retry_scid_.empty()) return;
  if (!std::equal(h.dcid.begin(), h.dcid.end(), scid_.begin(), scid_.end()) ||
      !std::equal(h.scid.begin(), h.scid.end(), original_dcid_.begin(), original_dcid_.end())) {
    return;
  }
  if (h.versions.empty() || h.versions.size() % 4 != 0) return;
  for (size_t i = 0; i < h.versions.size(); i += 4) {
    // Versions are big-endian: the bytes 00 00 00 01 give 1.
    const uint32_t v = static_cast<uint32_t>(h.versions[i]) << 24 | h.versions[i + 1] << 16 |
                       h.versions[i + 2] << 8 | h.versions[i + 3];
    if (v == kVersion1) return;
  }
  CloseInfo info;
  info.closed = true;
  info.reason = "quic: the server does not speak version 1";
  End(info);
}

void Core::HandleRetry(std::span<uint8_t> pkt, const PacketHeader& h) {
  // One Retry, before anything else from the server, with a token (RFC 9000 17.2.5.2).
  if (got_server_packet_ || !retry_scid_.empty() || h.token.empty()) return;
  // The tag is computed over the id of our very first Initial, so the check uses original_dcid_
  // and not the id the Retry brings.
  if (!VerifyRetryTag(original_dcid_, pkt)) return;
  retry_scid_.assign(h.scid.begin(), h.scid.end());
  stats_.retried = true;
  token_.assign(h.token.begin(), h.token.end());
  dcid_ = retry_scid_;
  // Initial keys from the new id, and the first flight again from its start.
  InitialSecrets is = DeriveInitialSecrets(dcid_);
  auto ck = PacketKeys::FromSecret(kInitialSuite, is.client);
  auto sk = PacketKeys::FromSecret(kInitialSuite, is.server);
  if (!ck || !sk) return;
  Space& s = spaces_[kInitial];
  s.tx = std::move(*ck);
  s.rx = std::move(*sk);
  // Packets sent under the old keys will not be acknowledged, so they leave the congestion count
  // before the list is cleared. Entries not in flight were never to be subtracted.
  for (auto& [pn, p] : s.sent) {
    if (p.in_flight) bytes_in_flight_ -= p.size;
  }
  s.sent.clear();
  s.ack_eliciting_in_flight = 0;
  s.loss_time = 0;
  s.crypto_retx.Clear();
  // CRYPTO data is sent again from offset 0, which makes the cleared retransmission ranges
  // redundant. s.next_pn is left alone, so packet numbers go on from where they were.
  s.crypto_next = 0;
  pto_count_ = 0;
  Kick();
}

// Returns false for a number already seen or below the floor. s.recv holds disjoint, non-adjacent
// ranges, highest first. With [10,12] and [5,7], receiving 8 gives [10,12] and [5,8]; receiving 9
// then joins both into [5,12].
bool Core::RecordReceived(Space& s, uint64_t pn) {
  if (pn < s.recv_floor) return false;
  for (const AckRange& r : s.recv) {
    if (pn >= r.smallest && pn <= r.largest) return false;
  }
  // Insert, keeping descending order, merging neighbours.
  auto it = s.recv.begin();
  while (it != s.recv.end() && it->smallest > pn) ++it;
  it = s.recv.insert(it, AckRange{pn, pn});
  // The range above is joined first and `it` steps back onto it, so the check below can close the
  // gap on the other side too.
  if (it != s.recv.begin() && std::prev(it)->smallest == pn + 1) {
    std::prev(it)->smallest = pn;
    it = s.recv.erase(it);
    --it;
  }
  auto next = std::next(it);
  if (next != s.recv.end() && next->largest + 1 == it->smallest) {
    it->smallest = next->smallest;
    s.recv.erase(next);
  }
  // The lowest range is forgotten to bound the list. The floor rises past it, so dropping [5,8]
  // sets it to 9 and every number below 9 is refused from then on, as it can no longer be told
  // from a duplicate.
  if (s.recv.size() > kMaxRecvRanges) {
    s.recv_floor = s.recv.back().largest + 1;
    s.recv.pop_back();
  }
  return true;
}

// Returns false when the packet should be kept and tried again later, and true when it is finished
// with, whether applied or dropped.
bool Core::HandlePacket(std::span<uint8_t> pkt, const PacketHeader& h) {
  int space = kApp;
  // Retry and 0-RTT were dealt with in HandleDatagram, so a long header that is not Initial is a
  // Handshake packet.
  if (h.long_header) space = h.type == PacketType::kInitial ? kInitial : kHandshake;
  Space& s = spaces_[space];
  // Discarded keys do not come back, so the packet is dropped rather than kept for later.
  if (s.discarded) return true;
  if (!s.rx) return false;
  // 1-RTT packets wait for the handshake's end (RFC 9001 5.7): the peer's transport parameters
  // apply to what they carry. The handshake ends inside the call that received its last
  // message, and the packets kept are opened again once it has.
  if (space == kApp && !handshake_complete_) return false;
  // The current keys serve for any key phase, because the header protection key stays the same
  // across key updates.
  auto pn_len = UnprotectHeader(*s.rx, pkt, h.pn_offset);
  if (!pn_len) return true;
  uint64_t truncated = 0;
  for (size_t i = 0; i < *pn_len; ++i) truncated = truncated << 8 | pkt[h.pn_offset + i];
  // Only the low bytes are sent; the full number is rebuilt around the largest one received, which
  // is negative until there is one.
  const uint64_t pn = DecodePacketNumber(s.largest_recv, truncated, *pn_len);
  const size_t hlen = h.pn_offset + *pn_len;
  PacketKeys* keys = s.rx.get();
  bool rotate = false;
  if (space == kApp) {
    // The key phase bit is under header protection, so it can be read only after the unmasking
    // above.
    const bool phase = pkt[0] & 0x04;
    if (phase != rx_phase_) {
      // The other phase means one of two things: a late packet from before the last change, which
      // needs the previous keys, or the peer's next update.
      if (s.rx_prev && pn < rx_phase_first_pn_) {
        keys = s.rx_prev.get();
      } else {
        keys = s.rx_next.get();
        rotate = true;
      }
    } else if (s.rx_prev && pn < rx_phase_first_pn_) {
      keys = s.rx_prev.get();
    }
  }
  if (!keys) return true;
  ByteView header(pkt.data(), hlen);
  auto n = keys->Open(pn, header, pkt.subspan(hlen));
  if (!n) {
    // Header protection was removed in place; a packet that fails is dropped, never kept.
    open_failed_ = true;
    return true;
  }
  // The keys move only once a packet has opened under rx_next, so a packet that fails to
  // authenticate cannot change the phase, whatever its bit says.
  if (rotate) {
    // The peer moved to the next key phase: follow it, and answer with ours (RFC 9001 6.2).
    s.rx_prev = std::move(s.rx);
    s.rx = std::move(s.rx_next);
    // The following generation is derived from the keys just installed. If that fails, rx_next
    // stays null and packets of a further update are dropped by the check on `keys`.
    auto next = s.rx->Next();
    if (next) s.rx_next = std::move(*next);
    rx_phase_ = !rx_phase_;
    rx_phase_first_pn_ = pn;
    // If our sending phase already equals the new one, the peer is answering our update and the
    // sending keys stay. Otherwise they advance too, starting with packet s.next_pn.
    if (tx_phase_ != rx_phase_) {
      s.tx = std::move(s.tx_next);
      auto tn = s.tx->Next();
      if (tn) s.tx_next = std::move(*tn);
      tx_phase_ = rx_phase_;
      phase_first_pn_ = s.next_pn;
      phase_acked_ = false;
      ++stats_.key_updates;
    }
  }
  // The reserved bits are 0x0c in a long header and 0x18 in a short one. They mean something only
  // after unmasking and a successful Open; before that, damage in transit could pass for a
  // violation by the peer.
  const uint8_t reserved = h.long_header ? (pkt[0] & 0x0c) : (pkt[0] & 0x18);
  if (reserved) {
    CloseWith(TransportError::kProtocolViolation, "quic: reserved header bits set");
    return true;
  }
  // Recorded only after Open, so a corrupt packet cannot use up a number that the real one still
  // needs.
  if (!RecordReceived(s, pn)) return true;
  ++stats_.packets_received;
  const int64_t now = now_ns_;
  if (static_cast<int64_t>(pn) > s.largest_recv) {
    // A jump in the numbers is acknowledged at once so that the peer learns of the loss early:
    // after 7, packet 9 triggers it and packet 8 does not.
    if (s.largest_recv >= 0 && pn != static_cast<uint64_t>(s.largest_recv) + 1) s.ack_now = true;
    s.largest_recv = static_cast<int64_t>(pn);
    s.largest_recv_time = now;
  }
  last_recv_ = now;
  idle_base_ = now;
  sent_eliciting_since_recv_ = false;
  // The server picks its own id in its first Initial, and the client addresses it by that id from
  // then on. The flag makes this happen once, so later Initials cannot change the id.
  if (client_ && space == kInitial && !got_server_packet_) {
    got_server_packet_ = true;
    dcid_.assign(h.scid.begin(), h.scid.end());
    peer_scid_seen_ = dcid_;
  }
  // A client can seal a Handshake packet only after receiving the server's Initial, which proves
  // its address. Initial keys have no further use then.
  if (!client_ && space == kHandshake) {
    addr_validated_ = true;
    DiscardSpace(kInitial);
  }
  bool eliciting = false;
  HandleFrames(space, ByteView(pkt.data() + hlen, *n), eliciting,
               h.long_header ? h.type : PacketType::kShort);
  // A frame may have ended the connection, in which case no acknowledgement is scheduled.
  if (dead_) return true;
  s.ack_pending = true;
  // Packets that elicit no ACK start no timer, or two endpoints would go on acknowledging each
  // other's ACKs.
  if (eliciting) {
    ++s.eliciting_since_ack;
    if (space != kApp || s.eliciting_since_ack >= 2) s.ack_now = true;
    // The 25 ms, in nanoseconds, run from the first unacknowledged eliciting packet; later ones do
    // not push the deadline back.
    if (!s.ack_deadline) s.ack_deadline = now + 25'000'000;
  }
  return true;
}

// Applies frames in order. An error stops at the offending frame, and what earlier frames changed
// stays. `eliciting` is only ever set to true, so the caller has to initialise it.
void Core::HandleFrames(int space, ByteView payload, bool& eliciting, PacketType ptype) {
  WireReader r{payload};
  Frame f;
  const int64_t now = now_ns_;
  if (payload.empty()) {
    CloseWith(TransportError::kProtocolViolation, "quic: packet without frames");
    return;
  }
  // Handlers report errors through CloseWith rather than a return value, so closing_ is what stops
  // the loop after them.
  while (!r.Empty() && !closing_ && !dead_) {
    if (auto err = ParseFrame(r, f)) {
      CloseWith(err->code, err->reason, f.type);
      return;
    }
    if (!FrameAllowed(f.type, ptype)) {
      CloseWith(TransportError::kProtocolViolation, "quic: frame not allowed at this level",
                f.type);
      return;
    }
    if (AckEliciting(f.type)) eliciting = true;
    switch (f.type) {
      case frame::kPadding:
      case frame::kPing:
        break;
      case frame::kAck:
      case frame::kAckEcn:
        OnAck(space, f, now);
        break;
      case frame::kCrypto:
        OnCrypto(space, f);
        break;
      case frame::kStream:
        OnStreamFrame(f);
        break;
      case frame::kCloseTransport:
      case frame::kCloseApplication:
        RemoteClose(f);
        return;
      case frame::kHandshakeDone:
        if (!client_) {
          CloseWith(TransportError::kProtocolViolation, "quic: HANDSHAKE_DONE from a client");
          return;
        }
        if (!handshake_confirmed_) {
          handshake_confirmed_ = true;
          DiscardSpace(kHandshake);
        }
        break;
      case frame::kNewToken:
        if (!client_)
          CloseWith(TransportError::kProtocolViolation, "quic: NEW_TOKEN from a client");
        break;
      case frame::kMaxData:
        // Packets may arrive out of order, so an older, smaller limit is ignored; limits never
        // shrink. The stream counts below follow the same rule.
        peer_max_data_ = std::max(peer_max_data_, f.value);
        break;
      case frame::kMaxStreamsBidi:
        if (f.value > peer_max_bidi_) {
          peer_max_bidi_ = f.value;
          Notice(Signal::kOpen);
        }
        break;
      case frame::kMaxStreamsUni:
        if (f.value > peer_max_uni_) {
          peer_max_uni_ = f.value;
          Notice(Signal::kOpen);
        }
        break;
      case frame::kMaxStreamData:
      case frame::kStopSending:
      case frame::kResetStream:
      case frame::kStreamDataBlocked: {
        bool error = false;
        const bool receiving_kind =
            f.type == frame::kResetStream || f.type == frame::kStreamDataBlocked;
        // `error` stops the whole packet, while a null stream without it means only that this
        // frame no longer matters.
        auto st = GetStream(f.stream_id, receiving_kind, error);
        if (error) return;
        if (!st) break;
        if (f.type == frame::kMaxStreamData) {
          st->send_limit = std::max(st->send_limit, f.value);
        } else if (f.type == frame::kStopSending) {
          if (!st->stop_code) {
            st->stop_code = f.value;
            // A STOP_SENDING is answered by a reset with the peer's code, unless we have already
            // reset the stream or the peer has acknowledged all of it.
            if (!st->reset_code && !st->fin_acked) {
              st->reset_code = f.value;
              st->reset_pending = true;
            }
            StreamChanged(st->id, false, true);
          }
        } else if (f.type == frame::kResetStream) {
          // A final size is fixed once known and cannot lie below data already received.
          if ((st->final_size && *st->final_size != f.final_size) || f.final_size < st->highest) {
            CloseWith(TransportError::kFinalSizeError, "quic: final size changed");
            return;
          }
          if (f.final_size > st->highest) {
            // Bytes the peer sent but we never saw count against flow control too. With highest at
            // 100 and a final size of 250, 150 is added to the connection's sum before both limits
            // are checked.
            recv_highest_sum_ += f.final_size - st->highest;
            st->highest = f.final_size;
            if (recv_highest_sum_ > recv_max_data_ || f.final_size > st->recv_limit) {
              CloseWith(TransportError::kFlowControlError,
                        "quic: reset past the flow control limit");
              return;
            }
          }
          st->final_size = f.final_size;
          // A repeated reset must not release the window twice. With 40 of 250 bytes consumed, the
          // first one gives back 210 and sets consumed to 250.
          if (!st->peer_reset) {
            st->peer_reset = f.value;
            // What was never read no longer holds the connection's window.
            consumed_sum_ += f.final_size - st->consumed;
            st->consumed = f.final_size;
            st->ooo.clear();
            st->rbuf.clear();
            st->rpos = 0;
          }
          StreamChanged(st->id, true, false);
          CheckStreamDone(st);
        }
        Kick();
        break;
      }
      case frame::kDataBlocked:
      case frame::kStreamsBlockedBidi:
      case frame::kStreamsBlockedUni:
        break;
      case frame::kNewConnectionId: {
        if (dcid_.empty()) {
          CloseWith(TransportError::kProtocolViolation,
                    "quic: NEW_CONNECTION_ID on a zero-length id");
          return;
        }
        if (f.sequence < dcid_seq_ && f.sequence < f.retire_prior_to) break;
        // A retransmitted frame with a known sequence number leaves the stored id as it is.
        if (!peer_cids_.count(f.sequence)) {
          peer_cids_[f.sequence].assign(f.data.begin(), f.data.end());
        }
        for (auto it = peer_cids_.begin(); it != peer_cids_.end();) {
          if (it->first < f.retire_prior_to) {
            retire_pending_.push_back(it->first);
            it = peer_cids_.erase(it);
          } else {
            ++it;
          }
        }
        // Checked after the retirement above, so a frame that brings one id and retires another
        // does not go over the limit.
        if (peer_cids_.size() > kActiveCidLimit) {
          CloseWith(TransportError::kConnectionIdLimitError, "quic: too many connection ids");
          return;
        }
        // If the id in use was just retired, the remaining one with the lowest sequence number
        // takes its place.
        if (!peer_cids_.count(dcid_seq_) && !peer_cids_.empty()) {
          dcid_seq_ = peer_cids_.begin()->first;
          dcid_ = peer_cids_.begin()->second;
        }
        break;
      }
      case frame::kRetireConnectionId:
        break;  // only the handshake's id is ever issued, and it stays
      case frame::kPathChallenge:
        // At most four answers wait at a time, which bounds the memory and replies a peer can
        // cause; further challenges are ignored.
        if (path_responses_.size() < 4) path_responses_.push_back(f.path_data);
        break;
      case frame::kPathResponse:
        break;
      case frame::kDatagram:
      case frame::kDatagramLen:
        if (!cfg_.max_datagram_frame_size || f.data.size() > cfg_.max_datagram_frame_size) {
          CloseWith(TransportError::kProtocolViolation, "quic: unexpected DATAGRAM frame", f.type);
          return;
        }
        // A full queue loses its oldest datagram, not the new one: delivery is unreliable anyway,
        // and fresh data is usually worth more.
        if (dgram_in_.size() >= cfg_.datagram_queue) dgram_in_.pop_front();
        dgram_in_.emplace_back(f.data.begin(), f.data.end());
        Notice(Signal::kDatagram);
        break;
      default:
        CloseWith(TransportError::kFrameEncodingError, "quic: unknown frame", f.type);
        return;
    }
  }
}

// Passes CRYPTO bytes to TLS in order and without repeats. crypto_in_next is the next offset TLS
// needs, and data beyond a gap waits in s.crypto_in, keyed by offset.
void Core::OnCrypto(int space, const Frame& f) {
  Space& s = spaces_[space];
  const uint64_t end = f.offset + f.data.size();
  if (end <= s.crypto_in_next) return;
  if (end > s.crypto_in_next + kMaxCryptoBuffer) {
    CloseWith(TransportError::kCryptoBufferExceeded, "quic: too much CRYPTO data ahead");
    return;
  }
  if (f.offset > s.crypto_in_next) {
    auto& slot = s.crypto_in[f.offset];
    // Of two fragments at the same offset the longer is kept, so a short retransmission cannot
    // replace more data.
    if (slot.size() < f.data.size()) slot.assign(f.data.begin(), f.data.end());
    return;
  }
  auto level = static_cast<tls::QuicLevel>(space);
  // Skips what TLS already has: with 100 bytes delivered, a frame covering 80 to 130 passes on
  // only its last 30.
  ByteView fresh = f.data.subspan(s.crypto_in_next - f.offset);
  Status st = tls_->Provide(level, fresh);
  s.crypto_in_next = end;
  // The new data may have closed a gap, so waiting fragments are taken while they start at or
  // before the next offset. One that ends there or earlier is dropped.
  while (st && !s.crypto_in.empty() && s.crypto_in.begin()->first <= s.crypto_in_next) {
    // Extracting the node keeps its bytes alive during Provide while the map no longer holds them.
    auto node = s.crypto_in.extract(s.crypto_in.begin());
    const uint64_t e = node.key() + node.mapped().size();
    if (e > s.crypto_in_next) {
      st = tls_->Provide(level, ByteView(node.mapped()).subspan(s.crypto_in_next - node.key()));
      s.crypto_in_next = e;
    }
  }
  if (!st) {
    CloseWith(TransportError::kProtocolViolation, st.error().Message());
  }
}

}  // namespace kit::quic
