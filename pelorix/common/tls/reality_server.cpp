// The server's half of REALITY: who is a REALITY client, the handshake with those, and the relay
// of everyone else to the handshake target.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <set>

#include "kit/base/bytes.h"
#include "kit/net/relay.h"
#include "kit/tls/server.h"
#include "pelorix/common/dialer/dialer.h"
#include "pelorix/common/tls/internal.h"
#include "pelorix/common/tls/reality.h"

namespace pelorix::common::tls::reality {
// Decides for each incoming connection whether the peer holds the right keys, then either finishes
// a TLS session with it here or joins it to the handshake target. Handshake dials the target first
// and forwards the client's bytes while ScanClientHello rebuilds the hello from its records;
// AuthenticateHello then opens the session id with a key agreed over X25519. On success the target
// is closed and the TLS server runs with a certificate altered by ServerConfigFor; otherwise
// RelayToTarget takes over. NewRealityServer checks the options and builds the Settings that all
// handshakes of one server share.
kit::Result<Authenticated> AuthenticateHello(std::span<const uint8_t> hello, const ServerKeys& keys,
                                             std::chrono::system_clock::time_point now) {
  kit::ByteReader r{hello};
  if (r.N(1) != 1) return kit::Fail("reality: not a ClientHello");
  const size_t body_len = r.N(3);
  // The length in the header must equal the bytes left, so a truncated hello or one with trailing
  // bytes stops here, before the keys are used.
  if (!r.ok() || body_len != r.Left()) return kit::Fail("reality: bad ClientHello length");
  r.N(2);
  auto random = r.Take(32);
  auto session_id = r.Vec(1);
  r.Vec(2);  // cipher suites
  r.Vec(1);  // compression methods
  kit::ByteReader exts{r.Vec(2)};
  if (!r.ok() || !r.Empty()) return kit::Fail("reality: malformed ClientHello");
  // TLS allows shorter session ids, even empty ones, but the sealed block fills the whole field,
  // so such a hello belongs to some other client.
  if (session_id.size() != 32) return kit::Fail("reality: session id is not 32 bytes");
  bool tls13 = false, have_name = false;
  std::string server_name;
  std::span<const uint8_t> share;
  while (exts.ok() && !exts.Empty()) {
    const size_t type = exts.N(2);
    kit::ByteReader e{exts.Vec(2)};
    if (!exts.ok()) break;
    if (type == 0) {  // server_name
      kit::ByteReader list{e.Vec(2)};
      if (list.N(1) != 0) return kit::Fail("reality: unsupported server name type");
      auto name = list.Vec(2);
      if (!list.ok() || !e.ok()) return kit::Fail("reality: malformed server name");
      server_name.assign(name.begin(), name.end());
      have_name = true;
    } else if (type == 43) {  // supported_versions
      kit::ByteReader list{e.Vec(1)};
      while (list.ok() && !list.Empty()) {
        if (list.N(2) == 0x0304) tls13 = true;
      }
    } else if (type == 51) {  // key_share
      kit::ByteReader list{e.Vec(2)};
      while (list.ok() && !list.Empty()) {
        const size_t group = list.N(2);
        auto key = list.Vec(2);
        // The first X25519 share of 32 bytes wins. Other groups are passed over, and a later
        // duplicate is ignored because share is no longer empty.
        if (list.ok() && group == 0x001d && key.size() == 32 && share.empty()) share = key;
      }
      if (!list.ok()) return kit::Fail("reality: malformed key share");
    }
  }
  if (!exts.ok()) return kit::Fail("reality: malformed extensions");
  // The verdicts wait until the loop has seen every extension, since a hello may carry them in
  // varying order.
  if (!tls13) return kit::Fail("reality: TLS 1.3 not offered");
  if (!keys.server_names.count(have_name ? server_name : std::string())) {
    return kit::Fail("reality: server name not accepted");
  }
  if (share.empty()) return kit::Fail("reality: no X25519 key share");
  Authenticated out;
  KIT_ASSIGN_OR_RETURN(out.auth_key, AuthKey(keys.private_key, share, random));
  std::vector<uint8_t> zeroed(hello.begin(), hello.end());
  // session_id is a view into hello, so the pointer difference is its offset in the copy too: 1
  // type + 3 length + 2 version + 32 random + 1 id length = 39.
  const size_t at = static_cast<size_t>(session_id.data() - hello.data());
  // The client seals the session id over a hello in which this field is still zero. The same 32
  // bytes must be cleared before opening, or even a genuine client would fail.
  std::fill(zeroed.begin() + static_cast<long>(at), zeroed.begin() + static_cast<long>(at + 32), 0);
  auto plain = OpenSessionId(out.auth_key, random, session_id, zeroed);
  if (!plain) return kit::Fail("reality: session id does not open");
  // Plaintext layout: bytes 0 to 2 are the client version, byte 3 is not looked at, bytes 4 to 7
  // are big-endian Unix seconds, bytes 8 to 15 are the short id.
  std::copy(plain->begin(), plain->begin() + 3, out.client_version.begin());
  const uint32_t secs = kit::GetU32BE(plain->data() + 4);
  out.client_time = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
  std::copy(plain->begin() + 8, plain->end(), out.short_id.begin());
  OPENSSL_cleanse(plain->data(), plain->size());
  if (keys.max_time_difference.count() > 0) {
    // The earlier time is taken from the later one, so a clock that is ahead and one that is
    // behind get the same allowance. A limit of zero or less skips the check.
    const auto diff = out.client_time > now ? out.client_time - now : now - out.client_time;
    if (diff > keys.max_time_difference) return kit::Fail("reality: client time out of range");
  }
  if (!keys.short_ids.count(out.short_id)) return kit::Fail("reality: short id not accepted");
  out.server_name = std::move(server_name);
  return out;
}

// Keeps nothing between calls: the caller passes everything received so far and calls again when
// more has come. Payloads of successive records are joined, because a hello may be split over
// several.
HelloScan ScanClientHello(std::span<const uint8_t> data) {
  HelloScan out;
  std::vector<uint8_t> hs;
  size_t p = 0;
  while (data.size() - p >= 5) {
    const uint8_t* h = data.data() + p;
    // The last two bytes of the five-byte record header are a big-endian length. For 22 3 1 0 44
    // it is 44, and the whole record takes 49 bytes.
    const size_t len = static_cast<size_t>(h[3] << 8 | h[4]);
    if (h[0] != 22 || h[1] != 3 || len == 0 || len > 16384) {
      out.state = HelloScan::kNotHello;
      return out;
    }
    // A record that is only partly here leaves the state at its initial value, which the caller
    // takes as a request for more bytes.
    if (data.size() - p - 5 < len) break;
    hs.insert(hs.end(), h + 5, h + 5 + len);
    p += 5 + len;
    if (hs.size() >= 4) {
      // This 24-bit length does not count the four header bytes, hence the 4 + msg below. A wrong
      // type or an oversized hello is refused without waiting for its remaining records.
      const size_t msg = static_cast<size_t>(hs[1] << 16 | hs[2] << 8 | hs[3]);
      // Anything after the hello in its last record is not what a client sends.
      if (hs[0] != 1 || 4 + msg > kMaxHelloSize || hs.size() > 4 + msg) {
        out.state = HelloScan::kNotHello;
        return out;
      }
      if (hs.size() == 4 + msg) {
        out.state = HelloScan::kDone;
        out.hello = std::move(hs);
        // Counts raw input including record headers, so it is larger than the hello itself;
        // Handshake cuts its buffer at this point.
        out.consumed = p;
        return out;
      }
    }
  }
  // Records of a hello this size have arrived and it is still not whole.
  if (hs.size() >= kMaxHelloSize) out.state = HelloScan::kNotHello;
  return out;
}

}  // namespace pelorix::common::tls::reality

namespace pelorix::common::tls {
namespace {

using kit::async::Task;
using Clock = std::chrono::system_clock;

// An Ed25519 key and a certificate for it, whose signature bits (the last 64 bytes of its DER)
// are replaced per client by the keyed proof.
struct ProofCertificate {
  std::shared_ptr<EVP_PKEY> key;
  // The message of the keyed proof in ServerConfigFor.
  std::array<uint8_t, 32> public_key{};
  std::vector<uint8_t> der;
};

kit::Result<ProofCertificate> MakeProofCertificate() {
  ProofCertificate out;
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> kctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &raw) != 1) {
    return kit::Fail("reality: cannot generate the certificate key");
  }
  // From here the shared pointer owns the key, on the error returns too; raw only borrows it.
  out.key.reset(raw, EVP_PKEY_free);
  size_t len = out.public_key.size();
  if (EVP_PKEY_get_raw_public_key(raw, out.public_key.data(), &len) != 1 || len != 32) {
    return kit::Fail("reality: cannot read the certificate key");
  }
  std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), X509_free);
  const auto now = Clock::to_time_t(Clock::now());
  // Version value 2 means X.509 v3. Ed25519 takes no separate digest, hence the null one given to
  // X509_sign. Signing puts a 64-byte signature at the end of the DER, the room that the proof
  // later fills.
  if (!cert || X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + 3600L * 24 * 365) ||
      X509_set_pubkey(cert.get(), raw) != 1 ||
      X509_sign(cert.get(), raw, nullptr) <= 0) {
    return kit::Fail("reality: cannot make the certificate");
  }
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it must go back through
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  // Catches the negative result of a failed encoding as well, and guarantees that the 64 bytes
  // overwritten later lie inside the buffer.
  if (n <= 64) return kit::Fail("reality: cannot encode the certificate");
  out.der.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

class RealityServerConfig final : public ServerConfig,
                                  public std::enable_shared_from_this<RealityServerConfig> {
 public:
  struct Settings {
    reality::ServerKeys keys;
    std::string server_name;
    std::vector<std::string> alpn;
    std::vector<uint16_t> cipher_suites;
    adapter::DialerPtr dialer;
    kit::net::Socksaddr dest;
    log::ContextLoggerPtr logger;
    ProofCertificate proof;
    std::function<Clock::time_point()> now;  // empty: the local clock
  };
  explicit RealityServerConfig(std::shared_ptr<Settings> s) : s_(std::move(s)) {}

  std::string ServerName() const override { return s_->server_name; }
  std::vector<std::string> NextProtos() const override { return s_->alpn; }
  // The accepted names stay as they were built.
  void SetServerName(std::string name) override { s_->server_name = std::move(name); }
  // The list is copied when a handshake builds its TLS config, so a change also reaches handshakes
  // that have not yet got that far.
  void SetNextProtos(std::vector<std::string> protos) override { s_->alpn = std::move(protos); }
  kit::Status Start() override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }

  Task<kit::Result<ConnPtr>> Handshake(ContextPtr ctx, ConnPtr conn) override {
    // Settings live as long as any connection that uses them.
    auto s = s_;
    if (!ctx) ctx = kit::async::Context::Background();
    const std::string remote = conn->RemoteAddr().ToString();
    s->logger->Trace("REALITY remoteAddr: ", remote);
    // The target is dialled before anything is read from the client, so while it is unreachable
    // even clients with the right keys are turned away.
    auto target = co_await s->dialer->DialContext(ctx, "tcp", s->dest);
    if (!target) {
      conn->Close();
      co_return kit::Fail(kit::Wrapf(target.error(), "REALITY: failed to dial dest"));
    }
    ConnPtr dest = std::move(*target);

    // The client's first bytes go on to the target as they come, until a whole hello is here;
    // a client that does not send one in the caller's time is dropped.
    std::vector<uint8_t> buf;
    std::vector<std::byte> chunk(16 * 1024);
    reality::HelloScan scan;
    // Closing the connection is what wakes a pending Read when the context ends; that read fails
    // and the loop leaves through its error branch. The callback holds its own reference to conn.
    auto stop = ctx->AfterFunc([conn] { conn->Close(); });
    while (scan.state == reality::HelloScan::kNeedMore) {
      auto n = co_await conn->Read(chunk);
      if (!n) {
        conn->Close();
        dest->Close();
        s->logger->Trace("REALITY remoteAddr: ", remote, " ended before its hello: ",
                         n.error().Message());
        co_return kit::Fail("REALITY: processed invalid connection");
      }
      auto got = std::span(chunk).first(*n);
      // Forwarding comes before scanning, so if the client must be relayed the target already has
      // every byte and nothing is replayed. A failed write leaves the state at kNeedMore, which
      // skips authentication and leads to the relay.
      if (!(co_await dest->Write(got))) break;
      auto bytes = std::as_bytes(got);
      buf.insert(buf.end(), reinterpret_cast<const uint8_t*>(bytes.data()),
                 reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size());
      scan = reality::ScanClientHello(buf);
    }
    // From here the caller's deadline no longer closes conn through this callback, which would
    // otherwise cut a relay short.
    stop.Stop();
    if (scan.state == reality::HelloScan::kDone) {
      auto auth =
          reality::AuthenticateHello(scan.hello, s->keys, s->now ? s->now() : Clock::now());
      if (auth) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                              auth->client_time.time_since_epoch())
                              .count();
        s->logger->Trace("REALITY remoteAddr: ", remote, " clientVer: ",
                         static_cast<int>(auth->client_version[0]), ".",
                         static_cast<int>(auth->client_version[1]), ".",
                         static_cast<int>(auth->client_version[2]), " clientTime: ", secs,
                         " shortId: ", fmt::format("{:02x}", fmt::join(auth->short_id, "")));
        // The target has seen the hello, but whatever it answers is dropped: the session from here
        // on is the server's own.
        dest->Close();
        auto config = ServerConfigFor(*s, auth->auth_key);
        // Wiped only after ServerConfigFor has derived the proof from it.
        OPENSSL_cleanse(auth->auth_key.data(), auth->auth_key.size());
        // Bytes behind the hello's last record have already left the socket, so the TLS server
        // gets them separately. With 55 bytes in buf and 49 consumed, the last 6 are handed over.
        std::vector<uint8_t> pending(buf.begin() + static_cast<long>(scan.consumed), buf.end());
        auto tls = co_await kit::tls::ServerHandshake(ctx, conn, std::move(scan.hello),
                                                      std::move(pending), std::move(config));
        s->logger->Trace("REALITY remoteAddr: ", remote, " handshake complete: ", bool(tls));
        co_return tls;
      }
      s->logger->Trace("REALITY remoteAddr: ", remote, " ", auth.error().Message());
    }
    // Reached by data that is no hello, by a hello that fails authentication and by a failed write
    // to the target. The caller gets its error only once the relay has ended.
    co_await RelayToTarget(conn, dest);
    s->logger->Trace("REALITY remoteAddr: ", remote, " relayed to the target");
    co_return kit::Fail("REALITY: processed invalid connection");
  }

 private:
  static std::shared_ptr<const kit::tls::ServerConfig> ServerConfigFor(
      const Settings& s, const std::array<uint8_t, 32>& auth_key) {
    auto c = std::make_shared<kit::tls::ServerConfig>();
    // A copy, because the proof differs for each client while the settings are shared between
    // handshakes.
    std::vector<uint8_t> der = s.proof.der;
    unsigned int len = 0;
    // HMAC-SHA512 yields 64 bytes, exactly the size of the Ed25519 signature it replaces. A client
    // with the same auth key can recompute it from the public key in the certificate.
    HMAC(EVP_sha512(), auth_key.data(), static_cast<int>(auth_key.size()),
         s.proof.public_key.data(), s.proof.public_key.size(), der.data() + der.size() - 64, &len);
    c->certificate_chain.push_back(std::move(der));
    c->private_key = s.proof.key;
    c->sign_unoffered_scheme = true;
    c->alpn = s.alpn;
    c->cipher_suites = s.cipher_suites;
    return c;
  }

  // Both ways until both end, the time limit passes or either way carried its byte limit.
  static Task<void> RelayToTarget(ConnPtr conn, ConnPtr dest) {
    // Built on the background context instead of the caller's, so a relay can outlast the
    // handshake deadline and ends by its own limits.
    auto ctx = kit::async::WithTimeout(kit::async::Context::Background(),
                                       reality::kRelayTimeLimit);
    // One counter for each direction, owned jointly with the callback. The limit applies to each
    // alone, not to their sum.
    auto counts = std::make_shared<std::array<std::atomic<uint64_t>, 2>>();
    kit::net::RelayOptions o;
    o.ctx = ctx;
    o.on_bytes = [counts, ctx](bool a_to_b, size_t n) {
      if ((*counts)[a_to_b ? 0 : 1] += n; (*counts)[a_to_b ? 0 : 1] > reality::kRelayByteLimit) {
        ctx->Cancel();
      }
    };
    (void)co_await kit::net::Relay(conn, dest, std::move(o));
    ctx->Cancel();
    conn->Close();
    dest->Close();
  }

  std::shared_ptr<Settings> s_;
};

}  // namespace

// Requires options.reality to be set, as it is dereferenced at once. The first bad option decides
// the error, and the dialer and certificate are built only after all option checks have passed.
kit::Result<ServerConfigPtr> NewRealityServer(const ContextPtr& ctx, log::ContextLoggerPtr logger,
                                              const option::InboundTLSOptions& options) {
  const auto& r = *options.reality;
  if (options.acme && !options.acme->domain.empty()) {
    return kit::Fail("acme is unavailable in reality");
  }
  auto s = std::make_shared<RealityServerConfig::Settings>();
  s->logger = logger ? std::move(logger) : log::NopFactory()->Logger();
  s->server_name = options.server_name;
  s->now = ClockFromContext(ctx);
  s->alpn.assign(options.alpn.begin(), options.alpn.end());
  // The handshake is TLS 1.3 whatever the versions say; they are still checked.
  if (!options.min_version.empty()) {
    auto v = ParseTLSVersion(options.min_version);
    if (!v) return kit::Fail(kit::Wrapf(v.error(), "parse min_version"));
  }
  if (!options.max_version.empty()) {
    auto v = ParseTLSVersion(options.max_version);
    if (!v) return kit::Fail(kit::Wrapf(v.error(), "parse max_version"));
  }
  KIT_ASSIGN_OR_RETURN(s->cipher_suites, CipherSuiteIds({options.cipher_suites.begin(),
                                                          options.cipher_suites.end()}));
  if (!options.certificate.empty() || !options.certificate_path.empty()) {
    return kit::Fail("certificate is unavailable in reality");
  }
  if (!options.key.empty() || !options.key_path.empty()) {
    return kit::Fail("key is unavailable in reality");
  }
  s->dest = r.handshake.server.Build();
  s->keys.server_names = {options.server_name};
  auto key = reality::DecodeBase64Url(r.private_key);
  if (!key) return kit::Fail(kit::Wrapf(key.error(), "decode private key"));
  // Text can be valid base64 and still have the wrong length: 31 encoded bytes decode well and
  // stop here, with a message of their own.
  if (key->size() != 32) return kit::Fail("invalid private key");
  std::copy(key->begin(), key->end(), s->keys.private_key.begin());
  OPENSSL_cleanse(key->data(), key->size());
  s->keys.max_time_difference = r.max_time_difference;
  size_t i = 0;
  for (const auto& text : r.short_id) {
    bool too_long = false;
    auto id = reality::DecodeShortId(text, too_long);
    // too_long separates an id with too many digits from one that is not proper hex; the index in
    // either message counts from zero.
    if (!id && too_long) return kit::Fail(kit::Errorf("invalid short_id[{}]: {}", i, text));
    if (!id) return kit::Fail(kit::Wrapf(id.error(), "decode short_id[{}]: {}", i, text));
    s->keys.short_ids.insert(*id);
    ++i;
  }
  // Without configured ids, eight zero bytes become the one accepted value, which matches a client
  // whose short id is empty.
  if (r.short_id.empty()) s->keys.short_ids.insert(std::array<uint8_t, 8>{});
  dialer::DialerBuildOptions d;
  d.context = ctx;
  d.dialer_options = r.handshake.dialer;
  d.domain_server = r.handshake.server.ServerIsDomain();
  KIT_ASSIGN_OR_RETURN(s->dialer, dialer::NewWithOptions(std::move(d)));
  KIT_ASSIGN_OR_RETURN(s->proof, MakeProofCertificate());
  return ServerConfigPtr(std::make_shared<RealityServerConfig>(std::move(s)));
}

}  // namespace pelorix::common::tls
