// The core's calls from its owner: datagrams in, datagrams out, timers, and the end.
#include "kit/quic/core.h"

#include "kit/quic/stream_state.h"
#include "kit/tls/quic.h"

namespace kit::quic {

Core::Core(Hooks& hooks, RandomSource random) : hooks_(hooks), random(std::move(random)) {}

Core::~Core() {
  if (tls) tls->Close();
}

void Core::Receive(std::span<uint8_t> datagram, const net::Socksaddr& from, int64_t now) {
  now_ns = now;
  HandleDatagram(datagram, from);
  CheckHandshake();
}

void Core::ReopenKept() {
  if (!keys_changed) return;
  keys_changed = false;
  auto pending = std::move(undecryptable);
  undecryptable.clear();
  for (Bytes& p : pending) {
    if (dead) break;
    HandleDatagram(p, {});
  }
  CheckHandshake();
}

void Core::OnTimer(int64_t now) {
  now_ns = now;
  if (dead) return;
  ReopenKept();
  if (dead) return;
  const int64_t idle = IdleNs();
  if (idle && now >= idle_base + idle) {
    CloseInfo info;
    info.idle_timeout = true;
    info.reason = handshake_complete ? "quic: idle timeout" : "quic: handshake timed out";
    End(info);
    return;
  }
  OnLossTimer(now);
  MaybeUpdateWindows(now);
}

bool Core::TakeDatagram(Bytes& out, int64_t now) {
  now_ns = now;
  if (dead) return false;
  ReopenKept();
  if (dead) return false;
  if (closing) {
    const bool built = BuildClose(out);
    CloseInfo info = close;
    info.application = close_app;
    info.code = close_code;
    info.reason = close_reason;
    End(info);
    return built;
  }
  // Fresh keys well before the AEAD's confidentiality limit (RFC 9001 6.6): 2^23 packets for
  // AES-GCM.
  if (spaces[kApp].tx && spaces[kApp].tx->uses() >= cfg.key_update_packets) (void)KeyUpdate();
  // The pacer's time is that of the last call that found it closed.
  pacing_at = 0;
  if (BuildPmtuProbe(out, now)) return true;
  return BuildDatagram(out, now);
}

std::shared_ptr<StreamState> Core::OpenStream(bool bidirectional) {
  if (dead) return nullptr;
  uint64_t& opened = bidirectional ? opened_bidi : opened_uni;
  const uint64_t limit = bidirectional ? peer_max_bidi : peer_max_uni;
  if (opened >= limit) return nullptr;
  const uint64_t id = opened << 2 | (client ? 0 : 1) | (bidirectional ? 0 : 2);
  ++opened;
  return NewStream(id);
}

std::shared_ptr<StreamState> Core::TakeAccepted() {
  if (accept_queue.empty()) return nullptr;
  auto st = std::move(accept_queue.front());
  accept_queue.pop_front();
  return st;
}

size_t Core::MaxDatagramSize() const {
  if (!have_peer || !peer.max_datagram_frame_size) return 0;
  // Short header (1 + id + packet number), tag, frame type and a two-byte length.
  const size_t overhead = 1 + dcid.size() + kPnLen + kAeadTagLen + 1 + 2;
  const size_t fit = mds > overhead ? mds - overhead : 0;
  return std::min<uint64_t>(
      fit, peer.max_datagram_frame_size > 3 ? peer.max_datagram_frame_size - 3 : 0);
}

Status Core::SendDatagram(ByteView data) {
  if (dead || closing) return Fail(EndedError(close));
  if (!have_peer || !peer.max_datagram_frame_size) {
    return Fail(Error("quic: the peer takes no datagrams"));
  }
  if (data.size() > MaxDatagramSize()) return Fail(Error("quic: datagram too large"));
  if (dgram_out.size() >= cfg.datagram_queue) dgram_out.pop_front();
  dgram_out.emplace_back(data.begin(), data.end());
  Kick();
  return Ok();
}

std::optional<Bytes> Core::TakeReceivedDatagram() {
  if (dgram_in.empty()) return std::nullopt;
  Bytes d = std::move(dgram_in.front());
  dgram_in.pop_front();
  return d;
}

void Core::Close(uint64_t code, std::string reason) {
  if (dead || closing) return;
  closing = true;
  close_app = true;
  close_code = code;
  close_reason = std::move(reason);
  if (!handshake_complete && !spaces[kInitial].tx && !spaces[kHandshake].tx) {
    CloseInfo info;
    info.application = true;
    info.code = code;
    End(info);
    return;
  }
  Kick();
}

void Core::Abandon(std::string reason) {
  CloseInfo info;
  info.reason = std::move(reason);
  End(info);
}

void Core::End(CloseInfo info) {
  if (dead) return;
  dead = true;
  info.closed = true;
  close = info;
  if (tls) tls->Close();
  hooks_.OnEnded();
}

void Core::SetCongestionController(std::unique_ptr<CongestionController> controller) {
  if (!controller) return;
  InstallCc(std::move(controller));
  Kick();
}

ConnectionStats Core::Stats() const {
  ConnectionStats s = stats;
  s.smoothed_rtt_ns = rtt.SmoothedRTT();
  s.congestion_window = cc->GetCongestionWindow();
  s.bytes_in_flight = bytes_in_flight;
  s.max_datagram_size = mds;
  return s;
}

const tls::ConnectionState& Core::TlsState() const { return tls->State(); }

Result<Bytes> Core::ExportKeyingMaterial(std::string_view label, ByteView context,
                                         size_t length) const {
  return tls->ExportKeyingMaterial(label, context, length);
}

Error EndedError(const CloseInfo& info) {
  return Error::WithPayload("", ConnectionError{info},
                            info.idle_timeout ? &ErrTimeout : &ErrClosed);
}

Error StreamEnded(StreamError::Kind kind, uint64_t code, std::string message) {
  return Error::WithPayload(std::move(message), StreamError{kind, code});
}

}  // namespace kit::quic
