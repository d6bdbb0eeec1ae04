// The core's calls from its owner: datagrams in, datagrams out, timers, and the end.
#include "kit/quic/core.h"

namespace kit::quic {

Core::~Core() = default;

void Core::Receive(std::span<uint8_t> datagram, const net::Socksaddr& from, int64_t now) {
  now_ns = now;
  HandleDatagram(datagram, from);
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

void Core::End(CloseInfo info) {
  if (dead) return;
  dead = true;
  info.closed = true;
  close = info;
  if (tls) tls->Close();
  OnEnded();
}

}  // namespace kit::quic
