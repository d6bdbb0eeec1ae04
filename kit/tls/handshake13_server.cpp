// The server's TLS 1.3 handshake (RFC 8446): X25519 or P-256 key shares, a HelloRetryRequest
// when the client shared none the server takes, one certificate, no resumption. Encrypted
// Client Hello is opened here when the configuration has keys. The record layer and key
// schedule are the client's.
#include <openssl/crypto.h>

#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <optional>
#include <tuple>

#include "kit/tls/ech.h"
#include "kit/tls/internal/engine.h"
#include "kit/tls/server.h"

namespace kit::tls {
namespace internal {

namespace {

constexpr uint16_t kDefaultSuites[] = {0x1301, 0x1302, 0x1303};
// Key-share groups the server takes, in its preference order.
constexpr uint16_t kServerGroups[] = {0x001d, 0x0017};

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

}  // namespace

Task<Status> EngineConn::RunServerHandshake(Bytes ch) {
  ex_ = co_await boost::asio::this_coro::executor;
  const ServerConfig& cfg = *server_;
  if (ch.empty()) {
    KIT_CO_ASSIGN_OR_RETURN(ch, co_await ReadHandshake());
    if (ch[0] != kClientHelloMsg)
      co_return Fail(Error("tls: unexpected message instead of ClientHello"));
  }
  KIT_CO_ASSIGN_OR_RETURN(ClientHello hello, ParseClientHello(ch));
  if (quic) quic->client_random.assign(hello.random.begin(), hello.random.end());
  bool ech_accept = cfg.ech_accept;
  std::optional<EchOpened> ech;
  if (!cfg.ech_keys.empty() && hello.Find(ext::kEncryptedClientHello)) {
    if (auto opened = OpenEch(cfg.ech_keys, hello)) {
      ech = std::move(*opened);
      ch = ech->inner_message;
      hello = ech->inner;
      ech_accept = true;
    }
  }
  std::vector<uint16_t> prefs = cfg.cipher_suites;
  if (prefs.empty()) prefs.assign(std::begin(kDefaultSuites), std::end(kDefaultSuites));
  std::vector<uint16_t> groups = cfg.groups;
  if (groups.empty()) groups.assign(std::begin(kServerGroups), std::end(kServerGroups));
  std::vector<KeyShareEntry> shares;
  const KeyShareEntry* peer = nullptr;
  bool retried = false;
  bool sent_ccs = false;
  for (;;) {
    if (!Contains(DecodeU16List(hello.Find(ext::kSupportedVersions), 1), 0x0304)) {
      co_return Fail(Error("tls: client offered only unsupported versions"));
    }
    if (retried) {
      if (!Contains(hello.cipher_suites, suite_->id)) {
        co_return Fail(Error("tls: client changed the cipher suites after HelloRetryRequest"));
      }
    } else {
      for (uint16_t s : prefs) {
        const SuiteInfo* info = FindSuite(s);
        if (info && info->tls13 && Contains(hello.cipher_suites, s)) {
          suite_ = info;
          break;
        }
      }
      if (!suite_)
        co_return Fail(Error("tls: no cipher suite supported by both client and server"));
      md_ = HashForSuite(suite_->id);
      tls13_ = true;
    }
    shares = hello.KeyShares();
    for (uint16_t g : groups) {
      for (const auto& s : shares) {
        if (!peer && s.group == g) peer = &s;
      }
    }
    if (peer) break;
    const auto supported = DecodeU16List(hello.Find(ext::kSupportedGroups), 2);
    uint16_t wanted = 0;
    for (uint16_t g : groups) {
      if (!wanted && Contains(supported, g)) wanted = g;
    }
    if (retried || !wanted) co_return Fail(Error("tls: no key share for a supported group"));
    if (ech_accept && !ech) {
      co_return Fail(Error("tls: a HelloRetryRequest needs the ECH keys to open the second hello"));
    }

    // HelloRetryRequest (RFC 8446 4.1.4): the transcript restarts with the hash of the hello.
    Bytes body;
    Put16(body, 0x0303);
    body.insert(body.end(), std::begin(kRetryRandom), std::end(kRetryRandom));
    body.push_back(static_cast<uint8_t>(hello.session_id.size()));
    body.insert(body.end(), hello.session_id.begin(), hello.session_id.end());
    Put16(body, suite_->id);
    body.push_back(0);
    Bytes exts;
    PutExtension(exts, ext::kSupportedVersions, Bytes{0x03, 0x04});
    Bytes group;
    Put16(group, wanted);
    PutExtension(exts, ext::kKeyShare, group);
    size_t confirm_at = 0;
    if (ech) {
      PutExtension(exts, ext::kEncryptedClientHello, Bytes(8, 0));
      confirm_at = 4 + body.size() + 2 + exts.size() - 8;
    }
    Put16(body, exts.size());
    body.insert(body.end(), exts.begin(), exts.end());
    Bytes hrr = Msg(kServerHelloMsg, body);
    Bytes h1 = Hash(md_, ch);
    transcript_ = {254, 0, 0, static_cast<uint8_t>(h1.size())};
    AddTranscript(h1);
    if (ech) {
      // The inner hello was taken: say so, as the ServerHello would.
      Bytes th = transcript_;
      th.insert(th.end(), hrr.begin(), hrr.end());
      Bytes confirm = EchRetryConfirmation(HashSize(md_) == 48, hello.random, Hash(md_, th));
      std::copy(confirm.begin(), confirm.end(), hrr.begin() + static_cast<long>(confirm_at));
    }
    AddTranscript(hrr);
    Bytes out;
    Plain(kHandshake, 0x0303, hrr, out);
    if (!hello.session_id.empty() && !quic) {
      PlainRecords(kChangeCipherSpec, 0x0303, Bytes{1}, out);
      sent_ccs = true;
    }
    KIT_CO_TRY(co_await Send(std::move(out)));
    retried = true;

    Bytes ch2;
    do {
      KIT_CO_ASSIGN_OR_RETURN(ch2, co_await ReadHandshake(true));
    } while (ch2.empty());
    if (ch2[0] != kClientHelloMsg) {
      co_return Fail(Error("tls: unexpected message instead of the second ClientHello"));
    }
    KIT_CO_ASSIGN_OR_RETURN(ClientHello hello2, ParseClientHello(ch2));
    if (hello2.session_id != hello.session_id) {
      co_return Fail(Error("tls: client changed the session id after HelloRetryRequest"));
    }
    if (ech) {
      KIT_CO_ASSIGN_OR_RETURN(EchOpened opened, OpenEchRetry(*ech, hello2));
      ch = opened.inner_message;
      hello = std::move(opened.inner);
    } else {
      ch = std::move(ch2);
      hello = std::move(hello2);
    }
  }

  if (cfg.certificate_chain.empty() || !cfg.private_key) {
    co_return Fail(Error("tls: no certificate configured"));
  }
  const uint16_t scheme = SchemeForKey(cfg.private_key.get());
  if (!scheme) co_return Fail(Error("tls: unsupported certificate key"));
  if (!cfg.sign_unoffered_scheme &&
      !Contains(DecodeU16List(hello.Find(ext::kSignatureAlgorithms), 2), scheme)) {
    co_return Fail(Error("tls: peer doesn't support the certificate's signature algorithm"));
  }

  if (quic) {
    // QUIC has no middlebox compatibility mode (RFC 9001 8.4) and needs the peer's parameters.
    if (!hello.session_id.empty()) {
      co_return Fail(Error("tls: a QUIC client sent a legacy session id"));
    }
    const Extension* tp = hello.Find(kQuicTransportParameters);
    if (!tp) co_return Fail(Error("tls: missing extension: quic_transport_parameters"));
    quic->peer_parameters = tp->data;
    quic->peer_parameters_seen = true;
  }
  std::string alpn;
  const auto offered_alpn = DecodeAlpn(hello.Find(ext::kAlpn));
  for (const auto& p : cfg.alpn) {
    if (alpn.empty() &&
        std::find(offered_alpn.begin(), offered_alpn.end(), p) != offered_alpn.end()) {
      alpn = p;
    }
  }
  if (quic && alpn.empty()) co_return Fail(Error("tls: no application protocol"));
  if (const Extension* sni = hello.Find(ext::kServerName)) {
    Reader r{sni->data};
    Reader list{r.Vec(2)};
    if (list.U8() == 0) {
      ByteView name = list.Vec(2);
      if (list.ok) state.server_name.assign(name.begin(), name.end());
    }
  }

  KIT_CO_ASSIGN_OR_RETURN(auto mine, KeyShare::Generate(peer->group));
  KIT_CO_ASSIGN_OR_RETURN(Secret shared, mine->Agree(peer->public_key));

  Bytes body;
  Put16(body, 0x0303);
  const size_t random_at = 4 + body.size();
  body.resize(body.size() + 32);
  RandomBytes(std::span(body).subspan(2, 32));
  body.push_back(static_cast<uint8_t>(hello.session_id.size()));
  body.insert(body.end(), hello.session_id.begin(), hello.session_id.end());
  Put16(body, suite_->id);
  body.push_back(0);
  Bytes exts;
  PutExtension(exts, ext::kSupportedVersions, Bytes{0x03, 0x04});
  {
    Bytes ks;
    Put16(ks, peer->group);
    Put16(ks, mine->public_key().size());
    ks.insert(ks.end(), mine->public_key().begin(), mine->public_key().end());
    PutExtension(exts, ext::kKeyShare, ks);
  }
  Put16(body, exts.size());
  body.insert(body.end(), exts.begin(), exts.end());
  Bytes sh = Msg(kServerHelloMsg, body);
  if (ech_accept) {
    // The last 8 bytes of the random confirm the inner hello; they are zero while hashed.
    std::fill(sh.begin() + static_cast<long>(random_at + 24),
              sh.begin() + static_cast<long>(random_at + 32), 0);
    Bytes th = transcript_;
    th.insert(th.end(), ch.begin(), ch.end());
    th.insert(th.end(), sh.begin(), sh.end());
    Bytes confirm = EchAcceptConfirmation(HashSize(md_) == 48, hello.random, Hash(md_, th));
    std::copy(confirm.begin(), confirm.end(), sh.begin() + static_cast<long>(random_at + 24));
    state.ech_accepted = true;
  }
  AddTranscript(ch);
  AddTranscript(sh);
  state.version = 0x0304;
  state.cipher_suite = suite_->id;
  state.negotiated_protocol = alpn;

  HandshakeSecrets hs = DeriveHandshakeSecrets(md_, shared, TranscriptHash());
  shared.Wipe();
  Bytes out;
  Plain(kHandshake, 0x0303, sh, out);
  // Middlebox compatibility: a client that sent a session id expects a ChangeCipherSpec.
  if (!hello.session_id.empty() && !sent_ccs && !quic) {
    PlainRecords(kChangeCipherSpec, 0x0303, Bytes{1}, out);
  }
  KIT_CO_TRY(SetKeys13(hs.server, true));

  Bytes ee_exts;
  if (!alpn.empty()) PutExtension(ee_exts, ext::kAlpn, EncodeAlpn({alpn}));
  if (quic) PutExtension(ee_exts, kQuicTransportParameters, quic->local_parameters);
  if (!ech_accept && !cfg.ech_retry_configs.empty() && hello.Find(ext::kEncryptedClientHello)) {
    PutExtension(ee_exts, ext::kEncryptedClientHello, cfg.ech_retry_configs);
  }
  Bytes ee_body;
  Put16(ee_body, ee_exts.size());
  ee_body.insert(ee_body.end(), ee_exts.begin(), ee_exts.end());
  Bytes ee = Msg(kEncryptedExtensions, ee_body);
  AddTranscript(ee);
  KIT_CO_TRY(Seal(kHandshake, ee, out));

  Bytes list;
  for (const auto& der : cfg.certificate_chain) {
    Put24(list, der.size());
    list.insert(list.end(), der.begin(), der.end());
    Put16(list, 0);
  }
  Bytes cert_body = {0};
  Put24(cert_body, list.size());
  cert_body.insert(cert_body.end(), list.begin(), list.end());
  Bytes cert = Msg(kCertificateMsg, cert_body);
  AddTranscript(cert);
  KIT_CO_TRY(Seal(kHandshake, cert, out));

  KIT_CO_ASSIGN_OR_RETURN(Bytes sig, SignHandshake(cfg.private_key.get(), scheme,
                                                   ServerVerifyContent(TranscriptHash())));
  Bytes cv_body;
  Put16(cv_body, scheme);
  Put16(cv_body, sig.size());
  cv_body.insert(cv_body.end(), sig.begin(), sig.end());
  Bytes cv = Msg(kCertificateVerify, cv_body);
  AddTranscript(cv);
  KIT_CO_TRY(Seal(kHandshake, cv, out));

  Bytes fin = Msg(kFinished, FinishedMac(md_, hs.server, TranscriptHash()));
  AddTranscript(fin);
  KIT_CO_TRY(Seal(kHandshake, fin, out));
  std::tie(read_secret_, write_secret_) =
      DeriveApplicationSecrets(md_, hs.handshake, TranscriptHash());
  exporter_secret = DeriveExporterSecret(md_, hs.handshake, TranscriptHash());
  KIT_CO_TRY(co_await Send(std::move(out)));

  KIT_CO_TRY(SetKeys13(hs.client, false));
  KIT_CO_ASSIGN_OR_RETURN(Bytes cf, co_await ReadHandshake());
  if (cf[0] != kFinished) co_return Fail(Error("tls: unexpected message instead of Finished"));
  Bytes expected = FinishedMac(md_, hs.client, TranscriptHash());
  if (cf.size() != 4 + expected.size() ||
      CRYPTO_memcmp(cf.data() + 4, expected.data(), expected.size()) != 0) {
    co_return Fail(Error("tls: invalid client finished hash"));
  }
  if (!hs_buf_.empty()) co_return Fail(Error("tls: handshake data across a key change"));
  KIT_CO_TRY(SetKeys13(write_secret_, true));
  KIT_CO_TRY(SetKeys13(read_secret_, false));
  OPENSSL_cleanse(transcript_.data(), transcript_.size());
  transcript_.clear();
  state.handshake_complete = true;
  co_return Ok();
}

}  // namespace internal

async::Task<Result<net::ConnPtr>> ServerHandshake(async::ContextPtr ctx, net::ConnPtr raw,
                                                  std::vector<uint8_t> client_hello,
                                                  std::vector<uint8_t> pending,
                                                  std::shared_ptr<const ServerConfig> config) {
  co_return co_await internal::Shake(
      std::move(ctx), raw,
      [&] { return std::make_shared<internal::EngineConn>(raw, std::move(config), pending); },
      [&](internal::EngineConn& c) { return c.RunServerHandshake(std::move(client_hello)); });
}

}  // namespace kit::tls
