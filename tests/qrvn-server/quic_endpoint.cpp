#include "tests/qrvn-server/quic_endpoint.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace qv::qrvnserver {

ngtcp2_tstamp QuicNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ngtcp2_tstamp>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<uint64_t>(ts.tv_nsec);
}

void QuicRandom(uint8_t* buf, size_t len) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, buf, len); }

ngtcp2_path QuicPath::View() const {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&local));
  p.local.addrlen = local_len;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&remote));
  p.remote.addrlen = remote_len;
  return p;
}

// The library's callbacks, each handing over to the endpoint named by `user_data`.
struct EndpointCallbacks {
  static QuicEndpoint* Self(void* user_data) { return static_cast<QuicEndpoint*>(user_data); }

  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t,
                            const uint8_t* data, size_t len, void* user_data, void*) {
    Self(user_data)->OnStreamData(sid, std::span<const uint8_t>(data, len),
                                  (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
  }
  static int AckedStreamDataOffset(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len,
                                   void* user_data, void*) {
    Self(user_data)->Acked(sid, offset, len);
    return 0;
  }
  static int StreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t code,
                         void* user_data, void*) {
    auto* self = Self(user_data);
    self->send_.erase(sid);
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = 0;
    // A stream the peer opened makes room for the next one.
    if ((sid & 0x2) == 0 && !ngtcp2_conn_is_local_stream(conn, sid)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    self->OnStreamClose(sid, code);
    return 0;
  }
  // The peer reset its side or asked this side to stop: the stream is ended both ways.
  static int StreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* user_data,
                         void*) {
    Self(user_data)->OnStreamReset(sid, code);
    Self(user_data)->aborts_.emplace_back(sid, code);
    return 0;
  }
  static int StreamStopSending(ngtcp2_conn*, int64_t sid, uint64_t code, void* user_data, void*) {
    Self(user_data)->aborts_.emplace_back(sid, code);
    return 0;
  }
  static int RecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len,
                          void* user_data) {
    Self(user_data)->OnDatagram(std::span<const uint8_t>(data, len));
    return 0;
  }
  static int HandshakeCompleted(ngtcp2_conn*, void* user_data) {
    Self(user_data)->OnHandshakeCompleted();
    return 0;
  }
  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { QuicRandom(dest, len); }
  static int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                void*) {
    cid->datalen = cidlen;
    QuicRandom(cid->data, cidlen);
    QuicRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
};

QuicEndpoint::QuicEndpoint() { ngtcp2_connection_close_error_default(&last_error_); }

QuicEndpoint::~QuicEndpoint() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

ngtcp2_callbacks QuicEndpoint::BaseCallbacks() {
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = EndpointCallbacks::RecvStreamData;
  cb.acked_stream_data_offset = EndpointCallbacks::AckedStreamDataOffset;
  cb.stream_close = EndpointCallbacks::StreamClose;
  cb.stream_reset = EndpointCallbacks::StreamReset;
  cb.stream_stop_sending = EndpointCallbacks::StreamStopSending;
  cb.recv_datagram = EndpointCallbacks::RecvDatagram;
  cb.handshake_completed = EndpointCallbacks::HandshakeCompleted;
  cb.rand = EndpointCallbacks::Rand;
  cb.get_new_connection_id = EndpointCallbacks::GetNewConnectionId;
  return cb;
}

ngtcp2_conn* QuicEndpoint::GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicEndpoint*>(ref->user_data)->conn_;
}

void QuicEndpoint::Attach(ngtcp2_conn* conn, gnutls_session_t tls) {
  conn_ = conn;
  tls_ = tls;
  ref_.get_conn = GetConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
}

void QuicEndpoint::StreamWrite(int64_t sid, std::span<const uint8_t> data, bool fin) {
  auto& b = send_[sid];
  if (b.fin) return;  // the sending side is already ended
  if (!data.empty()) {
    b.chunks.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    b.end += data.size();
  }
  b.fin = fin;
}

size_t QuicEndpoint::StreamUnacked(int64_t sid) const {
  auto it = send_.find(sid);
  return it == send_.end() ? 0 : static_cast<size_t>(it->second.end - it->second.base);
}

void QuicEndpoint::Acked(int64_t sid, uint64_t offset, uint64_t len) {
  auto it = send_.find(sid);
  if (it == send_.end()) return;
  auto& b = it->second;
  const uint64_t acked = offset + len;  // the library reports acknowledged bytes in order
  while (!b.chunks.empty() && b.base + b.chunks.front().size() <= acked) {
    b.base += b.chunks.front().size();
    b.chunks.pop_front();
  }
}

void QuicEndpoint::Consume(int64_t sid, size_t n) {
  if (!conn_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, sid, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

void QuicEndpoint::StreamAbort(int64_t sid, uint64_t code) { aborts_.emplace_back(sid, code); }

void QuicEndpoint::ApplyAborts() {
  auto aborts = std::move(aborts_);
  aborts_.clear();
  for (auto [sid, code] : aborts) {
    send_.erase(sid);
    ngtcp2_conn_shutdown_stream(conn_, sid, code);
  }
}

void QuicEndpoint::QueueDatagram(std::string datagram) {
  if (datagrams_.size() >= 1024) datagrams_.pop_front();
  datagrams_.push_back(std::move(datagram));
}

void QuicEndpoint::FailWith(int rv) {
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING || rv == NGTCP2_ERR_DROP_CONN ||
      rv == NGTCP2_ERR_IDLE_CLOSE) {
    ended_ = true;
    return;
  }
  if (!close_packet_.empty()) return;
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &last_error_, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&last_error_, rv, nullptr, 0);
  }
  WriteClosePacket();
}

void QuicEndpoint::CloseWithApplicationError(uint64_t code) {
  if (!Open()) return;
  ngtcp2_connection_close_error_set_application_error(&last_error_, code, nullptr, 0);
  WriteClosePacket();
}

void QuicEndpoint::WriteClosePacket() {
  uint8_t buf[kMaxQuicPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf,
                                                    &last_error_, QuicNow());
  if (n <= 0) {
    ended_ = true;
    return;
  }
  close_packet_.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

void QuicEndpoint::Read(std::span<const uint8_t> packet, const Out& out) {
  if (ended_) return;
  if (!close_packet_.empty()) {
    out(std::span(reinterpret_cast<const uint8_t*>(close_packet_.data()), close_packet_.size()));
    return;
  }
  const ngtcp2_path p = path_.View();
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, packet.data(), packet.size(), QuicNow());
  if (rv != 0) {
    FailWith(rv);
    return;
  }
  ApplyAborts();
}

ngtcp2_tstamp QuicEndpoint::Expiry() const {
  if (!Open()) return UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn_);
}

void QuicEndpoint::HandleExpiry() {
  if (!Open()) return;
  const auto now = QuicNow();
  if (ngtcp2_conn_get_expiry(conn_) > now) return;
  if (const int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) FailWith(rv);
}

void QuicEndpoint::Write(const Out& out) {
  if (ended_) return;
  if (!close_packet_.empty()) {
    if (!close_sent_) {
      close_sent_ = true;
      out(std::span(reinterpret_cast<const uint8_t*>(close_packet_.data()), close_packet_.size()));
    }
    return;
  }
  ApplyAborts();
  uint8_t buf[kMaxQuicPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = QuicNow();

  // Datagrams first: they are small and must not wait behind bulk stream data. One that the
  // packet cannot take twice in a row is dropped, as a lossy path would.
  int misses = 0;
  while (!datagrams_.empty()) {
    auto& d = datagrams_.front();
    ngtcp2_vec v{reinterpret_cast<uint8_t*>(d.data()), d.size()};
    int accepted = 0;
    const auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, sizeof buf, &accepted,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        datagrams_.pop_front();  // too large for the peer, or the peer takes no datagrams
        continue;
      }
      FailWith(static_cast<int>(n));
      return Write(out);
    }
    if (n == 0) break;  // congestion: the rest waits
    if (accepted || ++misses == 2) {
      datagrams_.pop_front();
      misses = 0;
    }
    out(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  }

  // Streams, in turns, starting after the stream served first last time.
  std::set<int64_t> blocked;
  for (;;) {
    SendBuffer* b = nullptr;
    int64_t sid = -1;
    auto pick = [&](auto from, auto to) {
      for (auto it = from; it != to; ++it) {
        auto& s = it->second;
        if (blocked.count(it->first)) continue;
        if (s.sent < s.end || (s.fin && !s.fin_sent)) {
          b = &s;
          sid = it->first;
          return;
        }
      }
    };
    pick(send_.lower_bound(next_stream_), send_.end());
    if (!b) pick(send_.begin(), send_.lower_bound(next_stream_));
    ngtcp2_vec vec[16];
    size_t vcnt = 0;
    uint64_t datalen = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (b) {
      uint64_t off = b->base;
      for (auto& c : b->chunks) {
        const uint64_t cend = off + c.size();
        if (cend > b->sent && vcnt < 16) {
          const size_t skip = static_cast<size_t>(b->sent > off ? b->sent - off : 0);
          vec[vcnt].base = reinterpret_cast<uint8_t*>(c.data()) + skip;
          vec[vcnt].len = c.size() - skip;
          datalen += vec[vcnt].len;
          ++vcnt;
        }
        off = cend;
      }
      if (b->fin && b->sent + datalen == b->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &ndatalen,
                                             flags, sid, vcnt ? vec : nullptr, vcnt, ts);
    if (b) {  // looked up again: the call may have closed the stream and dropped its buffer
      auto it = send_.find(sid);
      b = it == send_.end() ? nullptr : &it->second;
    }
    auto account = [&] {
      if (!b || ndatalen < 0) return;
      b->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == datalen) {
        b->fin_sent = true;
      }
      next_stream_ = sid + 1;
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (sid < 0) break;
        blocked.insert(sid);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      FailWith(static_cast<int>(n));
      return Write(out);
    }
    account();
    if (n == 0) break;
    out(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

bool QuicEndpoint::PeerApplicationClose(uint64_t& code) const {
  ngtcp2_connection_close_error e{};
  ngtcp2_conn_get_connection_close_error(conn_, &e);
  if (e.type != NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) return false;
  code = e.error_code;
  return true;
}

std::string QuicEndpoint::Alpn() const {
  gnutls_datum_t d{};
  if (!tls_ || gnutls_alpn_get_selected_protocol(tls_, &d) != 0) return "";
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace qv::qrvnserver
