// Streams and flow control: streams made and looked up, STREAM frames in and out, windows
// that grow while the reader keeps up, and the application's calls on a stream.
#include "kit/quic/core.h"
#include "kit/quic/stream_state.h"

namespace kit::quic {

// Keeps the table of live streams and moves their bytes between frames, buffers and the
// application. Incoming frames find or open a stream, pass the limit checks and are put in order
// for StreamRead; StreamWrite fills a send buffer that StreamFrames later cuts into packets.
// Reading advances both the stream's and the connection's consumed counts, from which new receive
// limits are derived. A stream leaves the table once both directions are done, and if the peer
// opened it, that makes room for another.
std::shared_ptr<StreamState> Core::NewStream(uint64_t id) {
  auto st = std::make_shared<StreamState>();
  st->id = id;
  const bool server_initiated = id & 1, uni = id & 2;
  // Bit 0 of the id is set for streams the server opens. On a client, id 1 gives true == true, the
  // peer's; on a server, id 0 gives false == false, again the peer's.
  st->peer_initiated = server_initiated == client_;
  st->can_send = !uni || !st->peer_initiated;
  st->can_recv = !uni || st->peer_initiated;
  st->window = cfg_.initial_stream_window;
  st->recv_limit = cfg_.initial_stream_window;
  // Before the peer's parameters are known the send limit stays 0, so no stream data can go out
  // under it.
  if (have_peer_) {
    if (uni) {
      st->send_limit = peer_.initial_max_stream_data_uni;
    } else {
      // The peer names these limits from its own side: "local" covers streams it opened, "remote"
      // those we opened.
      st->send_limit = st->peer_initiated ? peer_.initial_max_stream_data_bidi_local
                                          : peer_.initial_max_stream_data_bidi_remote;
    }
  }
  streams_[id] = st;
  return st;
}

std::shared_ptr<StreamState> Core::GetStream(uint64_t id, bool for_receiving, bool& error) {
  error = false;
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    if ((for_receiving && !it->second->can_recv) || (!for_receiving && !it->second->can_send)) {
      error = true;
      CloseWith(TransportError::kStreamStateError,
                "quic: frame for the wrong direction of a stream");
    }
    return error ? nullptr : it->second;
  }
  const bool server_initiated = id & 1, uni = id & 2;
  const bool peer_initiated = server_initiated == client_;
  // The low two bits hold opener and direction, the rest counts streams of that kind: id 7 is
  // server-opened, unidirectional, index 1.
  const uint64_t index = id >> 2;
  if (!peer_initiated) {
    // One of ours: either not opened yet (an error) or already closed and forgotten.
    const uint64_t opened = uni ? opened_uni_ : opened_bidi_;
    if (index >= opened) {
      error = true;
      CloseWith(TransportError::kStreamStateError, "quic: frame for a stream not yet opened");
    }
    return nullptr;
  }
  if (uni && !for_receiving) {
    error = true;
    CloseWith(TransportError::kStreamStateError, "quic: frame for the wrong direction of a stream");
    return nullptr;
  }
  uint64_t& opened = uni ? in_uni_opened_ : in_bidi_opened_;
  const uint64_t limit = uni ? in_uni_limit_ : in_bidi_limit_;
  // A null result without the error flag tells the caller to ignore the frame, as late
  // retransmissions for a finished stream are normal.
  if (index < opened) return nullptr;  // closed and forgotten
  if (index >= limit) {
    error = true;
    CloseWith(TransportError::kStreamLimitError, "quic: stream past the announced limit");
    return nullptr;
  }
  // Opening a stream opens every lower one of its kind (RFC 9000 3.2).
  std::shared_ptr<StreamState> st;
  // With one stream open, id 12 has index 3, so ids 4, 8 and 12 are created and queued for accept
  // in that order.
  for (uint64_t i = opened; i <= index; ++i) {
    st = NewStream(i << 2 | (id & 3));
    accept_queue_.push_back(st);
  }
  // A reference to the member counter, so this records the new count. Lower indexes missing from
  // the table count as finished from here on.
  opened = index + 1;
  Notice(Signal::kAccept);
  return st;
}

void Core::OnStreamFrame(const Frame& f) {
  bool error = false;
  auto st = GetStream(f.stream_id, true, error);
  if (error || !st) return;
  const uint64_t end = f.offset + f.data.size();
  // Once the end is known it is fixed: with a final size of 100, data reaching 101 fails, and so
  // does a FIN at 90.
  if (st->final_size && (end > *st->final_size || (f.fin && end != *st->final_size))) {
    CloseWith(TransportError::kFinalSizeError, "quic: data past the final size");
    return;
  }
  if (f.fin && end < st->highest) {
    CloseWith(TransportError::kFinalSizeError, "quic: final size below data received");
    return;
  }
  if (end > st->recv_limit) {
    CloseWith(TransportError::kFlowControlError, "quic: stream data past the flow control limit");
    return;
  }
  if (end > st->highest) {
    // Only growth of the highest offset is charged to the connection. With 100 already seen, a
    // frame covering 80 to 150 adds 50, and a repeat of it adds nothing.
    recv_highest_sum_ += end - st->highest;
    st->highest = end;
    if (recv_highest_sum_ > recv_max_data_) {
      CloseWith(TransportError::kFlowControlError, "quic: data past the connection's limit");
      return;
    }
  }
  if (f.fin) st->final_size = end;
  if (st->peer_reset || st->app_closed) {
    // Nobody reads it: count it as consumed right away.
    if (end > st->consumed) {
      consumed_sum_ += end - st->consumed;
      st->consumed = end;
    }
    return;
  }
  if (end > st->rnext) {
    if (f.offset <= st->rnext) {
      // Everything buffered has been read, so restart the buffer instead of growing it behind a
      // dead prefix.
      if (st->rpos > 0 && st->rpos == st->rbuf.size()) {
        st->rbuf.clear();
        st->rpos = 0;
      }
      // Skips the part already held: with rnext at 100, a frame covering 90 to 130 adds its last
      // 30 bytes.
      st->rbuf.insert(st->rbuf.end(), f.data.begin() + static_cast<long>(st->rnext - f.offset),
                      f.data.end());
      st->rnext = end;
      // The gap may now be closed, so pull in stored pieces that touch the ordered data. With
      // rnext at 130, a piece covering 120 to 150 gives its last 20 bytes; one ending at or before
      // 130 is just dropped.
      while (!st->ooo.empty() && st->ooo.begin()->first <= st->rnext) {
        auto node = st->ooo.extract(st->ooo.begin());
        const uint64_t e = node.key() + node.mapped().size();
        if (e > st->rnext) {
          st->rbuf.insert(st->rbuf.end(),
                          node.mapped().begin() + static_cast<long>(st->rnext - node.key()),
                          node.mapped().end());
          st->rnext = e;
        }
      }
    } else if (st->ooo.size() < kMaxOutOfOrderFrames) {
      auto& slot = st->ooo[f.offset];
      // Pieces are keyed by offset; for two at the same offset the longer one is kept.
      if (slot.size() < f.data.size()) slot.assign(f.data.begin(), f.data.end());
    }
  }
  StreamChanged(st->id, true, false);
}

void Core::AppendStreamData(Bytes& payload, uint64_t id, uint64_t offset, ByteView data,
                            bool fin) {
  // Short data is copied: a piece costs a call of its own to the cipher.
  if (!seal_from_buffer_ || data.size() < 64) {
    AppendStream(payload, id, offset, data, fin);
    return;
  }
  // Only a pointer to the data is recorded, so these send buffer bytes must stay in place until
  // the piece is used.
  pieces_.push_back(
      {AppendStreamRoom(payload, id, offset, data.size(), fin), data.data(), data.size()});
}

void Core::StreamFrames(Bytes& payload, size_t base, size_t budget, SentPacket& rec) {
  if (streams_.empty()) return;
  auto used = [&] { return payload.size() - base; };
  // Round robin: start after the stream served last.
  auto start = streams_.upper_bound(rr_cursor_);
  if (start == streams_.end()) start = streams_.begin();
  auto it = start;
  do {
    if (used() + 32 >= budget) return;
    StreamState& st = *it->second;
    const uint64_t id = it->first;
    bool served = false;
    if (!st.reset_code && st.can_send) {
      // Lost data first.
      while (!st.retx.Empty() && used() + 32 < budget) {
        auto [s, e] = st.retx.Front();
        // The front of the lost range was acknowledged meanwhile and is no longer in the buffer,
        // so s - sbase would wrap below zero.
        if (s < st.sbase) {
          st.retx.SetFront(st.sbase);
          continue;
        }
        const size_t room = budget - used() - StreamFrameOverhead(id, s, e - s);
        const ByteView data = st.sbuf.Piece(s - st.sbase, std::min<uint64_t>(e - s, room));
        const uint64_t len = data.size();
        if (len == 0) break;
        // The FIN goes only with the last byte. With write_end at 500 and 400 to 500 lost, a first
        // frame of 60 bytes carries none and leaves 460 to 500 for the next.
        const bool fin = st.fin_queued && s + len == st.write_end;
        AppendStreamData(payload, id, s, data, fin);
        rec.frames.push_back({Retx::kStream, id, s, len, fin});
        if (fin) st.fin_sent = true;
        st.retx.SetFront(s + len);
        served = true;
      }
      // New data (a frame may end where the buffer's chunk does; the next one goes on).
      while (used() + 32 < budget) {
        const uint64_t conn_room = peer_max_data_ > sent_data_ ? peer_max_data_ - sent_data_ : 0;
        const uint64_t avail =
            std::min({st.write_end - st.snext,
                      st.send_limit > st.snext ? st.send_limit - st.snext : 0, conn_room});
        // With nothing to send, one case still needs a frame: a FIN queued after all data went
        // out. It takes no flow control credit, so exhausted limits don't hold it back.
        if (avail == 0 && !(st.fin_queued && !st.fin_sent && st.snext == st.write_end)) break;
        const size_t room =
            budget - used() - StreamFrameOverhead(id, st.snext, std::min<uint64_t>(avail, budget));
        const ByteView data =
            avail == 0 ? ByteView()
                       : st.sbuf.Piece(st.snext - st.sbase, std::min<uint64_t>(avail, room));
        const uint64_t len = data.size();
        const bool fin = st.fin_queued && st.snext + len == st.write_end;
        if (len == 0 && !fin) break;
        AppendStreamData(payload, id, st.snext, data, fin);
        rec.frames.push_back({Retx::kStream, id, st.snext, len, fin});
        st.snext += len;
        // Only new bytes count against the peer's connection limit; the resends above were counted
        // when first sent.
        sent_data_ += len;
        if (fin) st.fin_sent = true;
        served = true;
        if (fin) break;
      }
    }
    if (served) rr_cursor_ = id;
    if (++it == streams_.end()) it = streams_.begin();
  } while (it != start);
}

void Core::StreamConsumed(StreamState& st, size_t n, int64_t now) {
  now_ns_ = now;
  st.consumed += n;
  consumed_sum_ += n;
  MaybeUpdateWindows(now);
}

void Core::MaybeUpdateWindows(int64_t now) {
  if (!handshake_complete_) return;
  const int64_t two_rtt = 2 * rtt_.SmoothedOrInitial();
  // Renews the limit when less than half the window is left. With window and limit at 1000 and 501
  // bytes consumed, 499 remain and the limit becomes 1501. If the previous renewal was under two
  // round trips ago, the window doubles first and the limit becomes 2501.
  if (recv_max_data_ - consumed_sum_ < recv_window_ / 2) {
    if (recv_last_update_ && now - recv_last_update_ < two_rtt) {
      recv_window_ = std::min(recv_window_ * 2, cfg_.max_connection_window);
    }
    recv_last_update_ = now;
    recv_max_data_ = consumed_sum_ + recv_window_;
    max_data_pending_ = true;
    Kick();
  }
  for (auto& [id, st] : streams_) {
    // A stream whose end is known, or that nobody reads any more, needs no further credit.
    if (!st->can_recv || st->final_size || st->peer_reset || st->app_closed) continue;
    if (st->recv_limit - st->consumed < st->window / 2) {
      if (st->last_update && now - st->last_update < two_rtt) {
        st->window = std::min(st->window * 2, cfg_.max_stream_window);
        // The connection's window keeps ahead of any one stream's.
        if (recv_window_ < st->window * 3 / 2) {
          // The connection's limit was handled above, so the larger window shows in its next
          // renewal, not in this pass.
          recv_window_ = std::min(st->window * 3 / 2, cfg_.max_connection_window);
        }
      }
      st->last_update = now;
      st->recv_limit = st->consumed + st->window;
      st->max_data_pending = true;
      Kick();
    }
  }
}

// The pointer is taken by value so that the state outlives its removal from the table. Callers
// must not be iterating over the table, since the entry may go.
void Core::CheckStreamDone(std::shared_ptr<StreamState> st) {
  if (!st->SendDone() || !st->RecvDone()) return;
  if (st->Buffered() > 0 && !st->app_closed && !st->peer_reset) return;
  // Nothing erased means the stream was already counted as closed; going on would raise the peer's
  // stream limit twice.
  if (!streams_.erase(st->id)) return;
  if (st->peer_initiated) {
    if (st->id & 2) {
      ++in_uni_closed_;
      // The limit is cumulative, as ids are not reused: with 100 streams allowed at once and 3
      // closed, the peer may open 103 in total.
      in_uni_limit_ = in_uni_closed_ + cfg_.max_incoming_uni_streams;
      max_streams_uni_pending_ = true;
    } else {
      ++in_bidi_closed_;
      in_bidi_limit_ = in_bidi_closed_ + cfg_.max_incoming_bidi_streams;
      max_streams_bidi_pending_ = true;
    }
    Kick();
  }
}

// ---------------------------------------------------------------- the application's stream calls

uint64_t Core::StreamId(const StreamState& st) { return st.id; }
bool Core::StreamClosed(const StreamState& st) { return st.app_closed; }
bool Core::StreamAcknowledged(const StreamState& st) { return st.SendDone(); }

Result<size_t> Core::StreamRead(const std::shared_ptr<StreamState>& s, std::span<uint8_t> out,
                                int64_t now) {
  StreamState& st = *s;
  if (st.app_closed) return Fail(ErrClosed);
  if (!st.can_recv) return Fail(Error("quic: stream is send-only"));
  if (st.peer_reset) {
    return Fail(
        StreamEnded(StreamError::Kind::kPeerReset, *st.peer_reset,
                    fmt::format("quic: stream reset by the peer (code {})", *st.peer_reset)));
  }
  // Buffered bytes are handed out before end of stream or a dead connection is reported. A reset
  // by the peer, checked above, takes precedence over them.
  const size_t n = std::min(out.size(), st.Buffered());
  if (n == 0) {
    if (out.empty()) return size_t{0};
    if (StreamAtEnd(s)) return Fail(ErrEOF);
    if (dead_) return Fail(EndedError(close_));
    // Zero for a non-empty buffer means nothing has arrived yet; the caller waits and asks again.
    return size_t{0};
  }
  std::memcpy(out.data(), st.rbuf.data() + st.rpos, n);
  st.rpos += n;
  if (st.rpos == st.rbuf.size()) {
    st.rbuf.clear();
    st.rpos = 0;
  } else if (st.rpos > (1u << 20)) {
    // A reader that never quite catches up would let the read prefix grow without end, so it is
    // cut off once past 1 MiB; doing it on each read would move the remaining bytes every time.
    st.rbuf.erase(st.rbuf.begin(), st.rbuf.begin() + static_cast<long>(st.rpos));
    st.rpos = 0;
  }
  StreamConsumed(st, n, now);
  return n;
}

bool Core::StreamAtEnd(const std::shared_ptr<StreamState>& st) {
  // All bytes up to the final size must have been read, so a FIN that arrives ahead of missing
  // data does not end the stream early.
  if (!st->final_size || st->consumed != *st->final_size) return false;
  st->eof_seen = true;
  CheckStreamDone(st);
  return true;
}

Result<size_t> Core::StreamWrite(StreamState& st, ByteView data) {
  if (st.app_closed) return Fail(ErrClosed);
  if (!st.can_send) return Fail(Error("quic: stream is receive-only"));
  if (st.stop_code) {
    return Fail(
        StreamEnded(StreamError::Kind::kPeerStopped, *st.stop_code,
                    fmt::format("quic: the peer stopped the stream (code {})", *st.stop_code)));
  }
  if (st.reset_code) {
    return Fail(
        StreamEnded(StreamError::Kind::kLocalReset, *st.reset_code, "quic: stream was reset"));
  }
  if (st.fin_queued) return Fail(Error("quic: write after CloseWrite"));
  if (dead_) return Fail(EndedError(close_));
  // Counts bytes sent but not acknowledged as well as unsent ones, so room returns with
  // acknowledgements. With a limit of 100 and 70 held, an offer of 50 is taken for 30; at 100 the
  // answer is zero and the caller waits.
  const size_t held = static_cast<size_t>(st.write_end - st.sbase);
  if (held >= cfg_.stream_send_buffer) return size_t{0};
  const size_t n = std::min(data.size(), cfg_.stream_send_buffer - held);
  st.sbuf.Append(data.first(n));
  st.write_end += n;
  Kick();
  return n;
}

Status Core::StreamCloseWrite(StreamState& st) {
  if (!st.can_send) return Fail(Error("quic: stream is receive-only"));
  if (st.reset_code) {
    return Fail(
        StreamEnded(StreamError::Kind::kLocalReset, *st.reset_code, "quic: stream was reset"));
  }
  st.fin_queued = true;
  Kick();
  return Ok();
}

void Core::StreamReset(StreamState& st, uint64_t code) {
  // Once the FIN is acknowledged the peer has the whole stream and a reset would be pointless; an
  // earlier reset keeps its code.
  if (st.can_send && !st.fin_acked && !st.reset_code) {
    st.reset_code = code;
    st.reset_pending = true;
    st.retx.Clear();
  }
  if (st.can_recv && !st.final_size && !st.peer_reset) {
    st.stop_pending = true;
    st.stop_send_code = code;
  }
  Kick();
}

bool Core::StreamClose(const std::shared_ptr<StreamState>& st) {
  if (st->app_closed) return false;
  // Unsent bytes are abandoned; a FIN already queued lets them go.
  if (st->can_send && !st->fin_queued && !st->reset_code) {
    st->reset_code = 0;
    st->reset_pending = true;
    st->retx.Clear();
  }
  if (st->can_recv && !st->eof_seen && !st->peer_reset && !st->final_size) {
    st->stop_pending = true;
    st->stop_send_code = 0;
  }
  // Whatever was received and not read no longer holds the windows.
  const uint64_t unread = st->rnext - st->consumed;
  st->consumed += unread;
  consumed_sum_ += unread;
  st->rbuf.clear();
  st->rpos = 0;
  st->ooo.clear();
  // Set before the check below, which accepts a closed stream as done receiving. If sending is
  // unfinished, the state stays in the table until the FIN or reset is acknowledged.
  st->app_closed = true;
  CheckStreamDone(st);
  Kick();
  return true;
}

}  // namespace kit::quic
