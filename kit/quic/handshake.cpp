// The handshake and the keys: transport parameters, secrets from TLS, key updates, discarded
// packet-number spaces.
#include "kit/quic/core.h"
#include "kit/quic/stream_state.h"
#include "kit/tls/quic.h"

namespace kit::quic {

// Fills in what this endpoint declares to its peer. Start passes the encoded result into the TLS
// object it creates, so scid_, original_dcid_ and the clamped cfg_ must be final before this runs.
Bytes Core::LocalParameters() {
  TransportParameters p;
  p.initial_scid = scid_;
  if (!client_) {
    // Only a server sends these two. The client compares the echoed id with the first destination
    // id it chose, in ApplyPeerParameters.
    p.original_dcid = original_dcid_;
    std::array<uint8_t, 16> token;
    random_(token);
    p.stateless_reset_token = token;
  }
  p.max_idle_timeout_ms = static_cast<uint64_t>(cfg_.idle_timeout.count());
  p.max_udp_payload_size = cfg_.max_udp_payload;
  p.initial_max_data = cfg_.initial_connection_window;
  p.initial_max_stream_data_bidi_local = cfg_.initial_stream_window;
  p.initial_max_stream_data_bidi_remote = cfg_.initial_stream_window;
  p.initial_max_stream_data_uni = cfg_.initial_stream_window;
  p.initial_max_streams_bidi = cfg_.max_incoming_bidi_streams;
  p.initial_max_streams_uni = cfg_.max_incoming_uni_streams;
  p.active_connection_id_limit = kActiveCidLimit;
  p.max_datagram_frame_size = cfg_.max_datagram_frame_size;
  return EncodeTransportParameters(p);
}

Status Core::Start(int64_t now) {
  // This has to come before LocalParameters, which advertises the clamped value.
  cfg_.max_udp_payload =
      std::clamp<size_t>(cfg_.max_udp_payload, kMinInitialDatagram, kMaxUdpPayload);
  local_idle_ms_ = static_cast<uint64_t>(cfg_.idle_timeout.count());
  recv_window_ = cfg_.initial_connection_window;
  recv_max_data_ = recv_window_;
  in_bidi_limit_ = cfg_.max_incoming_bidi_streams;
  in_uni_limit_ = cfg_.max_incoming_uni_streams;
  InstallCc(cfg_.congestion ? cfg_.congestion() : NewNewReno());
  // A configured factory may return null; the connection then still gets the default controller.
  if (!cc_) InstallCc(NewNewReno());
  // Both ends derive the same pair from the client's first destination id, so original_dcid_ must
  // be set by StartClient or StartServer before Start.
  InitialSecrets is = DeriveInitialSecrets(original_dcid_);
  KIT_ASSIGN_OR_RETURN(auto ck, PacketKeys::FromSecret(kInitialSuite, is.client));
  KIT_ASSIGN_OR_RETURN(auto sk, PacketKeys::FromSecret(kInitialSuite, is.server));
  // Each side sends with its own role's key and reads with the other's: a client seals with ck and
  // opens with sk, a server the reverse.
  spaces_[kInitial].tx = client_ ? std::move(ck) : std::move(sk);
  spaces_[kInitial].rx = client_ ? std::move(sk) : std::move(ck);
  tls::QuicTls::Callbacks cb;
  // TLS output is only queued here, in the space of its level, and Kick wakes the sender. The
  // level's numeric value is the index into spaces_, so the two enumerations must stay in step.
  // The callbacks capture this, so the core must not move or die while tls_ can call them.
  cb.send = [this](tls::QuicLevel level, std::span<const uint8_t> data) {
    Bytes& out = spaces_[static_cast<int>(level)].crypto_out;
    out.insert(out.end(), data.begin(), data.end());
    Kick();
  };
  cb.secret = [this](tls::QuicLevel level, bool write, uint16_t suite,
                     std::span<const uint8_t> secret) {
    return OnSecret(level, write, suite, secret);
  };
  // The handshake's random bytes come from the core's source too.
  cb.random = random_;
  if (client_) {
    if (!cfg_.tls_client) return Fail(Error("quic: no TLS client configuration"));
    KIT_ASSIGN_OR_RETURN(tls_, tls::QuicTls::NewClient(cfg_.tls_client, LocalParameters(), cb));
  } else {
    if (!cfg_.tls_server) return Fail(Error("quic: no TLS server configuration"));
    KIT_ASSIGN_OR_RETURN(tls_, tls::QuicTls::NewServer(cfg_.tls_server, LocalParameters(), cb));
  }
  KIT_TRY(tls_->Start());
  now_ns_ = now;
  last_recv_ = idle_base_ = now;
  return Ok();
}

Status Core::StartClient(Config config, int64_t now) {
  client_ = true;
  cfg_ = std::move(config);
  scid_ = RandomCid(random_);
  original_dcid_ = RandomCid(random_);
  // The server's own id is not known yet, so the first packets go to a random one. original_dcid_
  // keeps that value for the Initial keys and for the later check of the server's parameters.
  dcid_ = original_dcid_;
  return Start(now);
}

Status Core::StartServer(Config config, ByteView client_dcid, ByteView client_scid, int64_t now) {
  client_ = false;
  cfg_ = std::move(config);
  scid_ = RandomCid(random_);
  // The id the client invented is the input of the Initial keys; the id the client gave itself
  // becomes the destination of our packets and is what its parameters must repeat.
  original_dcid_.assign(client_dcid.begin(), client_dcid.end());
  dcid_.assign(client_scid.begin(), client_scid.end());
  peer_scid_seen_ = dcid_;
  return Start(now);
}

// Called by TLS for each secret and direction; turns the secret into packet keys for the space of
// that level.
Status Core::OnSecret(tls::QuicLevel level, bool write, uint16_t suite, ByteView secret) {
  Space& s = spaces_[static_cast<int>(level)];
  if (cfg_.key_log) {
    static const char* kHex = "0123456789abcdef";
    auto hex = [](ByteView b) {
      std::string out;
      for (uint8_t c : b) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      return out;
    };
    // The client's secret is the one a client writes with or a server reads with. A client that
    // installs its application read secret therefore logs SERVER_TRAFFIC_SECRET_0.
    const bool client_secret = client_ == write;
    std::string label = client_secret ? "CLIENT_" : "SERVER_";
    label += level == tls::QuicLevel::kHandshake ? "HANDSHAKE_TRAFFIC_SECRET" : "TRAFFIC_SECRET_0";
    cfg_.key_log(label + " " + hex(tls_->ClientRandom()) + " " + hex(secret));
  }
  KIT_ASSIGN_OR_RETURN(auto keys, PacketKeys::FromSecret(suite, secret));
  if (level == tls::QuicLevel::kApplication) {
    // Application keys have their successor derived at once, because KeyUpdate needs both
    // directions ready. This must happen before keys is moved into the space below.
    KIT_ASSIGN_OR_RETURN(auto next, keys->Next());
    (write ? s.tx_next : s.rx_next) = std::move(next);
  }
  (write ? s.tx : s.rx) = std::move(keys);
  if (!write) keys_changed_ = true;
  Kick();
  return Ok();
}

Status Core::ApplyPeerParameters() {
  KIT_ASSIGN_OR_RETURN(peer_, DecodeTransportParameters(tls_->PeerTransportParameters(), client_));
  have_peer_ = true;
  // The ids inside the parameters are covered by the TLS handshake, while those in packet headers
  // were taken as they came. Comparing them shows whether the ids were altered on the way. A
  // missing id fails like a wrong one.
  if (!peer_.initial_scid || *peer_.initial_scid != peer_scid_seen_) {
    return Fail(Error("quic: initial_source_connection_id does not match"));
  }
  if (client_ && (!peer_.original_dcid || *peer_.original_dcid != original_dcid_)) {
    return Fail(Error("quic: original_destination_connection_id does not match"));
  }
  // Presence counts as well as value: without a Retry the parameter must be absent, and after one
  // it must equal the id the Retry carried.
  if (client_ &&
      peer_.retry_scid != (retry_scid_.empty() ? std::nullopt : std::optional(retry_scid_))) {
    return Fail(Error("quic: retry_source_connection_id does not match"));
  }
  peer_max_data_ = peer_.initial_max_data;
  peer_max_bidi_ = peer_.initial_max_streams_bidi;
  peer_max_uni_ = peer_.initial_max_streams_uni;
  peer_cids_[0] = dcid_;
  const size_t cap = std::min<uint64_t>(cfg_.max_udp_payload, peer_.max_udp_payload_size);
  // Sizes to probe, largest first, above the current mds_ and within what both ends accept. With
  // mds_ 1200 and a cap of 1452 the list is 1452, 1400, 1350, 1280, the second 1452 being dropped
  // as a duplicate; a cap of 1380 gives 1380, 1350, 1280.
  for (size_t size : {cap, size_t{1452}, size_t{1400}, size_t{1350}, size_t{1280}}) {
    if (size > mds_ && size <= cap &&
        std::find(pmtu_candidates_.begin(), pmtu_candidates_.end(), size) ==
            pmtu_candidates_.end()) {
      pmtu_candidates_.push_back(size);
    }
  }
  return Ok();
}

void Core::CheckHandshake() {
  if (tls_reported_ || !tls_ || !tls_->Ended()) return;
  // Set first so that the outcome is handed on once, however often this is called.
  tls_reported_ = true;
  HandshakeFinished(tls_->Outcome());
}

void Core::HandshakeFinished(Status st) {
  if (dead_) return;
  if (!st) {
    tls_status_ = st;
    const std::string m = st.error().Message();
    // The TLS alert as a CRYPTO_ERROR: no_application_protocol, or handshake_failure.
    uint64_t alert = m.find("no application protocol") != std::string::npos ? 120
                     : m.find("certificate") != std::string::npos           ? 42
                                                                            : 40;
    // The alert number is added to the base code, so a message that mentions a certificate closes
    // with base + 42 and an unmatched one with base + 40.
    close_code_ = static_cast<uint64_t>(TransportError::kCryptoError) + alert;
    close_reason_ = m;
    close_app_ = false;
    closing_ = true;
    close_.reason = m;
    Kick();
    return;
  }
  // The handshake counts as complete only once the peer's parameters are accepted, so
  // OnHandshakeComplete can rely on peer_ and the limits taken from it.
  if (auto ap = ApplyPeerParameters(); !ap) {
    tls_status_ = ap;
    CloseWith(TransportError::kTransportParameterError, ap.error().Message());
    return;
  }
  OnHandshakeComplete();
}

void Core::OnHandshakeComplete() {
  handshake_complete_ = true;
  // A server is confirmed as soon as it completes and can drop the Handshake keys. A client stays
  // unconfirmed here, so KeyUpdate still refuses.
  if (!client_) {
    handshake_confirmed_ = true;
    handshake_done_pending_ = true;
    DiscardSpace(kHandshake);
  }
  Notice(Signal::kHandshake);
  Kick();
}

void Core::DiscardSpace(int i) {
  Space& s = spaces_[i];
  if (s.discarded) return;
  s.discarded = true;
  // Packets of a dropped space can no longer be acknowledged, so their bytes must leave the shared
  // count or they would occupy the congestion window for good. Two in-flight packets of 1200 bytes
  // lower it by 2400; packets not marked in_flight were never counted.
  for (auto& [pn, p] : s.sent) {
    if (p.in_flight) bytes_in_flight_ -= p.size;
  }
  s.sent.clear();
  s.ack_eliciting_in_flight = 0;
  s.loss_time = 0;
  s.ack_pending = s.ack_now = false;
  s.crypto_retx.Clear();
  s.rx.reset();
  s.tx.reset();
  // The probe backoff built up in the old space does not carry over to the remaining ones.
  pto_count_ = 0;
}

Status Core::KeyUpdate() {
  Space& s = spaces_[kApp];
  if (!handshake_confirmed_ || !s.tx_next || !s.rx_next) {
    return Fail(Error("quic: a key update needs a confirmed handshake"));
  }
  // One update at a time: the last one must be acknowledged and the peer must have reached the
  // same phase. Otherwise two phases could be outstanding, which the single phase bit cannot tell
  // apart.
  if (!phase_acked_ || tx_phase_ != rx_phase_) {
    return Fail(Error("quic: the previous key update is not yet acknowledged"));
  }
  // Only the sending side switches here; the read keys and rx_phase_ stay as they are. The
  // successor is then derived from the key just installed, so tx_next is again one phase ahead.
  s.tx = std::move(s.tx_next);
  KIT_ASSIGN_OR_RETURN(s.tx_next, s.tx->Next());
  tx_phase_ = !tx_phase_;
  // Packets from this number on use the new key: with next_pn 500, packet 499 was the last of the
  // old phase.
  phase_first_pn_ = s.next_pn;
  phase_acked_ = false;
  ++stats_.key_updates;
  // Something ack-eliciting goes out in the new phase.
  s.probes = std::max(s.probes, 1);
  Kick();
  return Ok();
}

}  // namespace kit::quic
