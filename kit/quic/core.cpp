// The core's calls from its owner: datagrams in, datagrams out, timers, and the end.
#include "kit/quic/core.h"

#include "kit/quic/stream_state.h"
#include "kit/tls/quic.h"

namespace kit::quic {

Core::Core(Hooks& hooks, RandomSource random) : hooks_(hooks), random_(std::move(random)) {}

Core::~Core() {
  if (tls_) tls_->Close();
}

// The time is stored first because handling the datagram has no clock argument of its own; the
// handshake check comes after, so it sees whatever the datagram changed.
void Core::Receive(std::span<uint8_t> datagram, const net::Socksaddr& from, int64_t now) {
  now_ns_ = now;
  HandleDatagram(datagram, from);
  CheckHandshake();
}

void Core::ReopenKept() {
  if (!keys_changed_) return;
  keys_changed_ = false;
  // The list is moved out and emptied before the replay, so a datagram that is kept again goes
  // into the fresh list and not into the one being walked.
  auto pending = std::move(undecryptable_);
  undecryptable_.clear();
  for (Bytes& p : pending) {
    // A replayed datagram can end the connection, and the rest are then discarded.
    if (dead_) break;
    HandleDatagram(p, {});
  }
  CheckHandshake();
}

void Core::OnTimer(int64_t now) {
  now_ns_ = now;
  if (dead_) return;
  // Kept datagrams go first, since they may end the connection, hence the second check of dead_.
  ReopenKept();
  if (dead_) return;
  const int64_t idle = IdleNs();
  // Zero means no idle limit. The bound is inclusive: with a base of 5 s and a limit of 30 s, the
  // connection ends at 35 s.
  if (idle && now >= idle_base_ + idle) {
    CloseInfo info;
    info.idle_timeout = true;
    info.reason = handshake_complete_ ? "quic: idle timeout" : "quic: handshake timed out";
    End(info);
    return;
  }
  OnLossTimer(now);
  MaybeUpdateWindows(now);
}

// Returns whether `out` holds a datagram to send. A pending close takes precedence over everything
// else, and a path MTU probe goes before ordinary data.
bool Core::TakeDatagram(Bytes& out, int64_t now) {
  now_ns_ = now;
  if (dead_) return false;
  ReopenKept();
  if (dead_) return false;
  if (closing_) {
    const bool built = BuildClose(out);
    // The close details are gathered here because End overwrites close_. End runs even when no
    // close packet could be built, so the close is attempted once and never repeated.
    CloseInfo info = close_;
    info.application = close_app_;
    info.code = close_code_;
    info.reason = close_reason_;
    End(info);
    return built;
  }
  // Fresh keys well before the AEAD's confidentiality limit (RFC 9001 6.6): 2^23 packets for
  // AES-GCM.
  if (spaces_[kApp].tx && spaces_[kApp].tx->uses() >= cfg_.key_update_packets) (void)KeyUpdate();
  // The pacer's time is that of the last call that found it closed.
  pacing_at_ = 0;
  if (BuildPmtuProbe(out, now)) return true;
  return BuildDatagram(out, now);
}

std::shared_ptr<StreamState> Core::OpenStream(bool bidirectional) {
  if (dead_) return nullptr;
  uint64_t& opened = bidirectional ? opened_bidi_ : opened_uni_;
  const uint64_t limit = bidirectional ? peer_max_bidi_ : peer_max_uni_;
  if (opened >= limit) return nullptr;
  // The low bit marks the server's streams, the next bit unidirectional ones, and the count sits
  // above them: a client's third bidirectional stream is 2 << 2 = 8, a server's first
  // unidirectional one 0 | 1 | 2 = 3.
  const uint64_t id = opened << 2 | (client_ ? 0 : 1) | (bidirectional ? 0 : 2);
  ++opened;
  return NewStream(id);
}

std::shared_ptr<StreamState> Core::TakeAccepted() {
  if (accept_queue_.empty()) return nullptr;
  auto st = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  return st;
}

size_t Core::MaxDatagramSize() const {
  if (!have_peer_ || !peer_.max_datagram_frame_size) return 0;
  // Short header (1 + id + packet number), tag, frame type and a two-byte length.
  const size_t overhead = 1 + dcid_.size() + kPnLen + kAeadTagLen + 1 + 2;
  const size_t fit = mds_ > overhead ? mds_ - overhead : 0;
  // The peer's limit covers the frame's type and length too, so a limit of 1000 leaves at most 997
  // bytes of data; limits up to 3 give 0 instead of wrapping around.
  return std::min<uint64_t>(
      fit, peer_.max_datagram_frame_size > 3 ? peer_.max_datagram_frame_size - 3 : 0);
}

Status Core::SendDatagram(ByteView data) {
  if (dead_ || closing_) return Fail(EndedError(close_));
  if (!have_peer_ || !peer_.max_datagram_frame_size) {
    return Fail(Error("quic: the peer takes no datagrams"));
  }
  if (data.size() > MaxDatagramSize()) return Fail(Error("quic: datagram too large"));
  // A full queue loses its oldest datagram to make room, so Ok means queued, not sent.
  if (dgram_out_.size() >= cfg_.datagram_queue) dgram_out_.pop_front();
  dgram_out_.emplace_back(data.begin(), data.end());
  Kick();
  return Ok();
}

std::optional<Bytes> Core::TakeReceivedDatagram() {
  if (dgram_in_.empty()) return std::nullopt;
  Bytes d = std::move(dgram_in_.front());
  dgram_in_.pop_front();
  return d;
}

void Core::Close(uint64_t code, std::string reason) {
  if (dead_ || closing_) return;
  closing_ = true;
  close_app_ = true;
  close_code_ = code;
  close_reason_ = std::move(reason);
  // Without Initial or Handshake send keys before the handshake completes, no close packet can be
  // protected, so the connection ends at once. Otherwise TakeDatagram builds the packet and then
  // calls End.
  if (!handshake_complete_ && !spaces_[kInitial].tx && !spaces_[kHandshake].tx) {
    CloseInfo info;
    info.application = true;
    info.code = code;
    End(info);
    return;
  }
  Kick();
}

// Ends at once without a close packet, unlike Close.
void Core::Abandon(std::string reason) {
  CloseInfo info;
  info.reason = std::move(reason);
  End(info);
}

void Core::End(CloseInfo info) {
  if (dead_) return;
  // Set before the hook runs, so a nested call returns early: the first CloseInfo stays and
  // OnEnded is called once, with close_ already filled in.
  dead_ = true;
  info.closed = true;
  close_ = info;
  if (tls_) tls_->Close();
  hooks_.OnEnded();
}

void Core::SetCongestionController(std::unique_ptr<CongestionController> controller) {
  if (!controller) return;
  InstallCc(std::move(controller));
  Kick();
}

ConnectionStats Core::Stats() const {
  // The counters are copied, and the values that live elsewhere are read at the time of the call.
  ConnectionStats s = stats_;
  s.smoothed_rtt_ns = rtt_.SmoothedRTT();
  s.congestion_window = cc_->GetCongestionWindow();
  s.bytes_in_flight = bytes_in_flight_;
  s.max_datagram_size = mds_;
  return s;
}

// Requires tls_ to be set, as does ExportKeyingMaterial below.
const tls::ConnectionState& Core::TlsState() const { return tls_->State(); }

Result<Bytes> Core::ExportKeyingMaterial(std::string_view label, ByteView context,
                                         size_t length) const {
  return tls_->ExportKeyingMaterial(label, context, length);
}

Error EndedError(const CloseInfo& info) {
  // A handshake time-out also sets idle_timeout, so both kinds carry ErrTimeout and every other
  // end carries ErrClosed.
  return Error::WithPayload("", ConnectionError{info},
                            info.idle_timeout ? &ErrTimeout : &ErrClosed);
}

Error StreamEnded(StreamError::Kind kind, uint64_t code, std::string message) {
  return Error::WithPayload(std::move(message), StreamError{kind, code});
}

}  // namespace kit::quic
