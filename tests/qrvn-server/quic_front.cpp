#include "tests/qrvn-server/quic_front.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::qrvnserver {

using kit::Fail;
using kit::Result;
using kit::Status;

namespace {

// The RakNet offline-message magic, in the discovery ping and its pong.
constexpr uint8_t kRaknetMagic[16] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                      0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
constexpr size_t kFrameHeader = 8;
constexpr size_t kFragmentHeader = 16;
constexpr size_t kFragmentPayload = 1000;
constexpr size_t kMaxRecord = 8192;
// Bounds of the server's own state, each with its reason:
constexpr size_t kMaxPartialRecords = 128;  // as the client's reassembly: loss must not pile up
constexpr ngtcp2_duration kPartialLifetime = 1 * NGTCP2_SECONDS;  // a lost fragment's record
constexpr size_t kMaxUpstream = 1 << 20;  // UDP records waiting for a slow backend
constexpr size_t kMaxUnacked = 1 << 20;   // backend bytes read ahead of the client's acks
constexpr ngtcp2_duration kClosingPeriod = 2 * NGTCP2_SECONDS;  // answer late packets a while
// Messages taken per receive call; the kernel may hand over datagrams that arrived together
// (UDP GRO) as one message, so each has room for the largest UDP payload.
constexpr size_t kReceiveMessages = 16;
constexpr size_t kReceiveMessageSize = 65536;
// Datagrams handled before the rest of the loop gets a turn.
constexpr size_t kDatagramsPerTurn = 256;
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t Get64(const uint8_t* p) { return static_cast<uint64_t>(Get32(p)) << 32 | Get32(p + 4); }

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A socket address for a TCP connection to `a`; false when `a` is not an IP address.
bool ToSockaddr(const kit::net::Socksaddr& a, sockaddr_storage& ss, socklen_t& len) {
  const std::string ip = a.Addr().ToString();
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(a.Port());
    len = sizeof(sockaddr_in);
    return true;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(a.Port());
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

int ConnectBackend(const kit::net::Socksaddr& backend) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!ToSockaddr(backend, ss, len)) return -1;
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The certificate credentials of one server, with the Ed25519 key made at start.
struct QuicCredentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~QuicCredentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

namespace {

struct X509Key {
  gnutls_x509_privkey_t k = nullptr;
  ~X509Key() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};
struct X509Cert {
  gnutls_x509_crt_t c = nullptr;
  ~X509Cert() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

Status NewEd25519(X509Key& key) {
  if (gnutls_x509_privkey_init(&key.k) < 0 ||
      gnutls_x509_privkey_generate(key.k, GNUTLS_PK_EDDSA_ED25519, 256, 0) < 0) {
    return Fail("ed25519 key generation failed");
  }
  return kit::Ok();
}

// A certificate for `key`, signed by `issuer` (itself when null) with `issuer_key`.
Status NewCert(X509Cert& cert, const X509Key& key, const char* dn, const X509Cert* issuer,
               const X509Key& issuer_key, const QuicOptions& o, unsigned serial, bool ca) {
  const time_t now = ::time(nullptr);
  const unsigned char sn[1] = {static_cast<unsigned char>(serial)};
  if (gnutls_x509_crt_init(&cert.c) < 0 || gnutls_x509_crt_set_version(cert.c, 3) < 0 ||
      gnutls_x509_crt_set_serial(cert.c, sn, 1) < 0 ||
      gnutls_x509_crt_set_activation_time(cert.c, now + o.not_before.count()) < 0 ||
      gnutls_x509_crt_set_expiration_time(cert.c, now + o.not_after.count()) < 0 ||
      gnutls_x509_crt_set_dn(cert.c, dn, nullptr) < 0 ||
      gnutls_x509_crt_set_key(cert.c, key.k) < 0) {
    return Fail("certificate fields not accepted");
  }
  if (ca && (gnutls_x509_crt_set_basic_constraints(cert.c, 1, -1) < 0 ||
             gnutls_x509_crt_set_key_usage(cert.c, GNUTLS_KEY_KEY_CERT_SIGN) < 0)) {
    return Fail("certificate constraints not accepted");
  }
  // Key identifiers link the chain: without them GnuTLS does not send the issuer along.
  unsigned char id[64];
  size_t id_len = sizeof id;
  if (gnutls_x509_crt_get_key_id(cert.c, 0, id, &id_len) < 0 ||
      gnutls_x509_crt_set_subject_key_id(cert.c, id, id_len) < 0) {
    return Fail("certificate key identifier not accepted");
  }
  if (issuer) {
    unsigned char aid[64];
    size_t aid_len = sizeof aid;
    unsigned critical = 0;
    if (gnutls_x509_crt_get_subject_key_id(issuer->c, aid, &aid_len, &critical) < 0 ||
        gnutls_x509_crt_set_authority_key_id(cert.c, aid, aid_len) < 0) {
      return Fail("certificate authority identifier not accepted");
    }
  }
  gnutls_x509_crt_t signer = issuer ? issuer->c : cert.c;
  if (gnutls_x509_crt_sign2(cert.c, signer, issuer_key.k, GNUTLS_DIG_SHA512, 0) < 0) {
    return Fail("certificate signing failed");
  }
  return kit::Ok();
}

Result<std::shared_ptr<QuicCredentials>> NewCredentials(const QuicOptions& o,
                                                        std::array<uint8_t, 32>& public_key) {
  X509Key key;
  KIT_TRY(NewEd25519(key));
  gnutls_datum_t x{}, y{}, k{};
  gnutls_ecc_curve_t curve{};
  if (gnutls_x509_privkey_export_ecc_raw(key.k, &curve, &x, &y, &k) < 0 || x.size != 32) {
    gnutls_free(x.data);
    gnutls_free(y.data);
    gnutls_free(k.data);
    return Fail("ed25519 public key not readable");
  }
  std::memcpy(public_key.data(), x.data, 32);
  gnutls_free(x.data);
  gnutls_free(y.data);
  gnutls_free(k.data);

  auto creds = std::make_shared<QuicCredentials>();
  if (gnutls_certificate_allocate_credentials(&creds->cred) < 0) {
    return Fail("credentials not allocated");
  }
  X509Cert leaf;
  if (!o.two_certificates) {
    KIT_TRY(NewCert(leaf, key, "CN=qrvn-test", nullptr, key, o, 1, false));
    if (gnutls_certificate_set_x509_key(creds->cred, &leaf.c, 1, key.k) < 0) {
      return Fail("certificate not accepted");
    }
    return creds;
  }
  // A chain: the leaf holds the pinned key, signed by an intermediate certificate that a root
  // (not sent) signed; GnuTLS leaves a self-signed certificate out of what it sends.
  X509Key root_key, ca_key;
  KIT_TRY(NewEd25519(root_key));
  KIT_TRY(NewEd25519(ca_key));
  X509Cert root, ca;
  KIT_TRY(NewCert(root, root_key, "CN=qrvn-test-root", nullptr, root_key, o, 2, true));
  KIT_TRY(NewCert(ca, ca_key, "CN=qrvn-test-ca", &root, root_key, o, 3, true));
  KIT_TRY(NewCert(leaf, key, "CN=qrvn-test", &ca, ca_key, o, 4, false));
  gnutls_x509_crt_t chain[2] = {leaf.c, ca.c};
  if (gnutls_certificate_set_x509_key(creds->cred, chain, 2, key.k) < 0) {
    return Fail("certificate chain not accepted");
  }
  return creds;
}

}  // namespace

// One client's QUIC connection and its streams.
class ServerConn : public QuicEndpoint {
 public:
  ServerConn(QuicCore& core, const QuicPath& path) : core_(core) { path_ = path; }
  ~ServerConn() override {
    for (auto& [sid, s] : streams_) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }

  Status Init(const ngtcp2_pkt_hd& hd) {
    const auto& o = *core_.options_;
    ngtcp2_cid scid{};
    scid.datalen = 18;
    QuicRandom(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = QuicNow();
    settings.max_tx_udp_payload_size = kMaxQuicPacket;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
    settings.handshake_timeout = 10 * NGTCP2_SECONDS;
    settings.max_stream_window = 8 << 20;
    settings.max_window = 32 << 20;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_remote = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_data = 4 << 20;
    params.initial_max_streams_bidi = 256;  // topped up as streams end
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(o.idle_timeout.count()) * NGTCP2_SECONDS;
    params.max_datagram_frame_size = o.datagrams ? 65535 : 0;
    params.active_connection_id_limit = 7;
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    QuicRandom(params.stateless_reset_token, sizeof params.stateless_reset_token);
    ngtcp2_callbacks cb = BaseCallbacks();
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    const ngtcp2_path path = path_.View();
    ngtcp2_conn* conn = nullptr;
    if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                               nullptr, this) != 0) {
      return Fail("ngtcp2_conn_server_new failed");
    }
    gnutls_session_t tls = nullptr;
    if (gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS) < 0) {
      ngtcp2_conn_del(conn);
      return Fail("gnutls_init failed");
    }
    Attach(conn, tls);  // from here on the endpoint frees both
    if (gnutls_priority_set_direct(tls, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3",
                                   nullptr) < 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(tls) != 0 ||
        gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, core_.creds_->cred) < 0) {
      return Fail("TLS session set-up failed");
    }
    std::vector<gnutls_datum_t> alpns;
    for (const auto& a : o.alpns) {
      alpns.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                       static_cast<unsigned>(a.size())});
    }
    if (gnutls_alpn_set_protocols(tls, alpns.data(), static_cast<unsigned>(alpns.size()),
                                  GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) < 0) {
      return Fail("ALPN set-up failed");
    }
    return kit::Ok();
  }

  // Puts one QUIC packet into a RakNet frame and sends it.
  void SendPacket(std::span<const uint8_t> p) {
    uint8_t buf[kFrameHeader + kMaxQuicPacket];
    if (p.empty() || p.size() > kMaxQuicPacket) return;
    const uint32_t seq = ++frame_seq_;
    const size_t bits = (p.size() + 1) * 8;
    buf[0] = 0x84;
    buf[1] = static_cast<uint8_t>(seq);
    buf[2] = static_cast<uint8_t>(seq >> 8);
    buf[3] = static_cast<uint8_t>(seq >> 16);
    buf[4] = 0x00;
    buf[5] = static_cast<uint8_t>(bits >> 8);
    buf[6] = static_cast<uint8_t>(bits);
    buf[7] = 0xFE;
    std::memcpy(buf + kFrameHeader, p.data(), p.size());
    core_.send_(path_, std::span<const uint8_t>(buf, kFrameHeader + p.size()));
  }
  const Out& Sender() const { return out_; }

  bool reject_pending = false;  // a CONNECTION_CLOSE with 257 is due (not from a callback)
  ngtcp2_tstamp closing_since = 0;

  void AddPollFds(std::vector<pollfd>& fds, std::vector<std::pair<ServerConn*, int64_t>>& who) {
    for (auto& [sid, s] : streams_) {
      if (s.fd < 0) continue;
      short ev = 0;
      if (s.connecting || !s.up.empty()) ev |= POLLOUT;
      if (!s.connecting && !s.down_eof && StreamUnacked(sid) < kMaxUnacked) ev |= POLLIN;
      fds.push_back({s.fd, ev, 0});
      who.emplace_back(this, sid);
    }
  }

  void OnPoll(int64_t sid, short revents) {
    auto it = streams_.find(sid);
    if (it == streams_.end() || it->second.fd < 0) return;
    Stream& s = it->second;
    if (s.connecting) {
      if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return BackendFailed(sid, s);
      s.connecting = false;
      if (s.kind == Kind::kControl) {
        const uint8_t ok = 0x01;
        StreamWrite(sid, std::span(&ok, 1), false);
      }
    }
    if ((revents & (POLLOUT | POLLERR)) && !s.up.empty()) {
      const ssize_t n = ::send(s.fd, s.up.data(), s.up.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return BackendFailed(sid, s);
      if (n > 0) {
        s.up.erase(0, static_cast<size_t>(n));
        if (s.kind == Kind::kData) Consume(sid, static_cast<size_t>(n));
      }
    }
    if (s.kind == Kind::kData && s.in_fin && s.up.empty() && !s.up_shut) {
      s.up_shut = true;
      ::shutdown(s.fd, SHUT_WR);
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && !s.down_eof) {
      uint8_t buf[65536];
      const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return BackendFailed(sid, s);
      if (n == 0) {
        s.down_eof = true;
        if (s.kind == Kind::kData) {
          StreamWrite(sid, {}, true);
        } else {
          EndFlow(sid, s);
        }
      } else if (n > 0) {
        if (s.kind == Kind::kData) {
          StreamWrite(sid, std::span<const uint8_t>(buf, static_cast<size_t>(n)), false);
        } else {
          Relay(sid, s, std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        }
      }
    }
    // A backend that has closed both ways keeps reporting POLLHUP: let it go.
    if (s.fd >= 0 && s.down_eof && (revents & POLLHUP)) {
      ::close(s.fd);
      s.fd = -1;
      s.up.clear();
    }
  }

 protected:
  void OnStreamData(int64_t sid, std::span<const uint8_t> data, bool fin) override {
    auto it = streams_.find(sid);
    if (it == streams_.end()) it = streams_.emplace(sid, Stream{}).first;
    Stream& s = it->second;
    if (s.kind == Kind::kDone) {
      Consume(sid, data.size());
      return;
    }
    s.in.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (fin) s.in_fin = true;
    Advance(sid, s);
  }

  void OnStreamClose(int64_t sid, uint64_t) override {
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    if (it->second.fd >= 0) ::close(it->second.fd);
    streams_.erase(it);
    for (auto p = partial_.begin(); p != partial_.end();) {
      p = p->first.first == static_cast<uint64_t>(sid) ? partial_.erase(p) : std::next(p);
    }
  }

  void OnHandshakeCompleted() override { datagram_mode_ = Alpn() != kAlpnV2QuicLegacy; }

  // One datagram fragment of a UDP flow's record.
  void OnDatagram(std::span<const uint8_t> d) override {
    if (d.size() <= kFragmentHeader) return;
    const uint64_t flow = Get64(d.data());
    const uint32_t packet = Get32(d.data() + 8);
    const size_t total = Get16(d.data() + 12);
    const size_t index = d[14], count = d[15];
    if (total == 0 || total > kMaxRecord ||
        count != (total + kFragmentPayload - 1) / kFragmentPayload || index >= count) {
      return;
    }
    const size_t want = index + 1 == count ? total - index * kFragmentPayload + kFragmentHeader
                                           : kFragmentPayload + kFragmentHeader;
    if (d.size() != want) return;
    auto it = streams_.find(static_cast<int64_t>(flow));
    if (it == streams_.end() || it->second.kind != Kind::kControl || !it->second.opened ||
        it->second.fd < 0) {
      return;
    }
    Stream& s = it->second;
    const auto now = QuicNow();
    for (auto p = partial_.begin(); p != partial_.end();) {
      p = now - p->second.at > kPartialLifetime ? partial_.erase(p) : std::next(p);
    }
    const auto payload = d.subspan(kFragmentHeader);
    std::string record;
    if (count == 1) {
      record.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
    } else {
      const auto key = std::make_pair(flow, packet);
      auto p = partial_.find(key);
      if (p == partial_.end()) {
        if (partial_.size() >= kMaxPartialRecords) return;
        p = partial_.emplace(key, Partial{now, total, count, 0, std::string(total, '\0')}).first;
      }
      Partial& part = p->second;
      if (part.total != total || part.count != count || (part.mask >> index) & 1) return;
      std::memcpy(part.data.data() + index * kFragmentPayload, payload.data(), payload.size());
      part.mask |= 1u << index;
      if (part.mask != (1u << count) - 1) return;
      record = std::move(part.data);
      partial_.erase(p);
    }
    core_.stats_->records_in.fetch_add(1);
    if (s.up.size() + record.size() > kMaxUpstream) return;  // a slow backend loses records
    s.up += record;
  }

 private:
  enum class Kind { kNew, kAuth, kData, kControl, kDone };
  struct Stream {
    Kind kind = Kind::kNew;
    std::string in;  // received and not yet taken
    bool in_fin = false;
    std::string up;  // bytes for the backend
    bool up_shut = false;
    int fd = -1;  // the backend connection
    bool connecting = false;
    bool down_eof = false;
    // UDP flows:
    bool opened = false;
    uint8_t command = 0;
    std::string relay;  // backend bytes not yet cut into records
    bool response_sent = false;
    uint32_t packet = 0;
  };
  struct Partial {
    ngtcp2_tstamp at;
    size_t total, count;
    uint32_t mask;
    std::string data;
  };

  // Takes `n` received bytes off the stream and gives the client the credit back.
  void Take(int64_t sid, Stream& s, size_t n) {
    s.in.erase(0, n);
    Consume(sid, n);
  }

  // Ends a stream this server will not serve (both directions, code 0).
  void Kill(int64_t sid, Stream& s) {
    Consume(sid, s.in.size());
    s.in.clear();
    s.up.clear();
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.kind = Kind::kDone;
    StreamAbort(sid, 0);
  }

  // Ends a UDP flow from this side: the backend goes, the control stream is finished.
  void EndFlow(int64_t sid, Stream& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    Consume(sid, s.in.size());
    s.in.clear();
    s.kind = Kind::kDone;
    StreamWrite(sid, {}, true);
  }

  void BackendFailed(int64_t sid, Stream& s) {
    if (s.kind != Kind::kControl) return Kill(sid, s);
    if (s.connecting) {
      const uint8_t refused = 0x00;
      StreamWrite(sid, std::span(&refused, 1), false);
    }
    EndFlow(sid, s);
  }

  void StartBackend(int64_t sid, Stream& s) {
    s.fd = ConnectBackend(core_.options_->backend);
    s.connecting = true;
    if (s.fd < 0) BackendFailed(sid, s);
  }

  void Advance(int64_t sid, Stream& s) {
    if (s.kind == Kind::kNew) {
      if (s.in.empty()) {
        if (s.in_fin) Kill(sid, s);
        return;
      }
      const uint8_t first = static_cast<uint8_t>(s.in[0]);
      if (!authed_) {
        // The first stream authenticates; nothing else is served before that.
        if (auth_sid_ >= 0 || first != 0x01) return Kill(sid, s);
        auth_sid_ = sid;
        s.kind = Kind::kAuth;
        Take(sid, s, 1);
        QuicRandom(challenge_.data(), challenge_.size());
        StreamWrite(sid, challenge_, false);
      } else if (!datagram_mode_) {
        s.kind = Kind::kData;
      } else if (first == 0x00) {
        s.kind = Kind::kData;
        Take(sid, s, 1);
      } else if (first == 0x01) {
        s.kind = Kind::kControl;
      } else {
        return Kill(sid, s);
      }
      if (s.kind == Kind::kData) {
        core_.stats_->streams.fetch_add(1);
        StartBackend(sid, s);
      }
    }
    switch (s.kind) {
      case Kind::kAuth:
        if (s.in.size() >= 48) return Verify(sid, s);
        if (s.in_fin) Kill(sid, s);
        return;
      case Kind::kData:
        if (s.fd < 0) {  // the backend is gone: what still comes is dropped
          Take(sid, s, s.in.size());
          return;
        }
        s.up += s.in;  // credit goes back as the backend takes the bytes
        s.in.clear();
        return;
      case Kind::kControl:
        if (!s.opened) return OpenFlow(sid, s);
        Take(sid, s, s.in.size());  // nothing more is expected on a control stream
        if (s.in_fin) EndFlow(sid, s);
        return;
      default:
        return;
    }
  }

  void Verify(int64_t sid, Stream& s) {
    const auto& o = *core_.options_;
    if (o.silent_proof) {
      Take(sid, s, s.in.size());
      s.kind = Kind::kDone;
      return;
    }
    const auto* answer = reinterpret_cast<const uint8_t*>(s.in.data());
    const Device* dev = nullptr;
    for (const auto& d : o.devices) {
      if (std::memcmp(d.id.data(), answer, 16) == 0) dev = &d;
    }
    bool ok = false;
    if (dev && !o.reject_all) {
      uint8_t exported[32];
      std::string msg(o.proof_label);
      msg.push_back('\0');
      if (gnutls_prf_rfc5705(Tls(), o.exporter_label.size(), o.exporter_label.data(), 0, nullptr,
                             sizeof exported, reinterpret_cast<char*>(exported)) == 0) {
        msg.append(reinterpret_cast<const char*>(exported), sizeof exported);
        msg.append(reinterpret_cast<const char*>(challenge_.data()), challenge_.size());
        msg.append(reinterpret_cast<const char*>(dev->id.data()), dev->id.size());
        uint8_t want[32];
        if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, dev->secret.data(), dev->secret.size(), msg.data(),
                             msg.size(), want) == 0) {
          ok = gnutls_memcmp(want, answer + 16, 32) == 0;
        }
      }
    }
    Take(sid, s, s.in.size());
    s.kind = Kind::kDone;
    if (ok) {
      authed_ = true;
      core_.stats_->sessions.fetch_add(1);
      const uint8_t accepted = 1;
      StreamWrite(sid, std::span(&accepted, 1), true);
      return;
    }
    core_.stats_->rejected.fetch_add(1);
    switch (o.reject) {
      case QuicReject::kCloseConnection:
        reject_pending = true;
        return;
      case QuicReject::kResetStream:
        StreamAbort(sid, kRejectCode);
        return;
      case QuicReject::kAnswerZero: {
        const uint8_t refused = 0;
        StreamWrite(sid, std::span(&refused, 1), true);
        return;
      }
    }
  }

  void OpenFlow(int64_t sid, Stream& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.in.data());
    if (s.in.size() < 6) {
      if (s.in_fin) Kill(sid, s);
      return;
    }
    const uint8_t command = p[1];
    const size_t h = Get16(p + 2), r = Get16(p + 4);
    if ((command != 2 && command != 3) || h == 0) return Kill(sid, s);
    if (s.in.size() < 6 + h + r) {
      if (s.in_fin) Kill(sid, s);
      return;
    }
    s.up.assign(s.in, 6, h + r);
    s.command = command;
    s.opened = true;
    Take(sid, s, 6 + h + r);
    core_.stats_->flows.fetch_add(1);
    StartBackend(sid, s);
    if (s.kind == Kind::kControl) Advance(sid, s);
  }

  // Backend bytes of a UDP flow: the VLESS response header goes on the control stream, every
  // record after it as datagram fragments.
  void Relay(int64_t sid, Stream& s, std::span<const uint8_t> bytes) {
    s.relay.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.relay.data());
    if (!s.response_sent) {
      if (s.relay.size() < 2 || s.relay.size() < 2u + p[1]) return;
      const size_t n = 2u + p[1];
      StreamWrite(sid, std::span<const uint8_t>(p, n), false);
      s.relay.erase(0, n);
      s.response_sent = true;
    }
    size_t at = 0;
    for (;;) {
      p = reinterpret_cast<const uint8_t*>(s.relay.data()) + at;
      const size_t left = s.relay.size() - at;
      if (left < 2) break;
      const size_t l = Get16(p);
      size_t need = 2 + l;
      if (s.command == 3) {
        if (l < 4) return EndFlow(sid, s);
        if (left < need) break;
        if (p[2 + 3] & 1) {  // the option's data bit: a data length and the data follow
          if (left < need + 2) break;
          need += 2 + Get16(p + need);
        }
      } else if (l == 0) {
        return EndFlow(sid, s);
      }
      if (need > kMaxRecord) return EndFlow(sid, s);
      if (left < need) break;
      SendRecord(sid, s, std::span<const uint8_t>(p, need));
      at += need;
    }
    s.relay.erase(0, at);
  }

  void SendRecord(int64_t sid, Stream& s, std::span<const uint8_t> record) {
    const uint32_t packet = ++s.packet;
    const size_t count = (record.size() + kFragmentPayload - 1) / kFragmentPayload;
    for (size_t i = 0; i < count; ++i) {
      const auto part = record.subspan(
          i * kFragmentPayload, std::min(kFragmentPayload, record.size() - i * kFragmentPayload));
      std::string d(kFragmentHeader, '\0');
      const uint64_t flow = static_cast<uint64_t>(sid);
      for (int b = 0; b < 8; ++b) d[b] = static_cast<char>(flow >> (56 - 8 * b));
      for (int b = 0; b < 4; ++b) d[8 + b] = static_cast<char>(packet >> (24 - 8 * b));
      d[12] = static_cast<char>(record.size() >> 8);
      d[13] = static_cast<char>(record.size());
      d[14] = static_cast<char>(i);
      d[15] = static_cast<char>(count);
      d.append(reinterpret_cast<const char*>(part.data()), part.size());
      QueueDatagram(std::move(d));
    }
    core_.stats_->records_out.fetch_add(1);
  }

  QuicCore& core_;
  Out out_ = [this](std::span<const uint8_t> p) { SendPacket(p); };
  uint32_t frame_seq_ = 0;
  bool authed_ = false;
  bool datagram_mode_ = true;
  int64_t auth_sid_ = -1;
  std::array<uint8_t, 32> challenge_{};
  std::map<int64_t, Stream> streams_;
  std::map<std::pair<uint64_t, uint32_t>, Partial> partial_;
};

Result<std::unique_ptr<QuicCore>> QuicCore::Make(std::shared_ptr<const QuicOptions> options,
                                                 std::shared_ptr<QuicStats> stats, Send send) {
  std::unique_ptr<QuicCore> c(new QuicCore);
  c->options_ = std::move(options);
  c->stats_ = std::move(stats);
  c->send_ = std::move(send);
  KIT_ASSIGN_OR_RETURN(c->creds_, NewCredentials(*c->options_, c->public_key_));
  QuicRandom(c->guid_.data(), c->guid_.size());
  return c;
}

QuicCore::~QuicCore() = default;

void QuicCore::OnDatagram(std::span<const uint8_t> d, const QuicPath& path) {
  const size_t n = d.size();
  // The RakNet unconnected ping: 0x01, time, magic, client identifier.
  if (n == 33 && d[0] == 0x01 && std::memcmp(d.data() + 9, kRaknetMagic, 16) == 0) {
    if (!options_->answer_ping) return;
    std::string pong;
    pong.push_back(0x1C);
    pong.append(reinterpret_cast<const char*>(d.data() + 1), 8);
    pong.append(reinterpret_cast<const char*>(guid_.data()), guid_.size());
    pong.append(reinterpret_cast<const char*>(kRaknetMagic), 16);
    const size_t tl = std::min<size_t>(options_->pong_text.size(), 1400);
    pong.push_back(static_cast<char>(tl >> 8));
    pong.push_back(static_cast<char>(tl));
    pong.append(options_->pong_text, 0, tl);
    stats_->pings.fetch_add(1);
    send_(path, AsBytes(pong));
    return;
  }
  if (n < 9 || n > kFrameHeader + kMaxQuicPacket || d[0] != 0x84 || d[4] != 0x00 || d[7] != 0xFE ||
      Get16(d.data() + 5) != (n - 7) * 8) {
    stats_->dropped.fetch_add(1);
    return;
  }
  const auto packet = d.subspan(kFrameHeader);
  const std::string key(reinterpret_cast<const char*>(&path.remote), path.remote_len);
  auto it = conns_.find(key);
  if (it != conns_.end() && it->second->Ended()) {
    conns_.erase(it);
    it = conns_.end();
  }
  if (it == conns_.end()) {
    if (paused_.load()) return;
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return;
    auto conn = std::make_unique<ServerConn>(*this, path);
    if (!conn->Init(hd)) return;
    stats_->connections.fetch_add(1);
    it = conns_.emplace(key, std::move(conn)).first;
  }
  ServerConn& c = *it->second;
  c.Read(packet, c.Sender());
}

int QuicCore::Tick() {
  const auto now = QuicNow();
  ngtcp2_tstamp next = UINT64_MAX;
  const bool paused = paused_.load();
  for (auto it = conns_.begin(); it != conns_.end();) {
    ServerConn& c = *it->second;
    if (paused) c.CloseWithApplicationError(0);
    c.HandleExpiry();
    if (c.reject_pending) {
      c.reject_pending = false;
      c.CloseWithApplicationError(kRejectCode);
    }
    c.Write(c.Sender());
    if (c.Closing() && c.closing_since == 0) c.closing_since = now;
    if (c.Ended() || (c.Closing() && now - c.closing_since > kClosingPeriod)) {
      it = conns_.erase(it);
      continue;
    }
    next = std::min(next, c.Closing() ? c.closing_since + kClosingPeriod : c.Expiry());
    ++it;
  }
  if (next == UINT64_MAX) return 1000;
  if (next <= now) return 0;
  return static_cast<int>(
      std::min<uint64_t>((next - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS, 1000));
}

void QuicCore::AddPollFds(std::vector<pollfd>& fds) {
  polled_.clear();
  for (auto& [key, c] : conns_) c->AddPollFds(fds, polled_);
}

void QuicCore::OnPollFds(std::span<const pollfd> fds) {
  const auto polled = std::move(polled_);
  polled_.clear();
  for (size_t i = 0; i < fds.size() && i < polled.size(); ++i) {
    if (fds[i].revents == 0) continue;
    // The connection may have ended meanwhile; only live ones are served.
    bool live = false;
    for (auto& [key, c] : conns_) live = live || c.get() == polled[i].first;
    if (live) polled[i].first->OnPoll(polled[i].second, fds[i].revents);
  }
}

Status FrontLoop::Start(int sock, QuicCore* core, std::function<void()> readable,
                        std::function<int()> turn) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return Fail("eventfd failed");
  thread_ = std::thread([this, sock, core, readable = std::move(readable), turn = std::move(turn)] {
    std::vector<pollfd> fds;
    for (;;) {
      int timeout = core->Tick();
      timeout = std::min(timeout, turn());
      fds.assign({{wake_, POLLIN, 0}, {sock, POLLIN, 0}});
      core->AddPollFds(fds);
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents) {
        uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
        if (stop_.load()) break;
      }
      if (fds[1].revents & POLLIN) readable();
      core->OnPollFds(std::span<const pollfd>(fds).subspan(2));
    }
  });
  return kit::Ok();
}

void FrontLoop::Wake() {
  const uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void FrontLoop::Stop() {
  if (thread_.joinable()) {
    stop_.store(true);
    Wake();
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
}

Result<std::unique_ptr<V2QuicServer>> V2QuicServer::Start(QuicOptions options) {
  std::unique_ptr<V2QuicServer> s(new V2QuicServer);
  if (options.alpns.empty()) {
    options.alpns = {std::string(kAlpnV2Quic), std::string(kAlpnV2QuicLegacy)};
  }
  s->stats_ = std::make_shared<QuicStats>();
  s->sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->sock_ < 0)
    return Fail(kit::Error("udp socket", std::error_code(errno, std::system_category())));
  const int buf = 4 << 20;
  ::setsockopt(s->sock_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(s->sock_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  QuicPath local;
  auto* sin = reinterpret_cast<sockaddr_in*>(&local.local);
  sin->sin_family = AF_INET;
  if (::inet_pton(AF_INET, options.address.c_str(), &sin->sin_addr) != 1) {
    return Fail(kit::Error("udp bind: not an IPv4 address: " + options.address));
  }
  sin->sin_port = htons(options.port);
  local.local_len = sizeof(sockaddr_in);
  if (::bind(s->sock_, reinterpret_cast<sockaddr*>(&local.local), local.local_len) != 0) {
    return Fail(kit::Error("udp bind", std::error_code(errno, std::system_category())));
  }
  ::getsockname(s->sock_, reinterpret_cast<sockaddr*>(&local.local), &local.local_len);
  s->port_ = ntohs(sin->sin_port);
  const int sock = s->sock_;
  KIT_ASSIGN_OR_RETURN(
      s->core_, QuicCore::Make(std::make_shared<const QuicOptions>(std::move(options)), s->stats_,
                               [sock](const QuicPath& path, std::span<const uint8_t> d) {
                                 (void)::sendto(sock, d.data(), d.size(), 0,
                                                reinterpret_cast<const sockaddr*>(&path.remote),
                                                path.remote_len);
                               }));
  QuicCore* core = s->core_.get();
  // Datagrams are taken several per call, and those the kernel kept together are cut here.
  const int one = 1;
  const bool gro = ::setsockopt(sock, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  auto bufs = std::make_shared<std::vector<uint8_t>>(kReceiveMessages * kReceiveMessageSize);
  KIT_TRY(s->loop_.Start(
      sock, core,
      [sock, core, local, gro, bufs] {
        mmsghdr msgs[kReceiveMessages];
        iovec iovs[kReceiveMessages];
        sockaddr_storage names[kReceiveMessages];
        alignas(cmsghdr) char control[kReceiveMessages][CMSG_SPACE(sizeof(int))];
        for (size_t handled = 0; handled < kDatagramsPerTurn;) {
          for (size_t i = 0; i < kReceiveMessages; ++i) {
            iovs[i] = {bufs->data() + i * kReceiveMessageSize,
                       gro ? kReceiveMessageSize : size_t{2048}};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &names[i];
            msgs[i].msg_hdr.msg_namelen = sizeof names[i];
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = sizeof control[i];
          }
          const int n = ::recvmmsg(sock, msgs, kReceiveMessages, MSG_DONTWAIT, nullptr);
          if (n <= 0) break;
          for (int i = 0; i < n; ++i) {
            const size_t len = msgs[i].msg_len;
            size_t segment = len;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c;
                 c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
              if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                if (size > 0) segment = static_cast<size_t>(size);
              }
            }
            QuicPath path = local;
            path.remote_len = std::min<socklen_t>(msgs[i].msg_hdr.msg_namelen, sizeof path.remote);
            std::memcpy(&path.remote, &names[i], path.remote_len);
            const uint8_t* base = bufs->data() + i * kReceiveMessageSize;
            for (size_t off = 0; off < len; off += segment, ++handled) {
              core->OnDatagram(std::span<const uint8_t>(base + off, std::min(segment, len - off)),
                               path);
            }
            if (len == 0) {
              core->OnDatagram({}, path);
              ++handled;
            }
          }
        }
      },
      [] { return 1000; }));
  return s;
}

void V2QuicServer::Pause() {
  if (!core_) return;
  core_->SetPaused(true);
  loop_.Wake();
}

void V2QuicServer::Resume() {
  if (core_) core_->SetPaused(false);
}

void V2QuicServer::Stop() {
  loop_.Stop();
  core_.reset();
  if (sock_ >= 0) ::close(sock_);
  sock_ = -1;
}

V2QuicServer::~V2QuicServer() { Stop(); }

}  // namespace qv::qrvnserver
