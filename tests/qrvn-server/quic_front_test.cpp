// The V2-QUIC and V3 fronts of the test server against a small client written here on
// ngtcp2's client API: the discovery ping, the pinned Ed25519 certificate, device
// authentication and its three kinds of rejection, data streams in both modes, UDP flows over
// QUIC datagrams, and the same protocol carried in ICMP echo messages inside a namespace.
#include "tests/qrvn-server/quic_front.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "tests/qrvn-server/icmp_front.h"
#include "tests/support/netns.h"
#include "tests/support/wire.h"

namespace qv::qrvnserver {
namespace {

using namespace std::chrono_literals;

std::string Str(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// High byte first: 2498 is 0x09C2 and gives 09 C2. The casts keep 16 bits, so a length above 65535
// would wrap.
std::string Be16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// The same length and seed give the same bytes on each run, so a failure can be repeated. The text
// may hold zero bytes, so it must be handled by length, not as a C string.
std::string RandomText(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A backend in the manner of a VLESS server: a connection that starts with 0 is a VLESS
// request, answered with the response header 00 00 and then echoed; any other connection is
// echoed whole.
class Backend {
 public:
  bool Ok() const { return server_.Ok(); }
  kit::net::Socksaddr Addr() const {
    return kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), server_.Port());
  }
  // Raised once a request header has been read whole and before the response goes out, so a client
  // that has seen 00 00 also finds its request counted. It is atomic because the server's handler
  // raises it while the test thread reads it.
  std::atomic<int> vless{0};

 private:
  void Serve(int fd) {
    using qv::testing::ReadFull;
    using qv::testing::WriteAll;
    // This one byte chooses between the two behaviours, so a payload meant to be echoed whole must
    // not begin with 0.
    uint8_t first = 0;
    if (!ReadFull(fd, &first, 1)) return;
    if (first == 0) {
      uint8_t head[17];
      // The 16 bytes of the user id and then the length of the addons, which is head[16].
      if (!ReadFull(fd, head, 17)) return;
      // With no addons head[16] is 0 and one byte is read, the command; with 5 bytes of addons 6
      // are read and the command is the last of them.
      std::string addons(head[16] + 1u, '\0');  // the addons and the command
      if (!ReadFull(fd, addons.data(), addons.size())) return;
      const uint8_t command = static_cast<uint8_t>(addons.back());
      // These two commands are followed by a port, an address type and an address; command 3 has
      // none, so whatever follows it already belongs to the echoed part.
      if (command == 1 || command == 2) {
        uint8_t pt[3];
        if (!ReadFull(fd, pt, 3)) return;
        // Type 1 is an IPv4 address of 4 bytes and type 3 an IPv6 address of 16; type 2 is a name
        // whose length comes in a byte of its own. The address is read only to get past it, as
        // nothing is dialled.
        size_t alen = pt[2] == 1 ? 4 : pt[2] == 3 ? 16 : 0;
        if (pt[2] == 2) {
          uint8_t l = 0;
          if (!ReadFull(fd, &l, 1)) return;
          alen = l;
        }
        std::string addr(alen, '\0');
        if (!ReadFull(fd, addr.data(), alen)) return;
      }
      vless.fetch_add(1);
      const uint8_t response[2] = {0, 0};
      if (!WriteAll(fd, response, 2)) return;
    } else if (!WriteAll(fd, &first, 1)) {
      return;
    }
    // From here the bytes go back unchanged, with no regard to record borders; cutting the stream
    // into records again is left to the server under test.
    qv::testing::EchoUntilEnd(fd);
  }

  // Last, so that it ends first.
  qv::testing::ThreadedTcpServer server_{[this](int fd) { Serve(fd); }};
};

// How the test client's datagrams reach the server.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Send(std::span<const uint8_t> datagram) = 0;
  // One datagram within `timeout_ms`, or false.
  virtual bool Recv(std::string& datagram, int timeout_ms) = 0;
};

// The socket is connected, so the kernel passes up only datagrams that come from the server's
// address and port. Frames travel as they are, with nothing added.
class UdpTransport : public Transport {
 public:
  explicit UdpTransport(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpTransport() override { ::close(fd_); }
  // A failed send looks like a lost packet, which QUIC repairs by itself.
  void Send(std::span<const uint8_t> d) override { (void)::send(fd_, d.data(), d.size(), 0); }
  bool Recv(std::string& d, int timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both end as "no datagram"; callers that wait for longer ask
    // again.
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[2048];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    d.assign(buf, static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
};

// The client side of the ICMP tunnel: every datagram is the data of one echo request, and
// the client keeps a few empty requests outstanding so the server has replies to fill.
class IcmpTransport : public Transport {
 public:
  // Takes ownership of `fd`, a raw ICMP socket, and closes it at the end. The random session and
  // identifier set this tunnel's replies apart from other ICMP traffic that the raw socket also
  // sees.
  IcmpTransport(int fd, uint16_t channel, IcmpOptions magics = {})
      : fd_(fd), channel_(channel), o_(std::move(magics)) {
    QuicRandom(session_.data(), session_.size());
    QuicRandom(reinterpret_cast<uint8_t*>(&id_), sizeof id_);
  }
  ~IcmpTransport() override { ::close(fd_); }

  // One echo request to 127.0.0.1, with `payload` as its data (the tunnel's layout unless
  // the test builds another).
  void Echo(std::span<const uint8_t> payload) {
    // The 8 byte ICMP header: type 8 (echo request), code 0, checksum, identifier, sequence
    // number. The kernel puts the IP header in front by itself.
    std::string pkt(8, '\0');
    pkt[0] = 8;
    const uint16_t seq = ++seq_;
    pkt[4] = static_cast<char>(id_ >> 8);
    pkt[5] = static_cast<char>(id_);
    pkt[6] = static_cast<char>(seq >> 8);
    pkt[7] = static_cast<char>(seq);
    pkt += Str(payload);
    // The sum is taken while its own two bytes are still zero, and stored afterwards; the other
    // order would give a wrong checksum.
    const uint16_t sum = IcmpChecksum(Bytes(pkt));
    pkt[2] = static_cast<char>(sum >> 8);
    pkt[3] = static_cast<char>(sum);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Each request is noted here, also one with a payload the test built itself, because a reply
    // is accepted only against a sequence number in this map.
    pending_[seq] = std::chrono::steady_clock::now();
  }
  // The layout is four magic bytes, the channel at offset 4, the data length at 6, the 16 byte
  // session at 8, then the data. The channel is a parameter so that a test can build a request for
  // a tunnel that is not its own.
  std::string Payload(std::span<const uint8_t> data, uint16_t channel) const {
    std::string p(o_.request_magic.begin(), o_.request_magic.end());
    p += Be16(channel) + Be16(data.size()) + Str(session_) + Str(data);
    // Padded with zeros to one fixed size, so an empty request is as long as a full one and the
    // length field alone tells how much is data.
    p.resize(kV3Payload, '\0');
    return p;
  }
  void Send(std::span<const uint8_t> d) override { Echo(Bytes(Payload(d, channel_))); }

  bool Recv(std::string& d, int timeout_ms) override {
    const auto now = std::chrono::steady_clock::now();
    // Requests without an answer for over a second are given up. Otherwise eight lost replies
    // would fill the map for good, the loop below would send nothing, and the server would have no
    // request left to answer.
    for (auto it = pending_.begin(); it != pending_.end();) {
      it = now - it->second > 1s ? pending_.erase(it) : std::next(it);
    }
    while (pending_.size() < 8) Send({});
    const auto until = now + std::chrono::milliseconds(timeout_ms);
    // A packet that Accept turns down does not end the wait. On loopback the raw socket also sees
    // the client's own echo requests, and empty replies are passed over here as well.
    for (;;) {
      std::string raw;
      if (!RecvRaw(raw, until)) return false;
      if (Accept(raw, d)) return true;
    }
  }

  // Any echo reply for this tunnel's identifier within `wait` (whatever it carries).
  bool AnyReply(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::string raw;
    // Only the ICMP type and the identifier are compared, so a reply by the kernel would count as
    // much as one by the server. Unlike Recv this sends no requests, which keeps the server's
    // counters exact for the test.
    while (RecvRaw(raw, until)) {
      // The low four bits of the first byte give the IP header length in 32-bit words: 0x45 means
      // 5 words, 20 bytes.
      const size_t ihl = static_cast<size_t>(raw[0] & 0x0F) * 4;
      const auto* icmp = reinterpret_cast<const uint8_t*>(raw.data()) + ihl;
      if (raw.size() >= ihl + 8 && icmp[0] == 0 && (icmp[4] << 8 | icmp[5]) == id_) return true;
    }
    return false;
  }

  size_t Pending() const { return pending_.size(); }

 private:
  // The deadline is a point in time, so packets that are skipped do not lengthen the wait. A
  // deadline just reached still gets one poll with a timeout of 0.
  bool RecvRaw(std::string& raw, std::chrono::steady_clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // The smallest IP header is 20 bytes and the ICMP header 8, so callers may read the first
      // ICMP header bytes after a 20 byte IP header without a further check.
      if (n >= 28) {
        raw.assign(buf, static_cast<size_t>(n));
        return true;
      }
    }
  }
  // A reply of this tunnel to a pending request; its data, if any, goes to `d`.
  bool Accept(const std::string& raw, std::string& d) {
    const size_t ihl = static_cast<size_t>(raw[0] & 0x0F) * 4;
    // Replies have the same fixed payload size as requests; the equality also guarantees that the
    // fixed offsets read below lie inside `raw`.
    if (raw.size() != ihl + 8 + kV3Payload) return false;
    const auto* icmp = reinterpret_cast<const uint8_t*>(raw.data()) + ihl;
    const auto* p = icmp + 8;
    if (icmp[0] != 0 || icmp[1] != 0 || (icmp[4] << 8 | icmp[5]) != id_) return false;
    if (std::memcmp(p, o_.reply_magic.data(), 4) != 0 || (p[4] << 8 | p[5]) != channel_)
      return false;
    const size_t len = static_cast<size_t>(p[6] << 8 | p[7]);
    // The length is checked before it is used for the copy, so a wrong field cannot reach past the
    // payload.
    if (len > kV3MaxData || std::memcmp(p + 8, session_.data(), 16) != 0) return false;
    const uint16_t seq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
    // Erasing marks the request as used up, also when the reply is empty, so the next Recv sends a
    // fresh one in its place. A second reply with the same sequence number finds nothing to erase
    // and is ignored.
    if (pending_.erase(seq) == 0 || len == 0) return false;
    d.assign(reinterpret_cast<const char*>(p + kV3Header), len);
    return true;
  }

  int fd_;
  uint16_t channel_;
  IcmpOptions o_;
  std::array<uint8_t, 16> session_{};
  uint16_t id_ = 0;
  uint16_t seq_ = 0;
  // When each unanswered request was sent, by sequence number. Echo adds, Accept removes on a
  // reply, and Recv removes what is too old.
  std::map<uint16_t, std::chrono::steady_clock::time_point> pending_;
};

// The test's QUIC client: RakNet-framed packets over a transport, streams kept whole.
class Client : public QuicEndpoint {
 public:
  // Prepares the connection but sends nothing; the first packet leaves when RunUntil calls Write.
  // The transport is kept by reference and must outlive the client.
  Client(Transport& t, std::vector<std::string> alpns) : t_(t) {
    // ngtcp2 wants a network path, but packets leave through the transport, which alone knows the
    // real destination. Ports 1 and 2 only have to stay the same for the life of the connection.
    auto* local = reinterpret_cast<sockaddr_in*>(&path_.local);
    local->sin_family = AF_INET;
    local->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local->sin_port = htons(1);
    path_.local_len = sizeof(sockaddr_in);
    path_.remote = path_.local;
    reinterpret_cast<sockaddr_in*>(&path_.remote)->sin_port = htons(2);
    path_.remote_len = sizeof(sockaddr_in);

    ngtcp2_cid dcid{}, scid{};
    // QUIC v1 allows connection ids of up to 20 bytes and wants at least 8 for the first
    // destination id a client picks; 18 satisfies both.
    dcid.datalen = scid.datalen = 18;
    QuicRandom(dcid.data, 18);
    QuicRandom(scid.data, 18);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = QuicNow();
    // The frame adds 8 bytes to each packet, so packets must stay within kMaxQuicPacket for the
    // framed datagram to pass the server's size check. MTU discovery is off, so no larger packets
    // are tried.
    settings.max_tx_udp_payload_size = kMaxQuicPacket;
    settings.no_pmtud = 1;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The window for streams this client opens: the server may have 4 MiB on one stream and 16 MiB
    // on the connection outstanding before Consume has to make room.
    params.initial_max_stream_data_bidi_local = 4 << 20;
    params.initial_max_data = 16 << 20;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    // A value above zero announces support for QUIC datagrams. Without it the server could not
    // send any, and the records of UDP flows come back that way.
    params.max_datagram_frame_size = 65535;
    ngtcp2_callbacks cb = BaseCallbacks();
    // These two callbacks exist only on the client side: one derives the keys for the first
    // packet, the other handles a Retry from the server.
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    const ngtcp2_path path = path_.View();
    ngtcp2_conn* conn = nullptr;
    EXPECT_EQ(ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                     &settings, &params, nullptr, this),
              0);
    gnutls_session_t tls = nullptr;
    // QUIC does not use the TLS EndOfEarlyData message, hence the flag.
    EXPECT_EQ(gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA), 0);
    Attach(conn, tls);
    // QUIC needs TLS 1.3 and forbids its middlebox compatibility mode, so both are fixed in the
    // priority string.
    EXPECT_EQ(gnutls_priority_set_direct(
                  tls, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr),
              0);
    EXPECT_EQ(ngtcp2_crypto_gnutls_configure_client_session(tls), 0);
    // No trusted certificates are loaded and no verification is requested, so the handshake also
    // completes with a self-made or expired certificate. The tests compare the key themselves
    // through PeerKey.
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred_);
    std::vector<gnutls_datum_t> list;
    // The names are moved into the member first, so the list points at strings that the client
    // owns.
    for (auto& a : alpns_ = std::move(alpns)) {
      list.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    }
    gnutls_alpn_set_protocols(tls, list.data(), static_cast<unsigned>(list.size()), 0);
  }
  ~Client() override { gnutls_certificate_free_credentials(cred_); }

  // Runs the connection until `done` or `limit`; `done` is asked again after the end.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Writing comes before the question, so what a test has just queued, such as a closing FIN,
      // leaves even when `done` is already true. Asking `done` before Open() lets data that
      // arrived together with a close still count.
      Write(out_);
      if (done()) return true;
      if (!Open()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now > until) return false;
      // At most 50 ms per round, so that `done` and the limit are looked at regularly even when
      // nothing arrives.
      int wait = 50;
      const auto exp = Expiry();
      const auto qnow = QuicNow();
      // UINT64_MAX means that no timer is set. Otherwise the remaining time is rounded up: 7.3 ms
      // becomes 8, since waking after 7 would find the timer not yet due and spin. A timer already
      // past gives 0.
      if (exp != UINT64_MAX) {
        wait = exp <= qnow
                   ? 0
                   : std::min<int>(wait, static_cast<int>((exp - qnow) / NGTCP2_MILLISECONDS) + 1);
      }
      std::string d;
      if (t_.Recv(d, wait)) {
        // At least the 8 byte frame header and one byte of packet, with the two fixed marker bytes
        // in place. Anything else, an offline pong for instance, is ignored without ending the
        // connection.
        if (d.size() >= 9 && static_cast<uint8_t>(d[0]) == 0x84 &&
            d[7] == static_cast<char>(0xFE)) {
          Read(Bytes(d).subspan(8), out_);
        }
      }
      HandleExpiry();
    }
  }
  bool Handshake(std::chrono::milliseconds limit = 10s) {
    return RunUntil([this] { return handshake_done_; }, limit);
  }

  // Needs a finished handshake, because the number of streams allowed comes with the server's
  // transport parameters. On failure the test is marked failed and -1 is returned.
  int64_t OpenStream() {
    int64_t sid = -1;
    EXPECT_EQ(ngtcp2_conn_open_bidi_stream(Conn(), &sid, nullptr), 0);
    return sid;
  }
  // Puts the bytes on the stream without sending a packet; they leave in the next RunUntil, so a
  // Send must be followed by some wait.
  void Send(int64_t sid, const std::string& data, bool fin = false) {
    StreamWrite(sid, Bytes(data), fin);
  }
  // `n` counts from the start of the stream, not from the last call: Authenticate waits for 32
  // bytes and then for the 33rd.
  bool ReadAtLeast(int64_t sid, size_t n, std::chrono::milliseconds limit = 10s) {
    return RunUntil([&] { return recv_[sid].size() >= n; }, limit);
  }
  std::string& Received(int64_t sid) { return recv_[sid]; }
  bool Finished(int64_t sid) { return fin_.count(sid) > 0; }
  // The error code of each stream that the server has reset, by stream id.
  std::map<int64_t, uint64_t> resets;
  // Datagrams of all flows since the connection began, in order of arrival. They are never
  // removed, so Reassemble can be called again and again while a record is still incomplete.
  std::vector<std::string> datagrams;

  // The one or more certificates the server sent, and the key of the first.
  size_t PeerCertificates() const {
    unsigned n = 0;
    gnutls_certificate_get_peers(Tls(), &n);
    return n;
  }
  // The raw public key of the first certificate, or an empty string when there is none, it cannot
  // be parsed, or its key is not Ed25519. The two times are written only in the Ed25519 case.
  std::string PeerKey(time_t* activation = nullptr, time_t* expiration = nullptr) const {
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(Tls(), &n);
    if (n == 0) return "";
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    std::string key;
    if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
        gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
      gnutls_ecc_curve_t curve{};
      // An Ed25519 key is carried whole in `x`, with `y` left empty. GnuTLS allocates the data, so
      // it is freed here once copied.
      gnutls_datum_t x{}, y{};
      if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) == 0) {
        key.assign(reinterpret_cast<const char*>(x.data), x.size);
        gnutls_free(x.data);
        gnutls_free(y.data);
      }
      if (activation) *activation = gnutls_x509_crt_get_activation_time(crt);
      if (expiration) *expiration = gnutls_x509_crt_get_expiration_time(crt);
    }
    gnutls_x509_crt_deinit(crt);
    return key;
  }

  // The device proof over this connection's TLS session.
  std::string Proof(const Device& dev, const std::string& challenge,
                    const QuicOptions& labels = {}) const {
    // The TLS exporter gives both ends the same 32 bytes for this session and different ones for
    // another, so a proof copied to a second connection does not match there.
    uint8_t exported[32];
    EXPECT_EQ(gnutls_prf_rfc5705(Tls(), labels.exporter_label.size(), labels.exporter_label.data(),
                                 0, nullptr, 32, reinterpret_cast<char*>(exported)),
              0);
    // The message is the label, a zero byte, the exported value, the server's challenge and the
    // device id, under HMAC-SHA256 with the device's secret. The server computes the same over the
    // same order, so both have to change together.
    std::string msg = labels.proof_label + std::string(1, '\0') +
                      Str(std::span<const uint8_t>(exported, 32)) + challenge +
                      Str(std::span<const uint8_t>(dev.id));
    uint8_t mac[32];
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, dev.secret.data(), dev.secret.size(), msg.data(),
                     msg.size(), mac);
    return Str(std::span<const uint8_t>(mac, 32));
  }

  // The authentication exchange on a new stream: the reply byte, or -1 when none came.
  int Authenticate(const Device& dev, const QuicOptions& labels = {}) {
    const int64_t sid = OpenStream();
    // The type byte 0x01 alone; the server answers it with a 32 byte challenge, and the proof can
    // be made only after that.
    Send(sid, std::string(1, '\x01'));
    if (!ReadAtLeast(sid, 32)) return -1;
    const std::string challenge = Received(sid).substr(0, 32);
    Send(sid, Str(std::span<const uint8_t>(dev.id)) + Proof(dev, challenge, labels));
    auth_stream_ = sid;
    // Each way in which the server may answer ends the wait: the reply byte after the challenge, a
    // reset of this stream, or the end of the connection. Without the last two, a refusal would be
    // hard to tell from a slow server.
    RunUntil([&] { return Received(sid).size() >= 33 || resets.count(sid) || !Open(); });
    if (Received(sid).size() < 33) return -1;
    return static_cast<uint8_t>(Received(sid)[32]);
  }
  int64_t AuthStream() const { return auth_stream_; }

 protected:
  void OnStreamData(int64_t sid, std::span<const uint8_t> data, bool fin) override {
    recv_[sid] += Str(data);
    // Returns the flow control credit for these bytes. Without it the server would stall once the
    // windows set in the constructor were used up.
    Consume(sid, data.size());
    if (fin) fin_.insert({sid, true});
  }
  void OnStreamReset(int64_t sid, uint64_t code) override { resets[sid] = code; }
  void OnDatagram(std::span<const uint8_t> d) override { datagrams.push_back(Str(d)); }
  void OnHandshakeCompleted() override { handshake_done_ = true; }

 private:
  // The frame is 0x84, a 24-bit sequence number with the low byte first, a zero reliability byte,
  // the length in bits with the high byte first, and 0xFE. The length counts the 0xFE too: a
  // packet of 1200 bytes gives 1201 * 8 = 9608, or 25 88.
  void SendFramed(std::span<const uint8_t> p) {
    const uint32_t seq = ++seq_;
    std::string f = {static_cast<char>(0x84), static_cast<char>(seq), static_cast<char>(seq >> 8),
                     static_cast<char>(seq >> 16), 0};
    f += Be16((p.size() + 1) * 8);
    f.push_back(static_cast<char>(0xFE));
    f += Str(p);
    t_.Send(Bytes(f));
  }

  Transport& t_;
  Out out_ = [this](std::span<const uint8_t> p) { SendFramed(p); };
  std::vector<std::string> alpns_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  bool handshake_done_ = false;
  uint32_t seq_ = 0;
  int64_t auth_stream_ = -1;
  std::map<int64_t, std::string> recv_;
  std::map<int64_t, bool> fin_;
};

// The id and the secret follow from the tag alone, so a test can build the same device for the
// server's list and for the client. Tag 1 gives an id of 01 02 03 and so on.
Device TestDevice(uint8_t tag) {
  Device d;
  for (size_t i = 0; i < d.id.size(); ++i) d.id[i] = static_cast<uint8_t>(tag + i);
  d.secret = "device-secret-" + std::to_string(tag) + "-0123456789";
  return d;
}

// The server knows device 1 only; a test that needs an unknown device uses another tag.
QuicOptions BaseOptions(const Backend& backend) {
  QuicOptions o;
  o.devices = {TestDevice(1)};
  o.backend = backend.Addr();
  return o;
}

// A VLESS request header for a UDP flow to 127.0.0.1:53.
std::string UdpHeader() {
  // Version 0, a 16 byte user id, no addons, command 2, the port, address type 1 and four address
  // bytes: 26 bytes in all. The user id is the same on each call.
  std::string h(1, '\0');
  h += RandomText(16, 9);
  h += std::string(1, '\0') + std::string(1, '\x02') + Be16(53) + std::string(1, '\x01');
  // The explicit length keeps the two zero bytes, at the first of which a plain C string would
  // end.
  h += std::string("\x7f\x00\x00\x01", 4);
  return h;
}

// The datagram fragments of one record as the V2-QUIC framing cuts it.
std::vector<std::string> Fragments(uint64_t flow, uint32_t packet, const std::string& record) {
  // Each fragment has 16 bytes in front: flow (8), packet number (4), length of the whole record
  // (2), index (1) and count (1). A record of 2500 bytes gives (2500 + 999) / 1000 = 3 fragments
  // of 1000, 1000 and 500 bytes; an empty record gives none.
  std::vector<std::string> out;
  const size_t count = (record.size() + 999) / 1000;
  for (size_t i = 0; i < count; ++i) {
    std::string d;
    for (int b = 7; b >= 0; --b) d.push_back(static_cast<char>(flow >> (8 * b)));
    for (int b = 3; b >= 0; --b) d.push_back(static_cast<char>(packet >> (8 * b)));
    d += Be16(record.size());
    d.push_back(static_cast<char>(i));
    d.push_back(static_cast<char>(count));
    d += record.substr(i * 1000, 1000);
    out.push_back(d);
  }
  return out;
}

// Whole records out of received fragments, by packet number.
std::map<uint32_t, std::string> Reassemble(const std::vector<std::string>& datagrams,
                                           uint64_t flow) {
  // The inner map is ordered by fragment index, so joining works whatever the order of arrival,
  // and a fragment that comes twice replaces itself.
  std::map<uint32_t, std::map<size_t, std::string>> parts;
  std::map<uint32_t, size_t> counts;
  for (const auto& d : datagrams) {
    const auto* p = reinterpret_cast<const uint8_t*>(d.data());
    uint64_t f = 0;
    for (int b = 0; b < 8; ++b) f = f << 8 | p[b];
    if (d.size() < 16 || f != flow) continue;
    const uint32_t packet = static_cast<uint32_t>(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]);
    parts[packet][p[14]] = d.substr(16);
    counts[packet] = p[15];
  }
  std::map<uint32_t, std::string> records;
  for (auto& [packet, frags] : parts) {
    // A record with fragments still to come is left out, so callers can run the connection until
    // the one they want appears.
    if (frags.size() != counts[packet]) continue;
    for (auto& [i, bytes] : frags) records[packet] += bytes;
  }
  return records;
}

// Authentication, a data stream and a UDP flow over an established connection: the whole
// road, the same over UDP and over ICMP.
void ExerciseSession(Client& c, const Backend& backend, size_t bulk) {
  ASSERT_EQ(c.Authenticate(TestDevice(1)), 1);
  // After the reply byte the server also ends its side of the authentication stream; the
  // connection stays open for the streams that follow.
  EXPECT_TRUE(c.RunUntil([&] { return c.Finished(c.AuthStream()); }));

  // A data stream: 0x00 and then the bytes for the backend, echoed back.
  const std::string payload = RandomText(bulk, 1);
  const int64_t data = c.OpenStream();
  // The FIN travels on to the backend as the end of input. It can then end its echo, which is what
  // lets the server finish the stream below.
  c.Send(data, std::string(1, '\0') + payload, true);
  ASSERT_TRUE(c.ReadAtLeast(data, payload.size(), 30s));
  EXPECT_EQ(c.Received(data), payload);
  EXPECT_TRUE(c.RunUntil([&] { return c.Finished(data); }));

  // A UDP flow: the control opening, 0x01, the response header, then records as datagrams.
  const std::string header = UdpHeader();
  const std::string first = Be16(5) + "first";
  const int64_t flow = c.OpenStream();
  // Type 0x01, command 2, the two lengths, then the header and the first record: 26 bytes of
  // header and 7 of record give 00 1A 00 07.
  c.Send(flow,
         std::string("\x01\x02", 2) + Be16(header.size()) + Be16(first.size()) + header + first);
  ASSERT_TRUE(c.ReadAtLeast(flow, 3));
  // 0x01 is the server's consent to the flow; the two zero bytes are the backend's response
  // header, passed on.
  EXPECT_EQ(c.Received(flow), std::string("\x01\x00\x00", 3));
  ASSERT_TRUE(c.RunUntil([&] { return !Reassemble(c.datagrams, flow).empty(); }));
  // The server numbers the records it sends on a flow from 1. The echo of the first record is 1,
  // although that record itself came in on the stream and had no number.
  EXPECT_EQ(Reassemble(c.datagrams, flow)[1], first);

  // A record of three fragments, sent last fragment first, comes back whole; a fragment with
  // a wrong count is dropped.
  const std::string big = Be16(2498) + RandomText(2498, 2);
  auto frags = Fragments(static_cast<uint64_t>(flow), 1, big);
  ASSERT_EQ(frags.size(), 3u);
  auto bad = Fragments(static_cast<uint64_t>(flow), 2, Be16(798) + RandomText(798, 3));
  // Byte 15 is the count. 800 bytes fit in one fragment, so a count of 2 contradicts the record
  // length sent beside it.
  bad[0][15] = 2;
  c.QueueDatagram(bad[0]);
  for (auto it = frags.rbegin(); it != frags.rend(); ++it) c.QueueDatagram(*it);
  // The 2 here is the server's number for its second record, not the client's number of the bad
  // fragment: the client sent the big record as 1, and it comes back as 2.
  ASSERT_TRUE(c.RunUntil([&] { return Reassemble(c.datagrams, flow).count(2) > 0; }));
  EXPECT_EQ(Reassemble(c.datagrams, flow)[2], big);
  // The two echoes are the whole result; a third record would mean that the bad fragment had
  // reached the backend.
  EXPECT_EQ(Reassemble(c.datagrams, flow).size(), 2u);

  // Closing the control stream ends the flow: the server finishes its side.
  c.Send(flow, "", true);
  EXPECT_TRUE(c.RunUntil([&] { return c.Finished(flow); }));
  EXPECT_GE(backend.vless.load(), 1);
}

TEST(QuicFront, AnswersTheDiscoveryPingWhenAsked) {
  Backend backend;
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    auto o = BaseOptions(backend);
    o.answer_ping = answer;
    auto server = V2QuicServer::Start(o);
    ASSERT_TRUE(server) << server.error().what();
    UdpTransport t((*server)->Port());
    const uint8_t magic[16] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                               0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
    const std::string time = RandomText(8, 4);
    const std::string ping =
        std::string(1, '\x01') + time + Str(std::span<const uint8_t>(magic, 16)) + RandomText(8, 5);
    t.Send(Bytes(ping));
    std::string pong;
    // Silence is the expected result here, so this case always costs the full 300 ms.
    if (!answer) {
      EXPECT_FALSE(t.Recv(pong, 300));
      continue;
    }
    ASSERT_TRUE(t.Recv(pong, 2000));
    ASSERT_GE(pong.size(), 35u);
    EXPECT_EQ(pong[0], '\x1C');
    EXPECT_EQ(pong.substr(1, 8), time);
    EXPECT_EQ(pong.substr(17, 16), Str(std::span<const uint8_t>(magic, 16)));
    const auto* p = reinterpret_cast<const uint8_t*>(pong.data());
    // The text after the fixed 35 bytes has its own 16-bit length, which must cover exactly the
    // rest of the datagram.
    EXPECT_EQ(static_cast<size_t>(p[33] << 8 | p[34]), pong.size() - 35);
    EXPECT_EQ((*server)->GetStats().pings.load(), 1u);
  }
}

TEST(QuicFront, PinnedKeyAuthenticationStreamsAndUdpFlows) {
  Backend backend;
  auto server = V2QuicServer::Start(BaseOptions(backend));
  ASSERT_TRUE(server) << server.error().what();
  UdpTransport t((*server)->Port());
  // Both protocols are offered, and the server is expected to pick the newer one.
  Client c(t, {std::string(kAlpnV2Quic), std::string(kAlpnV2QuicLegacy)});
  ASSERT_TRUE(c.Handshake());
  EXPECT_EQ(c.Alpn(), kAlpnV2Quic);
  EXPECT_EQ(c.PeerCertificates(), 1u);
  const auto key = (*server)->PublicKey();
  EXPECT_EQ(c.PeerKey(), Str(key));
  ExerciseSession(c, backend, 1 << 20);
  const auto& st = (*server)->GetStats();
  EXPECT_EQ(st.sessions.load(), 1u);
  // Three streams were opened, but the authentication stream is not counted and the control stream
  // of the UDP flow counts as a flow.
  EXPECT_EQ(st.streams.load(), 1u);
  EXPECT_EQ(st.flows.load(), 1u);
  EXPECT_EQ(st.records_in.load(), 1u);  // the big record; the first one came on the stream
  // The echoes of the first and of the big record. The fragment with the wrong count appears in
  // neither number.
  EXPECT_EQ(st.records_out.load(), 2u);
}

TEST(QuicFront, LegacyAlpnCarriesWholeConnectionsOnPlainStreams) {
  Backend backend;
  auto server = V2QuicServer::Start(BaseOptions(backend));
  ASSERT_TRUE(server) << server.error().what();
  UdpTransport t((*server)->Port());
  Client c(t, {std::string(kAlpnV2QuicLegacy)});
  ASSERT_TRUE(c.Handshake());
  EXPECT_EQ(c.Alpn(), kAlpnV2QuicLegacy);
  ASSERT_EQ(c.Authenticate(TestDevice(1)), 1);
  // No 0x00 byte: the VLESS request goes to the backend as it is, records included.
  const int64_t sid = c.OpenStream();
  const std::string records = Be16(3) + "abc" + Be16(2) + "de";
  c.Send(sid, UdpHeader() + records);
  // Two bytes of response header and 9 bytes of records. No FIN was sent, so the stream is still
  // open at this point.
  ASSERT_TRUE(c.ReadAtLeast(sid, 2 + records.size()));
  EXPECT_EQ(c.Received(sid), std::string(2, '\0') + records);
  EXPECT_EQ(backend.vless.load(), 1);
  // In this mode UDP records stay on the stream, length prefixes and all, and nothing is cut into
  // datagrams.
  EXPECT_TRUE(c.datagrams.empty());
}

TEST(QuicFront, RefusesDevicesAsConfigured) {
  enum class Seen { kClose257, kReset257, kByteZero };
  struct Case {
    const char* name;
    QuicReject reject;
    bool reject_all;
    Device device;
    Seen seen;
  };
  // The id is one the server knows, so this case fails only at the comparison of the proof.
  Device wrong_secret = TestDevice(1);
  wrong_secret.secret = "not-the-secret-of-this-device";
  const Case cases[] = {
      {"unknown device", QuicReject::kCloseConnection, false, TestDevice(7), Seen::kClose257},
      {"wrong secret", QuicReject::kCloseConnection, false, wrong_secret, Seen::kClose257},
      {"known device, all refused", QuicReject::kCloseConnection, true, TestDevice(1),
       Seen::kClose257},
      {"stream reset", QuicReject::kResetStream, false, TestDevice(7), Seen::kReset257},
      {"reply byte", QuicReject::kAnswerZero, true, TestDevice(1), Seen::kByteZero},
  };
  Backend backend;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = BaseOptions(backend);
    o.reject = tc.reject;
    o.reject_all = tc.reject_all;
    auto server = V2QuicServer::Start(o);
    ASSERT_TRUE(server) << server.error().what();
    UdpTransport t((*server)->Port());
    Client c(t, {std::string(kAlpnV2Quic)});
    ASSERT_TRUE(c.Handshake());
    const int reply = c.Authenticate(tc.device);
    switch (tc.seen) {
      case Seen::kClose257: {
        EXPECT_EQ(reply, -1);
        EXPECT_FALSE(c.Open());
        uint64_t code = 0;
        EXPECT_TRUE(c.PeerApplicationClose(code));
        EXPECT_EQ(code, kRejectCode);
        break;
      }
      case Seen::kReset257:
        EXPECT_EQ(reply, -1);
        // The reset concerns the authentication stream alone; the connection may live on, which
        // the check after the switch makes use of.
        EXPECT_EQ(c.resets[c.AuthStream()], kRejectCode);
        break;
      case Seen::kByteZero:
        EXPECT_EQ(reply, 0);
        break;
    }
    EXPECT_EQ((*server)->GetStats().rejected.load(), 1u);
    EXPECT_EQ((*server)->GetStats().sessions.load(), 0u);
    if (c.Open()) {
      // Nothing is served to a refused device.
      const int64_t sid = c.OpenStream();
      // On an accepted connection this would be a data stream and "hello" would come back from the
      // backend.
      c.Send(sid, std::string(1, '\0') + "hello");
      // The result is not checked: a reset only ends the wait early, and what counts is that no
      // byte was received.
      c.RunUntil([&] { return c.resets.count(sid) > 0; }, 3s);
      EXPECT_TRUE(c.Received(sid).empty());
    }
  }
}

// The backend's records come back cut by the command's record layout: length-prefixed
// packets for UDP, XUDP frames (with and without data) for command 3.
TEST(QuicFront, UdpFlowRecordsOfBothCommands) {
  // An XUDP frame starts with the length of its metadata, here 5 + 2 + 5 = 12. The third byte
  // after it is the status (1 new, 2 keep, 3 end), and a fourth byte of 1 says that a data length
  // and data follow. This record is 2 + 12 + 2 + 4 = 20 bytes long.
  const std::string xudp_new = Be16(12) + std::string("\x00\x00\x01\x01\x02", 5) + Be16(53) +
                               std::string("\x01\x7f\x00\x00\x01", 5) + Be16(4) + "abcd";
  // The fourth byte is 0, so the record ends after the metadata. A parser that expected a data
  // length here would swallow the start of the next frame.
  const std::string xudp_keep = Be16(12) + std::string("\x00\x00\x02\x00\x02", 5) + Be16(53) +
                                std::string("\x01\x7f\x00\x00\x01", 5);
  const std::string xudp_end = Be16(4) + std::string("\x00\x00\x03\x00", 4);
  // 14 + 2 + 3000 = 3016 bytes, so a frame with data that also has to be split, into four
  // fragments.
  const std::string xudp_big = Be16(12) + std::string("\x00\x00\x02\x01\x02", 5) + Be16(53) +
                               std::string("\x01\x7f\x00\x00\x01", 5) + Be16(3000) +
                               RandomText(3000, 8);
  struct Case {
    const char* name;
    uint8_t command;
    std::string header;
    std::vector<std::string> records;  // the first goes on the control stream
  };
  // The UDP sizes sit on the edges of fragmentation: 2 + 999 = 1001 bytes need a second fragment
  // for a single byte, and 2 + 8190 = 8192 bytes need nine. The XUDP header ends at the command,
  // as command 3 has no address.
  const Case cases[] = {
      {"UDP",
       2,
       UdpHeader(),
       {Be16(1) + "x", Be16(999) + RandomText(999, 7), Be16(8190) + RandomText(8190, 9)}},
      {"XUDP",
       3,
       std::string(1, '\0') + RandomText(16, 9) + std::string("\x00\x03", 2),
       {xudp_new, xudp_keep, xudp_big, xudp_end}},
  };
  Backend backend;
  auto server = V2QuicServer::Start(BaseOptions(backend));
  ASSERT_TRUE(server) << server.error().what();
  UdpTransport t((*server)->Port());
  Client c(t, {std::string(kAlpnV2Quic)});
  ASSERT_TRUE(c.Handshake());
  ASSERT_EQ(c.Authenticate(TestDevice(1)), 1);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int64_t flow = c.OpenStream();
    c.Send(flow, std::string(1, '\x01') + std::string(1, static_cast<char>(tc.command)) +
                     Be16(tc.header.size()) + Be16(tc.records[0].size()) + tc.header +
                     tc.records[0]);
    ASSERT_TRUE(c.ReadAtLeast(flow, 3));
    EXPECT_EQ(c.Received(flow), std::string("\x01\x00\x00", 3));
    // Record 0 went with the opening, so the client's packet numbers start at 1 with the second
    // record.
    for (size_t i = 1; i < tc.records.size(); ++i) {
      for (auto& d :
           Fragments(static_cast<uint64_t>(flow), static_cast<uint32_t>(i), tc.records[i])) {
        c.QueueDatagram(d);
      }
    }
    ASSERT_TRUE(
        c.RunUntil([&] { return Reassemble(c.datagrams, flow).size() == tc.records.size(); }));
    const auto got = Reassemble(c.datagrams, flow);
    for (size_t i = 0; i < tc.records.size(); ++i) {
      // The echoes include record 0, so record `i` returns as number i + 1. Numbering starts again
      // at 1 for the second flow, and datagrams left from the first are kept apart by the flow id.
      EXPECT_EQ(got.at(static_cast<uint32_t>(i + 1)), tc.records[i]) << i;
    }
    c.Send(flow, "", true);
    EXPECT_TRUE(c.RunUntil([&] { return c.Finished(flow); }));
  }
}

// A backend that cannot be reached: a data stream is reset, a UDP flow is refused with 0x00.
TEST(QuicFront, UnreachableBackend) {
  // Port 0 lets the kernel choose a free port; getsockname tells which, and closing the socket
  // leaves it without a listener, so a connection is refused at once.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);  // nothing listens on this port now
  QuicOptions o;
  o.devices = {TestDevice(1)};
  o.backend = kit::net::Socksaddr(kit::net::IpAddr::Loopback4(), ntohs(a.sin_port));
  auto server = V2QuicServer::Start(o);
  ASSERT_TRUE(server) << server.error().what();
  UdpTransport t((*server)->Port());
  Client c(t, {std::string(kAlpnV2Quic)});
  ASSERT_TRUE(c.Handshake());
  ASSERT_EQ(c.Authenticate(TestDevice(1)), 1);
  const int64_t data = c.OpenStream();
  c.Send(data, std::string(1, '\0') + "hello");
  EXPECT_TRUE(c.RunUntil([&] { return c.resets.count(data) > 0; }));
  const std::string header = UdpHeader(), first = Be16(1) + "x";
  const int64_t flow = c.OpenStream();
  c.Send(flow,
         std::string("\x01\x02", 2) + Be16(header.size()) + Be16(first.size()) + header + first);
  // The refusal is one byte and the end of the stream; no response header follows, since no
  // backend ever answered.
  EXPECT_TRUE(c.RunUntil([&] { return c.Finished(flow); }));
  EXPECT_EQ(c.Received(flow), std::string(1, '\0'));
}

// Datagrams that are not frames are dropped one by one; the server serves on.
TEST(QuicFront, DropsMalformedFrames) {
  // Builds a correct frame by default. `bit_skew` is added to the length field only: 40 bytes give
  // 41 * 8 = 328 bits, and a skew of 8 claims 336, one byte more than is there.
  auto frame = [](std::string packet, int bit_skew = 0) {
    std::string f = std::string("\x84\x01\x00\x00\x00", 5) +
                    Be16((packet.size() + 1) * 8 + static_cast<size_t>(bit_skew)) + "\xFE";
    return f + packet;
  };
  struct Case {
    const char* name;
    std::string datagram;
  };
  std::string wrong_reliability = frame(RandomText(40, 1));
  // Byte 4 holds the reliability bits, which are 0 in the frames the client sends.
  wrong_reliability[4] = 0x40;
  std::string wrong_id = frame(RandomText(40, 2));
  wrong_id[7] = 0x01;
  // Each case breaks one rule. The first is the bare 8 byte header without a packet; 1201 + 8 =
  // 1209 bytes is one above the limit, while 1200 + 8 = 1208 just fits; the ping has 21 bytes
  // where a whole one has 33.
  const Case cases[] = {
      {"eight bytes", frame("").substr(0, 8)},
      {"bit length off by eight", frame(RandomText(40, 3), 8)},
      {"reliability bits set", wrong_reliability},
      {"not a game packet", wrong_id},
      {"over 1208 bytes", frame(RandomText(1201, 4))},
      {"a frame of garbage", frame(RandomText(1200, 5))},
      {"a truncated ping", std::string(1, '\x01') + RandomText(20, 6)},
  };
  Backend backend;
  auto server = V2QuicServer::Start(BaseOptions(backend));
  ASSERT_TRUE(server) << server.error().what();
  UdpTransport t((*server)->Port());
  for (const auto& tc : cases) t.Send(Bytes(tc.datagram));
  std::string reply;
  EXPECT_FALSE(t.Recv(reply, 300));
  EXPECT_EQ((*server)->GetStats().dropped.load(), 6u);  // the garbage frame reaches QUIC
  // The garbage passed the frame check but is no valid first QUIC packet, so no connection was
  // made for it.
  EXPECT_EQ((*server)->GetStats().connections.load(), 0u);
  Client c(t, {std::string(kAlpnV2Quic)});
  ASSERT_TRUE(c.Handshake());
  EXPECT_EQ(c.Authenticate(TestDevice(1)), 1);
}

TEST(QuicFront, CertificateShapesForPinChecks) {
  using std::chrono::hours;
  struct Case {
    const char* name;
    bool two;
    hours not_before, not_after;
  };
  const Case cases[] = {
      {"a chain of two", true, hours(-1), hours(24)},
      {"valid from tomorrow", false, hours(24), hours(48)},
      {"expired yesterday", false, hours(-48), hours(-24)},
  };
  Backend backend;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = BaseOptions(backend);
    o.two_certificates = tc.two;
    o.not_before = tc.not_before;
    o.not_after = tc.not_after;
    auto server = V2QuicServer::Start(o);
    ASSERT_TRUE(server) << server.error().what();
    UdpTransport t((*server)->Port());
    Client c(t, {std::string(kAlpnV2Quic)});
    // The client checks neither dates nor the number of certificates, so each shape completes the
    // handshake and can be examined afterwards.
    ASSERT_TRUE(c.Handshake());
    EXPECT_EQ(c.PeerCertificates(), tc.two ? 2u : 1u);
    time_t activation = 0, expiration = 0;
    EXPECT_EQ(c.PeerKey(&activation, &expiration), Str((*server)->PublicKey()));
    const time_t now = ::time(nullptr);
    // A minute of tolerance covers the time between making the certificate and this check, and
    // rounding to whole seconds.
    EXPECT_NEAR(static_cast<double>(activation - now), 3600.0 * tc.not_before.count(), 60);
    EXPECT_NEAR(static_cast<double>(expiration - now), 3600.0 * tc.not_after.count(), 60);
  }
}

TEST(QuicFront, DatagramSupportCanBeWithheld) {
  Backend backend;
  auto o = BaseOptions(backend);
  o.datagrams = false;
  auto server = V2QuicServer::Start(o);
  ASSERT_TRUE(server) << server.error().what();
  UdpTransport t((*server)->Port());
  Client c(t, {std::string(kAlpnV2Quic)});
  ASSERT_TRUE(c.Handshake());
  // The limit is the server's own transport parameter, known after the handshake; 0 means that it
  // accepts no datagrams.
  EXPECT_EQ(ngtcp2_conn_get_remote_transport_params(c.Conn())->max_datagram_frame_size, 0u);
}

TEST(QuicFront, PauseClosesConnectionsAndRefusesNewOnesUntilResume) {
  Backend backend;
  auto server = V2QuicServer::Start(BaseOptions(backend));
  ASSERT_TRUE(server) << server.error().what();
  UdpTransport t1((*server)->Port());
  Client before(t1, {std::string(kAlpnV2Quic)});
  ASSERT_TRUE(before.Handshake());
  ASSERT_EQ(before.Authenticate(TestDevice(1)), 1);

  (*server)->Pause();
  EXPECT_TRUE(before.RunUntil([&] { return !before.Open(); }, 3s));
  // Starts at 1 so that the 0 expected below must have been written by PeerApplicationClose.
  uint64_t code = 1;
  EXPECT_TRUE(before.PeerApplicationClose(code));
  EXPECT_EQ(code, 0u);
  UdpTransport t2((*server)->Port());
  Client during(t2, {std::string(kAlpnV2Quic)});
  // A paused server stays silent, so the handshake can only run into its limit, kept short here.
  EXPECT_FALSE(during.Handshake(500ms));

  (*server)->Resume();
  UdpTransport t3((*server)->Port());
  Client after(t3, {std::string(kAlpnV2Quic)});
  ASSERT_TRUE(after.Handshake());
  EXPECT_EQ(after.Authenticate(TestDevice(1)), 1);
  // The sessions before and after the pause; the attempt in between never got as far as
  // authentication.
  EXPECT_EQ((*server)->GetStats().sessions.load(), 2u);
}

class IcmpFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where namespaces cannot be made, the test is skipped instead of failed, and its body does
    // not run.
    if (auto why = testing::NetNsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto ns = testing::NetNs::Create();
    ASSERT_TRUE(ns) << ns.error().what();
    ns_ = std::move(*ns);
  }
  // A raw ICMP socket of the test's client inside the namespace.
  int ClientSocket() {
    // A socket belongs to the namespace it was created in, so only this call has to run inside;
    // sending and receiving work from the test's own thread. The descriptor passes to the
    // IcmpTransport, which closes it.
    int fd = -1;
    EXPECT_TRUE(
        ns_->RunInside([&] { fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); }));
    return fd;
  }
  std::unique_ptr<testing::NetNs> ns_;
};

TEST_F(IcmpFrontTest, CarriesV2QuicInEchoMessages) {
  Backend backend;  // on the host's loopback: the server's backend sockets are the host's
  IcmpOptions o;
  o.quic = BaseOptions(backend);
  o.netns = ns_->Name();
  o.channel = 9;
  auto server = V3IcmpServer::Start(o);
  ASSERT_TRUE(server) << server.error().what();
  // The server has turned off the kernel's own echo replies inside the namespace. Otherwise the
  // kernel would answer the tunnel's requests as well.
  EXPECT_EQ(ns_->Run({"sysctl", "-n", "net.ipv4.icmp_echo_ignore_all"}).value_or(""), "1\n");
  IcmpTransport t(ClientSocket(), 9);
  Client c(t, {std::string(kAlpnV3Icmp)});
  ASSERT_TRUE(c.Handshake());
  EXPECT_EQ(c.Alpn(), kAlpnV3Icmp);
  EXPECT_EQ(c.PeerKey(), Str((*server)->PublicKey()));
  ExerciseSession(c, backend, 64 << 10);
  const auto& is = (*server)->GetIcmpStats();
  EXPECT_EQ(is.tunnels.load(), 1u);
  // 64 KiB at no more than 1208 bytes a reply needs at least 55 replies with data, so 10 is a
  // cautious lower bound.
  EXPECT_GT(is.data_replies.load(), 10u);
  EXPECT_EQ((*server)->GetStats().sessions.load(), 1u);
}

TEST_F(IcmpFrontTest, AnswersOnlyItsOwnTunnels) {
  Backend backend;
  IcmpOptions o;
  o.quic = BaseOptions(backend);
  o.netns = ns_->Name();
  o.channel = 9;
  // Shorter than the 300 ms that each case waits, so a request wrongly taken for the tunnel's
  // would be answered while the test is still listening.
  o.hold = std::chrono::milliseconds(100);
  auto server = V3IcmpServer::Start(o);
  ASSERT_TRUE(server) << server.error().what();
  IcmpTransport t(ClientSocket(), 9);
  struct Case {
    const char* name;
    std::string payload;
  };
  std::string wrong_magic = t.Payload({}, 9);
  wrong_magic[0] = 'X';
  std::string too_long = t.Payload({}, 9);
  // The length field at offsets 6 and 7: 1209 is 0x04B9, so 04 and B9, one more than a request may
  // carry.
  too_long[6] = static_cast<char>(1209 >> 8);
  too_long[7] = static_cast<char>(1209 & 0xFF);
  const Case cases[] = {
      {"a plain ping (the kernel's replies are off)", RandomText(56, 6)},
      {"another channel", t.Payload({}, 10)},
      {"another magic", wrong_magic},
      {"a length over 1208", too_long},
      {"a short payload", t.Payload({}, 9).substr(0, kV3Payload - 1)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    t.Echo(Bytes(tc.payload));
    EXPECT_FALSE(t.AnyReply(300ms));
  }
  // Each case sent exactly one request, so the count shows that each was seen and turned down, not
  // lost on the way.
  EXPECT_EQ((*server)->GetIcmpStats().ignored.load(), std::size(cases));
  // An empty request of the tunnel is held for `hold` and answered with no data.
  t.Echo(Bytes(t.Payload({}, 9)));
  EXPECT_TRUE(t.AnyReply(1s));
  EXPECT_EQ((*server)->GetIcmpStats().empty_replies.load(), 1u);
}

}  // namespace
}  // namespace qv::qrvnserver
