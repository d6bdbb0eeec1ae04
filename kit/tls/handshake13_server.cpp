// The server's TLS 1.3 handshake (RFC 8446): X25519 or P-256 key shares, a HelloRetryRequest
// when the client shared none the server takes, one certificate, no resumption. Encrypted
// Client Hello is opened here when the configuration has keys. The record layer and key
// schedule are the client's.
#include <openssl/crypto.h>

#include <cstring>
#include <optional>
#include <tuple>

#include "kit/tls/ech.h"
#include "kit/tls/internal/engine.h"
#include "kit/tls/server.h"

namespace kit::tls {
namespace internal {

namespace {

// Used when the configuration lists no suites, in order of preference.
constexpr uint16_t kDefaultSuites[] = {0x1301, 0x1302, 0x1303};
// Key-share groups the server takes, in its preference order.
constexpr uint16_t kServerGroups[] = {0x001d, 0x0017};

// Big-endian, as TLS integers are: 0x0304 becomes 03 04. Higher bits are dropped, so a length must
// fit in 16 bits.
void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put24(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  Put16(b, v & 0xffff);
}
void PutExtension(Bytes& b, uint16_t type, ByteView data) {
  Put16(b, type);
  Put16(b, data.size());
  b.insert(b.end(), data.begin(), data.end());
}

// A ServerHello (RFC 8446 4.1.3), also the form of a HelloRetryRequest (4.1.4): the legacy
// version, `random`, the client's `session_id` echoed, `suite`, no compression, and the
// extensions supported_versions (TLS 1.3) and key_share holding `key_share`, then `more` (whole
// extensions, last in the message).
Bytes ServerHelloMessage(ByteView random, ByteView session_id, uint16_t suite, ByteView key_share,
                         ByteView more = {}) {
  Bytes body;
  Put16(body, 0x0303);
  // `random` has no length prefix on the wire, so it must be exactly 32 bytes.
  body.insert(body.end(), random.begin(), random.end());
  body.push_back(static_cast<uint8_t>(session_id.size()));
  body.insert(body.end(), session_id.begin(), session_id.end());
  Put16(body, suite);
  body.push_back(0);
  Bytes exts;
  PutExtension(exts, ext::kSupportedVersions, Bytes{0x03, 0x04});
  PutExtension(exts, ext::kKeyShare, key_share);
  exts.insert(exts.end(), more.begin(), more.end());
  Put16(body, exts.size());
  body.insert(body.end(), exts.begin(), exts.end());
  return Msg(kServerHelloMsg, body);
}

}  // namespace

// What the server's handshake carries from one step to the next.
struct EngineConn::ServerSide {
  Bytes ch;           // the ClientHello that counts (the inner one when ECH was opened)
  ClientHello hello;  // parsed
  // Set when a hello was opened here, and kept because opening the second hello after a retry
  // needs the state of the first.
  std::optional<EchOpened> ech;
  // Can be true with `ech` empty, when the configuration alone asks for the acceptance signal.
  bool ech_accept = false;
  std::vector<uint16_t> groups;  // key-share groups taken, in preference order
  // Set by PickKeyShare; SendServerHello dereferences it without a check.
  std::optional<KeyShareEntry> peer;
  // Limits the handshake to one HelloRetryRequest and pins the suite it named.
  bool retried = false;
  uint16_t scheme = 0;
  std::string alpn;
  // Kept past the server's flight because checking the client's Finished needs the client secret.
  HandshakeSecrets hs;
};

// Where the server's handshake is.
struct EngineConn::ServerFlow {
  enum class Step { kClientHello, kSecondClientHello, kClientFinished };
  Step step = Step::kClientHello;
  ServerSide s;
};

// Must run before ServerStep, which dereferences `server_flow_`.
Status EngineConn::ServerStart() {
  server_flow_ = std::make_shared<ServerFlow>();
  return Ok();
}

// Takes one whole handshake message, header included, and appends what is to be sent to `out`. A
// retry inserts kSecondClientHello between the first hello and the client's Finished.
Status EngineConn::ServerStep(const Bytes& m, Bytes& out) {
  ServerFlow& q = *server_flow_;
  switch (q.step) {
    case ServerFlow::Step::kClientHello:
      if (m[0] != kClientHelloMsg) {
        return Fail(Error("tls: unexpected message instead of ClientHello"));
      }
      KIT_TRY(OnClientHello(q.s, m));
      return ServerAnswer(out);
    case ServerFlow::Step::kSecondClientHello:
      KIT_TRY(OnSecondClientHello(q.s, m));
      return ServerAnswer(out);
    case ServerFlow::Step::kClientFinished:
      return OnClientFinished(q.s, m);
  }
  return Ok();
}

// Serves both the first and the second hello. The suite comes first because a retry needs its id
// and hash; without a usable key share the flow then waits for another hello.
Status EngineConn::ServerAnswer(Bytes& out) {
  ServerFlow& q = *server_flow_;
  ServerSide& s = q.s;
  KIT_TRY(ChooseSuite(s));
  if (!PickKeyShare(s)) {
    KIT_TRY(SendHelloRetryRequest(s, out));
    q.step = ServerFlow::Step::kSecondClientHello;
    return Ok();
  }
  KIT_TRY(CheckClientOffer(s));
  KIT_TRY(SendServerHello(s, out));
  KIT_TRY(SendServerFlight(s, out));
  // Only the read side changes here, for the client's Finished. SendServerHello already switched
  // the write side.
  KIT_TRY(SetKeys13(s.hs.client, false));
  q.step = ServerFlow::Step::kClientFinished;
  return Ok();
}

// Parses the hello and, when ECH opens, puts the inner message and its parsed form in place of the
// outer ones, so the later steps and the transcript work on the inner hello.
Status EngineConn::OnClientHello(ServerSide& s, Bytes ch) {
  const ServerConfig& cfg = *server_;
  KIT_ASSIGN_OR_RETURN(s.hello, ParseClientHello(ch));
  s.ch = std::move(ch);
  // Taken before ECH is tried, so this is the random of the hello as it was received.
  if (quic) quic->client_random.assign(s.hello.random.begin(), s.hello.random.end());
  s.ech_accept = cfg.ech_accept;
  if (!cfg.ech_keys.empty() && s.hello.Find(ext::kEncryptedClientHello)) {
    // If nothing opens, the handshake goes on with the outer hello, and SendServerFlight may then
    // offer retry configurations.
    if (auto opened = OpenEch(cfg.ech_keys, s.hello)) {
      s.ech = std::move(*opened);
      s.ch = s.ech->inner_message;
      s.hello = s.ech->inner;
      s.ech_accept = true;
    }
  }
  s.groups = cfg.groups;
  if (s.groups.empty()) s.groups.assign(std::begin(kServerGroups), std::end(kServerGroups));
  return Ok();
}

Status EngineConn::ChooseSuite(ServerSide& s) {
  if (!Contains(DecodeU16List(s.hello.Find(ext::kSupportedVersions), 1), 0x0304)) {
    return Fail(Error("tls: client offered only unsupported versions"));
  }
  // The HelloRetryRequest already named the suite, and its hash already shaped the transcript, so
  // the second hello may not lead to another choice.
  if (s.retried) {
    if (!Contains(s.hello.cipher_suites, suite_->id)) {
      return Fail(Error("tls: client changed the cipher suites after HelloRetryRequest"));
    }
    return Ok();
  }
  std::vector<uint16_t> prefs = server_->cipher_suites;
  if (prefs.empty()) prefs.assign(std::begin(kDefaultSuites), std::end(kDefaultSuites));
  // The server's order decides: with the defaults, a client offering 0x1303 before 0x1301 gets
  // 0x1301.
  for (uint16_t id : prefs) {
    const SuiteInfo* info = FindSuite(id);
    if (info && info->tls13 && Contains(s.hello.cipher_suites, id)) {
      suite_ = info;
      break;
    }
  }
  if (!suite_) return Fail(Error("tls: no cipher suite supported by both client and server"));
  md_ = HashForSuite(suite_->id);
  tls13_ = true;
  return Ok();
}

// Walks the server's groups in the outer loop, so its order wins over the client's. A preferred
// group without a share is passed over rather than requested: with the defaults, a client that
// shares only 0x0017 gets 0x0017 and no retry.
bool EngineConn::PickKeyShare(ServerSide& s) {
  const std::vector<KeyShareEntry> shares = s.hello.KeyShares();
  for (uint16_t g : s.groups) {
    for (const auto& share : shares) {
      if (share.group == g) {
        s.peer = share;
        return true;
      }
    }
  }
  return false;
}

// Asks for a share in the first server group that the client also lists as supported. It needs
// `suite_` and `md_`, which ChooseSuite sets.
Status EngineConn::SendHelloRetryRequest(ServerSide& s, Bytes& out) {
  const auto supported = DecodeU16List(s.hello.Find(ext::kSupportedGroups), 2);
  uint16_t wanted = 0;
  for (uint16_t g : s.groups) {
    if (!wanted && Contains(supported, g)) wanted = g;
  }
  if (s.retried || !wanted) return Fail(Error("tls: no key share for a supported group"));
  // Acceptance set by configuration alone leaves no opened state with which to read the second
  // hello.
  if (s.ech_accept && !s.ech) {
    return Fail(Error("tls: a HelloRetryRequest needs the ECH keys to open the second hello"));
  }
  // HelloRetryRequest (RFC 8446 4.1.4): the transcript restarts with the hash of the hello.
  Bytes group;
  // In a HelloRetryRequest the key_share extension holds just the group id, with no key.
  Put16(group, wanted);
  // The ECH extension's eight bytes, the last of the message, take the confirmation below.
  Bytes ech;
  if (s.ech) PutExtension(ech, ext::kEncryptedClientHello, Bytes(8, 0));
  Bytes hrr = ServerHelloMessage(kRetryRandom, s.hello.session_id, suite_->id, group, ech);
  transcript_ = MessageHash(md_, s.ch);
  if (s.ech) {
    // The inner hello was taken: say so, as the ServerHello would.
    Bytes th = transcript_;
    // Hashed while the eight bytes are still zero. The confirmation then overwrites them, and only
    // that final form joins the real transcript below.
    th.insert(th.end(), hrr.begin(), hrr.end());
    Bytes confirm = EchRetryConfirmation(HashSize(md_) == 48, s.hello.random, Hash(md_, th));
    std::copy(confirm.begin(), confirm.end(), hrr.end() - 8);
  }
  AddTranscript(hrr);
  Plain(kHandshake, 0x0303, hrr, out);
  SendCompatibilityCcs(s.hello.session_id, out);
  s.retried = true;
  return Ok();
}

// Replaces the stored hello with the second one, which joins the transcript later, in
// SendServerHello. The first hello must still be in `s.hello` when the session ids are compared.
Status EngineConn::OnSecondClientHello(ServerSide& s, Bytes ch2) {
  if (ch2[0] != kClientHelloMsg) {
    return Fail(Error("tls: unexpected message instead of the second ClientHello"));
  }
  KIT_ASSIGN_OR_RETURN(ClientHello hello2, ParseClientHello(ch2));
  if (hello2.session_id != s.hello.session_id) {
    return Fail(Error("tls: client changed the session id after HelloRetryRequest"));
  }
  // Once the first hello was opened, the second must open too; a failure ends the handshake
  // instead of falling back to the outer hello.
  if (s.ech) {
    KIT_ASSIGN_OR_RETURN(EchOpened opened, OpenEchRetry(*s.ech, hello2));
    s.ch = opened.inner_message;
    s.hello = std::move(opened.inner);
  } else {
    s.ch = std::move(ch2);
    s.hello = std::move(hello2);
  }
  return Ok();
}

// Settles what the flight depends on: signature scheme, QUIC parameters, ALPN and server name. It
// runs before the ServerHello is built, so a refusal here sends none.
Status EngineConn::CheckClientOffer(ServerSide& s) {
  const ServerConfig& cfg = *server_;
  if (cfg.certificate_chain.empty() || !cfg.private_key) {
    return Fail(Error("tls: no certificate configured"));
  }
  s.scheme = SchemeForKey(cfg.private_key.get());
  if (!s.scheme) return Fail(Error("tls: unsupported certificate key"));
  if (!cfg.sign_unoffered_scheme &&
      !Contains(DecodeU16List(s.hello.Find(ext::kSignatureAlgorithms), 2), s.scheme)) {
    return Fail(Error("tls: peer doesn't support the certificate's signature algorithm"));
  }
  if (quic) {
    // QUIC has no middlebox compatibility mode (RFC 9001 8.4) and needs the peer's parameters.
    if (!s.hello.session_id.empty())
      return Fail(Error("tls: a QUIC client sent a legacy session id"));
    const Extension* tp = s.hello.Find(kQuicTransportParameters);
    if (!tp) return Fail(Error("tls: missing extension: quic_transport_parameters"));
    quic->peer_parameters = tp->data;
    quic->peer_parameters_seen = true;
  }
  const auto offered_alpn = DecodeAlpn(s.hello.Find(ext::kAlpn));
  // The server's order wins, and the empty() test keeps the first match: "h2" then "http/1.1" in
  // the configuration gives "h2" however the client ordered them. Without QUIC, no match just
  // leaves ALPN out.
  for (const auto& p : cfg.alpn) {
    if (s.alpn.empty() &&
        std::find(offered_alpn.begin(), offered_alpn.end(), p) != offered_alpn.end()) {
      s.alpn = p;
    }
  }
  if (quic && s.alpn.empty()) return Fail(Error("tls: no application protocol"));
  // Only the first entry is read, and only if its type is 0, a host name. A truncated name is not
  // stored.
  if (const Extension* sni = s.hello.Find(ext::kServerName)) {
    ByteReader r{sni->data};
    ByteReader list{r.Vec(2)};
    if (list.U8() == 0) {
      ByteView name = list.Vec(2);
      if (list.ok()) state.server_name.assign(name.begin(), name.end());
    }
  }
  return Ok();
}

// Makes a fresh key in the client's group, sends the ServerHello in plaintext and switches writing
// to the handshake keys.
Status EngineConn::SendServerHello(ServerSide& s, Bytes& out) {
  KIT_ASSIGN_OR_RETURN(auto mine, KeyShare::Generate(s.peer->group, random));
  KIT_ASSIGN_OR_RETURN(Secret shared, mine->Agree(s.peer->public_key));
  uint8_t server_random[32];
  random(server_random);
  Bytes ks;
  // A key_share entry is group, length and key; for X25519 that is 00 1d 00 20 and 32 key bytes.
  Put16(ks, s.peer->group);
  Put16(ks, mine->public_key().size());
  ks.insert(ks.end(), mine->public_key().begin(), mine->public_key().end());
  Bytes sh = ServerHelloMessage(server_random, s.hello.session_id, suite_->id, ks);
  if (s.ech_accept) {
    // The last 8 bytes of the random confirm the inner hello; they are zero while hashed.
    const auto confirm_at = sh.begin() + static_cast<long>(kServerRandomAt + 24);
    std::fill(confirm_at, confirm_at + 8, 0);
    // Works on a copy, since the real transcript must hold the ServerHello with the confirmation
    // filled in, not the zeroed form hashed here.
    Bytes th = transcript_;
    th.insert(th.end(), s.ch.begin(), s.ch.end());
    th.insert(th.end(), sh.begin(), sh.end());
    Bytes confirm = EchAcceptConfirmation(HashSize(md_) == 48, s.hello.random, Hash(md_, th));
    std::copy(confirm.begin(), confirm.end(), confirm_at);
    state.ech_accepted = true;
  }
  // Both hellos are added only now that `sh` is final. After a retry the transcript already holds
  // the first hello's hash and the HelloRetryRequest.
  AddTranscript(s.ch);
  AddTranscript(sh);
  state.version = 0x0304;
  state.cipher_suite = suite_->id;
  state.negotiated_protocol = s.alpn;
  s.hs = DeriveHandshakeSecrets(md_, shared, TranscriptHash());
  shared.Wipe();
  Plain(kHandshake, 0x0303, sh, out);
  SendCompatibilityCcs(s.hello.session_id, out);
  return SetKeys13(s.hs.server, true);
}

// Sends EncryptedExtensions, Certificate, CertificateVerify and Finished in that order. The
// signature and the MAC cover what came before them, so reordering these steps breaks the
// handshake.
Status EngineConn::SendServerFlight(ServerSide& s, Bytes& out) {
  const ServerConfig& cfg = *server_;
  Bytes ee_exts;
  if (!s.alpn.empty()) PutExtension(ee_exts, ext::kAlpn, EncodeAlpn({s.alpn}));
  if (quic) PutExtension(ee_exts, kQuicTransportParameters, quic->local_parameters);
  // Retry configurations go only to a client that sent ECH and was not accepted, so that it can
  // try again with current keys.
  if (!s.ech_accept && !cfg.ech_retry_configs.empty() && s.hello.Find(ext::kEncryptedClientHello)) {
    PutExtension(ee_exts, ext::kEncryptedClientHello, cfg.ech_retry_configs);
  }
  Bytes ee_body;
  Put16(ee_body, ee_exts.size());
  ee_body.insert(ee_body.end(), ee_exts.begin(), ee_exts.end());
  KIT_TRY(SealHandshake(Msg(kEncryptedExtensions, ee_body), out));

  Bytes list;
  for (const auto& der : cfg.certificate_chain) {
    Put24(list, der.size());
    list.insert(list.end(), der.begin(), der.end());
    // An empty extension list for this certificate: a 1000-byte one takes 3 + 1000 + 2 = 1005
    // bytes.
    Put16(list, 0);
  }
  Bytes cert_body = {0};
  Put24(cert_body, list.size());
  cert_body.insert(cert_body.end(), list.begin(), list.end());
  KIT_TRY(SealHandshake(Msg(kCertificateMsg, cert_body), out));

  KIT_ASSIGN_OR_RETURN(Bytes sig, SignHandshake(cfg.private_key.get(), s.scheme,
                                                ServerVerifyContent(TranscriptHash())));
  Bytes cv_body;
  Put16(cv_body, s.scheme);
  Put16(cv_body, sig.size());
  cv_body.insert(cv_body.end(), sig.begin(), sig.end());
  KIT_TRY(SealHandshake(Msg(kCertificateVerify, cv_body), out));

  KIT_TRY(SealHandshake(Msg(kFinished, FinishedMac(md_, s.hs.server, TranscriptHash())), out));
  // The client's secret comes first in the pair, and here it is the one to read with. Neither is
  // installed until OnClientFinished, as the client's Finished still uses the handshake keys.
  std::tie(read_secret_, write_secret_) =
      DeriveApplicationSecrets(md_, s.hs.handshake, TranscriptHash());
  if (quic) exporter_secret = DeriveExporterSecret(md_, s.hs.handshake, TranscriptHash());
  return Ok();
}

Status EngineConn::OnClientFinished(ServerSide& s, const Bytes& cf) {
  if (cf[0] != kFinished) return Fail(Error("tls: unexpected message instead of Finished"));
  // No client certificate is requested, so the transcript still ends with the server's own
  // Finished, just where the client computed its MAC.
  Bytes expected = FinishedMac(md_, s.hs.client, TranscriptHash());
  if (cf.size() != 4 + expected.size() ||
      CRYPTO_memcmp(cf.data() + 4, expected.data(), expected.size()) != 0) {
    return Fail(Error("tls: invalid client finished hash"));
  }
  if (!hs_buf_.empty()) return Fail(Error("tls: handshake data across a key change"));
  // The server moves to application keys in both directions only after the client's Finished has
  // been verified.
  KIT_TRY(SetKeys13(write_secret_, true));
  KIT_TRY(SetKeys13(read_secret_, false));
  OPENSSL_cleanse(transcript_.data(), transcript_.size());
  transcript_.clear();
  state.handshake_complete = true;
  return Ok();
}

}  // namespace internal

// The lambdas hold references to the parameters, which live in the coroutine's frame until the
// co_await finishes. Both move from what they capture, so each may run only once.
async::Task<Result<net::ConnPtr>> ServerHandshake(async::ContextPtr ctx, net::ConnPtr raw,
                                                  std::vector<uint8_t> client_hello,
                                                  std::vector<uint8_t> pending,
                                                  std::shared_ptr<const ServerConfig> config) {
  co_return co_await internal::Shake(
      std::move(ctx), raw,
      [&] { return std::make_shared<internal::EngineConn>(raw, std::move(config), pending); },
      [&](internal::EngineConn& c) { return c.RunHandshake(std::move(client_hello)); });
}

}  // namespace kit::tls
