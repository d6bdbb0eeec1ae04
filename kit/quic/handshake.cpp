// The handshake and the keys: transport parameters, secrets from TLS, key updates, discarded
// packet-number spaces.
#include "kit/quic/core.h"
#include "kit/quic/stream_state.h"
#include "kit/tls/quic.h"

namespace kit::quic {

Bytes Core::LocalParameters() {
  TransportParameters p;
  p.initial_scid = scid;
  if (!client) {
    p.original_dcid = original_dcid;
    std::array<uint8_t, 16> token;
    random(token);
    p.stateless_reset_token = token;
  }
  p.max_idle_timeout_ms = static_cast<uint64_t>(cfg.idle_timeout.count());
  p.max_udp_payload_size = cfg.max_udp_payload;
  p.initial_max_data = cfg.initial_connection_window;
  p.initial_max_stream_data_bidi_local = cfg.initial_stream_window;
  p.initial_max_stream_data_bidi_remote = cfg.initial_stream_window;
  p.initial_max_stream_data_uni = cfg.initial_stream_window;
  p.initial_max_streams_bidi = cfg.max_incoming_bidi_streams;
  p.initial_max_streams_uni = cfg.max_incoming_uni_streams;
  p.active_connection_id_limit = kActiveCidLimit;
  p.max_datagram_frame_size = cfg.max_datagram_frame_size;
  return EncodeTransportParameters(p);
}

Status Core::Start(int64_t now) {
  cfg.max_udp_payload =
      std::clamp<size_t>(cfg.max_udp_payload, kMinInitialDatagram, kMaxUdpPayload);
  local_idle_ms = static_cast<uint64_t>(cfg.idle_timeout.count());
  recv_window = cfg.initial_connection_window;
  recv_max_data = recv_window;
  in_bidi_limit = cfg.max_incoming_bidi_streams;
  in_uni_limit = cfg.max_incoming_uni_streams;
  InstallCc(cfg.congestion ? cfg.congestion() : NewNewReno());
  if (!cc) InstallCc(NewNewReno());
  InitialSecrets is = DeriveInitialSecrets(original_dcid);
  KIT_ASSIGN_OR_RETURN(auto ck, PacketKeys::FromSecret(kInitialSuite, is.client));
  KIT_ASSIGN_OR_RETURN(auto sk, PacketKeys::FromSecret(kInitialSuite, is.server));
  spaces[kInitial].tx = client ? std::move(ck) : std::move(sk);
  spaces[kInitial].rx = client ? std::move(sk) : std::move(ck);
  tls::QuicTls::Callbacks cb;
  cb.send = [this](tls::QuicLevel level, std::span<const uint8_t> data) {
    Bytes& out = spaces[static_cast<int>(level)].crypto_out;
    out.insert(out.end(), data.begin(), data.end());
    Kick();
  };
  cb.secret = [this](tls::QuicLevel level, bool write, uint16_t suite,
                     std::span<const uint8_t> secret) {
    return OnSecret(level, write, suite, secret);
  };
  if (client) {
    if (!cfg.tls_client) return Fail(Error("quic: no TLS client configuration"));
    KIT_ASSIGN_OR_RETURN(tls, tls::QuicTls::NewClient(cfg.tls_client, LocalParameters(), cb));
  } else {
    if (!cfg.tls_server) return Fail(Error("quic: no TLS server configuration"));
    KIT_ASSIGN_OR_RETURN(tls, tls::QuicTls::NewServer(cfg.tls_server, LocalParameters(), cb));
  }
  KIT_TRY(tls->Start());
  now_ns = now;
  last_recv = idle_base = now;
  return Ok();
}

Status Core::StartClient(Config config, int64_t now) {
  client = true;
  cfg = std::move(config);
  scid = RandomCid(random);
  original_dcid = RandomCid(random);
  dcid = original_dcid;
  return Start(now);
}

Status Core::StartServer(Config config, ByteView client_dcid, ByteView client_scid, int64_t now) {
  client = false;
  cfg = std::move(config);
  scid = RandomCid(random);
  original_dcid.assign(client_dcid.begin(), client_dcid.end());
  dcid.assign(client_scid.begin(), client_scid.end());
  peer_scid_seen = dcid;
  return Start(now);
}

Status Core::OnSecret(tls::QuicLevel level, bool write, uint16_t suite, ByteView secret) {
  Space& s = spaces[static_cast<int>(level)];
  if (cfg.key_log) {
    static const char* kHex = "0123456789abcdef";
    auto hex = [](ByteView b) {
      std::string out;
      for (uint8_t c : b) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      return out;
    };
    const bool client_secret = client == write;
    std::string label = client_secret ? "CLIENT_" : "SERVER_";
    label += level == tls::QuicLevel::kHandshake ? "HANDSHAKE_TRAFFIC_SECRET" : "TRAFFIC_SECRET_0";
    cfg.key_log(label + " " + hex(tls->ClientRandom()) + " " + hex(secret));
  }
  KIT_ASSIGN_OR_RETURN(auto keys, PacketKeys::FromSecret(suite, secret));
  if (level == tls::QuicLevel::kApplication) {
    KIT_ASSIGN_OR_RETURN(auto next, keys->Next());
    (write ? s.tx_next : s.rx_next) = std::move(next);
  }
  (write ? s.tx : s.rx) = std::move(keys);
  if (!write) keys_changed = true;
  Kick();
  return Ok();
}

Status Core::ApplyPeerParameters() {
  KIT_ASSIGN_OR_RETURN(peer, DecodeTransportParameters(tls->PeerTransportParameters(), client));
  have_peer = true;
  if (!peer.initial_scid || *peer.initial_scid != peer_scid_seen) {
    return Fail(Error("quic: initial_source_connection_id does not match"));
  }
  if (client && (!peer.original_dcid || *peer.original_dcid != original_dcid)) {
    return Fail(Error("quic: original_destination_connection_id does not match"));
  }
  if (client &&
      peer.retry_scid != (retry_scid.empty() ? std::nullopt : std::optional(retry_scid))) {
    return Fail(Error("quic: retry_source_connection_id does not match"));
  }
  peer_max_data = peer.initial_max_data;
  peer_max_bidi = peer.initial_max_streams_bidi;
  peer_max_uni = peer.initial_max_streams_uni;
  peer_cids[0] = dcid;
  const size_t cap = std::min<uint64_t>(cfg.max_udp_payload, peer.max_udp_payload_size);
  for (size_t size : {cap, size_t{1452}, size_t{1400}, size_t{1350}, size_t{1280}}) {
    if (size > mds && size <= cap &&
        std::find(pmtu_candidates.begin(), pmtu_candidates.end(), size) == pmtu_candidates.end()) {
      pmtu_candidates.push_back(size);
    }
  }
  return Ok();
}

void Core::CheckHandshake() {
  if (tls_reported || !tls || !tls->Ended()) return;
  tls_reported = true;
  HandshakeFinished(tls->Outcome());
}

void Core::HandshakeFinished(Status st) {
  if (dead) return;
  if (!st) {
    tls_status = st;
    const std::string m = st.error().Message();
    // The TLS alert as a CRYPTO_ERROR: no_application_protocol, or handshake_failure.
    uint64_t alert = m.find("no application protocol") != std::string::npos ? 120
                     : m.find("certificate") != std::string::npos           ? 42
                                                                            : 40;
    close_code = static_cast<uint64_t>(TransportError::kCryptoError) + alert;
    close_reason = m;
    close_app = false;
    closing = true;
    close.reason = m;
    Kick();
    return;
  }
  if (auto ap = ApplyPeerParameters(); !ap) {
    tls_status = ap;
    CloseWith(TransportError::kTransportParameterError, ap.error().Message());
    return;
  }
  OnHandshakeComplete();
}

void Core::OnHandshakeComplete() {
  handshake_complete = true;
  if (!client) {
    handshake_confirmed = true;
    handshake_done_pending = true;
    DiscardSpace(kHandshake);
  }
  Notice(Signal::kHandshake);
  Kick();
}

void Core::DiscardSpace(int i) {
  Space& s = spaces[i];
  if (s.discarded) return;
  s.discarded = true;
  for (auto& [pn, p] : s.sent) {
    if (p.in_flight) bytes_in_flight -= p.size;
  }
  s.sent.clear();
  s.ack_eliciting_in_flight = 0;
  s.loss_time = 0;
  s.ack_pending = s.ack_now = false;
  s.crypto_retx.Clear();
  s.rx.reset();
  s.tx.reset();
  pto_count = 0;
}

Status Core::KeyUpdate() {
  Space& s = spaces[kApp];
  if (!handshake_confirmed || !s.tx_next || !s.rx_next) {
    return Fail(Error("quic: a key update needs a confirmed handshake"));
  }
  if (!phase_acked || tx_phase != rx_phase) {
    return Fail(Error("quic: the previous key update is not yet acknowledged"));
  }
  s.tx = std::move(s.tx_next);
  KIT_ASSIGN_OR_RETURN(s.tx_next, s.tx->Next());
  tx_phase = !tx_phase;
  phase_first_pn = s.next_pn;
  phase_acked = false;
  ++stats.key_updates;
  // Something ack-eliciting goes out in the new phase.
  s.probes = std::max(s.probes, 1);
  Kick();
  return Ok();
}

}  // namespace kit::quic
