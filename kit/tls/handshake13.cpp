// The client's TLS 1.3 handshake after the ServerHello (RFC 8446), one step per message, its
// key schedule (both sides'), and the messages that follow the handshake.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>

#include "kit/tls/internal/certs.h"
#include "kit/tls/internal/engine.h"

namespace kit::tls::internal {

namespace {

// The key schedule's next secret after `secret` (RFC 8446 7.1): HKDF-Extract with
// Derive-Secret(`secret`, "derived", "") as the salt and `ikm` as the input keying material.
Secret NextScheduleSecret(const EVP_MD* md, const Secret& secret, ByteView ikm) {
  // The context is the hash of an empty message, not an empty context, so the label input still
  // carries a full digest.
  Secret derived = HkdfExpandLabel(md, secret.view(), "derived", Hash(md, {}), HashSize(md));
  return HkdfExtract(md, derived.view(), ikm);
}

}  // namespace

// Runs the schedule from the early secret, which has no pre-shared key behind it, to both sides'
// handshake traffic secrets. `transcript_hash` must cover the messages through ServerHello and
// nothing later. The handshake secret itself is returned too, because the application and exporter
// secrets are derived from it later.
HandshakeSecrets DeriveHandshakeSecrets(const EVP_MD* md, const Secret& shared,
                                        ByteView transcript_hash) {
  const size_t hl = HashSize(md);
  Secret early = HkdfExtract(md, {}, {});
  HandshakeSecrets out;
  out.handshake = NextScheduleSecret(md, early, shared.view());
  out.client = HkdfExpandLabel(md, out.handshake.view(), "c hs traffic", transcript_hash, hl);
  out.server = HkdfExpandLabel(md, out.handshake.view(), "s hs traffic", transcript_hash, hl);
  return out;
}

// Returns the client's secret first and the server's second, so each role must tie the pair to its
// own write and read secrets in the right order. `transcript_hash` must run through the server's
// Finished.
std::pair<Secret, Secret> DeriveApplicationSecrets(const EVP_MD* md, const Secret& handshake,
                                                   ByteView transcript_hash) {
  const size_t hl = HashSize(md);
  Secret master = NextScheduleSecret(md, handshake, {});
  return {HkdfExpandLabel(md, master.view(), "c ap traffic", transcript_hash, hl),
          HkdfExpandLabel(md, master.view(), "s ap traffic", transcript_hash, hl)};
}

// Recomputes the master secret from `handshake` and differs from the application secrets in the
// label alone, so it needs the same transcript hash as they do.
Secret DeriveExporterSecret(const EVP_MD* md, const Secret& handshake, ByteView transcript_hash) {
  const size_t hl = HashSize(md);
  Secret master = NextScheduleSecret(md, handshake, {});
  return HkdfExpandLabel(md, master.view(), "exp master", transcript_hash, hl);
}

// After a HelloRetryRequest this synthetic message stands in the transcript for the first hello.
// With SHA-256 it is 4 header bytes plus 32 hash bytes, whatever the hello's size.
Bytes MessageHash(const EVP_MD* md, ByteView first_hello) {
  return Msg(kMessageHash, Hash(md, first_hello));
}

// `traffic` is the handshake traffic secret of the side that sends the Finished. The hash must be
// taken before that Finished joins the transcript.
Bytes FinishedMac(const EVP_MD* md, const Secret& traffic, ByteView transcript_hash) {
  Secret key = HkdfExpandLabel(md, traffic.view(), "finished", {}, HashSize(md));
  return Hmac(md, key.view(), transcript_hash);
}

// Builds the bytes a server signs and a client verifies: 64 spaces, the label with its zero byte,
// then the hash. With a 32-byte hash that is 64 + 34 + 32 = 130 bytes.
Bytes ServerVerifyContent(ByteView transcript_hash) {
  // The label array's terminator is the zero byte.
  static constexpr char kLabel[] = "TLS 1.3, server CertificateVerify";
  Bytes content(64 + sizeof kLabel + transcript_hash.size(), 0x20);
  std::memcpy(content.data() + 64, kLabel, sizeof kLabel);
  std::memcpy(content.data() + 64 + sizeof kLabel, transcript_hash.data(), transcript_hash.size());
  return content;
}

void EngineConn::SendCompatibilityCcs(ByteView session_id, Bytes& out) {
  // Sent at most once, so the server can call this after a HelloRetryRequest and again after its
  // ServerHello. An empty session id means the client did not ask for compatibility mode.
  if (sent_ccs_ || session_id.empty() || quic) return;
  PlainRecords(kChangeCipherSpec, 0x0303, Bytes{1}, out);
  sent_ccs_ = true;
}

// `ee` is the whole message with its 4-byte header, as for the other handlers here. It joins the
// transcript only once accepted, before the later signature and Finished checks hash that
// transcript.
Status EngineConn::OnEncryptedExtensions(const Bytes& ee) {
  if (ee[0] != kEncryptedExtensions) {
    return Fail(Error("tls: unexpected message instead of EncryptedExtensions"));
  }
  ByteReader r{ee};
  r.Take(4);
  ByteReader exts{r.Vec(2)};
  if (!r.ok() || !r.Empty()) return Fail(Malformed("EncryptedExtensions"));
  while (exts.ok() && !exts.Empty()) {
    uint16_t type = exts.U16();
    ByteReader e{exts.Vec(2)};
    KIT_TRY(ReadEncryptedExtension(type, e));
  }
  // The loop also ends on a truncated entry; this tells that apart from reaching the end of the
  // list.
  if (!exts.ok()) return Fail(Malformed("EncryptedExtensions"));
  if (quic && !quic->peer_parameters_seen) {
    return Fail(Error("tls: missing extension: quic_transport_parameters"));
  }
  if (quic && state.negotiated_protocol.empty()) return Fail(Error("tls: no application protocol"));
  AddTranscript(ee);
  return Ok();
}

Status EngineConn::ReadEncryptedExtension(uint16_t type, ByteReader& e) {
  if (type == ext::kAlpn) {
    // The list must hold exactly one nonempty name: 00 03 02 68 32 is a 3-byte list with the
    // 2-byte name "h2".
    ByteReader list{e.Vec(2)};
    ByteView p = list.Vec(1);
    if (!e.ok() || !list.ok() || !list.Empty() || p.empty()) {
      return Fail(Malformed("EncryptedExtensions"));
    }
    std::string alpn(p.begin(), p.end());
    auto offered = DecodeAlpn(built_.hello.Find(ext::kAlpn));
    if (std::find(offered.begin(), offered.end(), alpn) == offered.end()) {
      return Fail(Error("tls: server selected unadvertised ALPN protocol"));
    }
    state.negotiated_protocol = alpn;
  } else if (type == ext::kEncryptedClientHello && built_.ech) {
    ByteView list = e.Take(e.Left());
    ech_retry_configs_.assign(list.begin(), list.end());
  } else if (type == ext::kRecordSizeLimit) {
    // A limit of 64 gives a `max_plain_` of 63, and a very large one is capped at kMaxPlaintext.
    uint16_t limit = e.U16();
    if (!e.ok() || limit < 64) return Fail(Malformed("EncryptedExtensions"));
    // The limit counts the inner content type byte.
    max_plain_ = std::min<size_t>(kMaxPlaintext, limit - 1u);
  } else if (type == kQuicTransportParameters && quic) {
    if (quic->peer_parameters_seen) return Fail(Malformed("EncryptedExtensions"));
    ByteView p = e.Take(e.Left());
    quic->peer_parameters.assign(p.begin(), p.end());
    quic->peer_parameters_seen = true;
  }
  return Ok();
}

// Returns the request's context, which SendClientFinished must echo. The extensions are skipped
// after their framing is checked.
Result<Bytes> EngineConn::OnCertificateRequest(const Bytes& m) {
  ByteReader r{m};
  r.Take(4);
  ByteView c = r.Vec(1);
  r.Vec(2);
  if (!r.ok() || !r.Empty()) return Fail(Malformed("CertificateRequest"));
  AddTranscript(m);
  return Bytes(c.begin(), c.end());
}

// Takes a plain or compressed Certificate and returns the chain in the order received, leaf first.
// Both branches leave `body` as the message body without its header, so one parser serves both.
Result<std::vector<Bytes>> EngineConn::OnCertificate(const Bytes& m) {
  Bytes body;
  if (m[0] == kCompressedCertificate) {
    ByteReader r{m};
    r.Take(4);
    uint16_t alg = r.U16();
    uint32_t len = r.U24();
    ByteView data = r.Vec(3);
    if (!r.ok() || !r.Empty()) return Fail(Malformed("CompressedCertificate"));
    auto offered = DecodeU16List(built_.hello.Find(ext::kCompressCertificate), 1);
    if (!Contains(offered, alg)) return Fail(Error("tls: unexpected certificate compression"));
    KIT_ASSIGN_OR_RETURN(body, Decompress(alg, data, len));
  } else if (m[0] == kCertificateMsg) {
    body.assign(m.begin() + 4, m.end());
  } else {
    return Fail(Error("tls: unexpected message instead of Certificate"));
  }
  std::vector<Bytes> chain;
  ByteReader r{body};
  r.Vec(1);
  ByteReader list{r.Vec(3)};
  if (!r.ok() || !r.Empty()) return Fail(Malformed("Certificate"));
  while (list.ok() && !list.Empty()) {
    ByteView cert = list.Vec(3);
    ByteReader exts{list.Vec(2)};
    if (!list.ok() || cert.empty()) return Fail(Malformed("Certificate"));
    chain.emplace_back(cert.begin(), cert.end());
    // Only the first certificate's extensions are read, since the OCSP response and timestamps
    // kept in `state` concern the leaf.
    if (chain.size() == 1) ReadLeafExtensions(exts);
  }
  if (!list.ok()) return Fail(Malformed("Certificate"));
  // The transcript takes the message as received, still compressed if it came so; hashing `body`
  // instead would break the signature and Finished checks.
  AddTranscript(m);
  KIT_TRY(CheckCertificates(chain));
  return chain;
}

// Reports no error: malformed extensions end the loop, and what was read before them stays in
// `state`.
void EngineConn::ReadLeafExtensions(ByteReader& exts) {
  while (exts.ok() && !exts.Empty()) {
    uint16_t type = exts.U16();
    ByteReader e{exts.Vec(2)};
    if (type == ext::kStatusRequest && e.U8() == 1) {
      ByteView ocsp = e.Vec(3);
      state.ocsp_response.assign(ocsp.begin(), ocsp.end());
    } else if (type == ext::kSct) {
      ByteReader scts{e.Vec(2)};
      while (scts.ok() && !scts.Empty()) {
        ByteView sct = scts.Vec(2);
        if (scts.ok()) state.signed_certificate_timestamps.emplace_back(sct.begin(), sct.end());
      }
    }
  }
}

// Needs a nonempty `chain`, whose first entry holds the signing key, and a transcript that ends
// with the Certificate message.
Status EngineConn::OnCertificateVerify(const Bytes& cv, const std::vector<Bytes>& chain) {
  if (cv[0] != kCertificateVerify) {
    return Fail(Error("tls: unexpected message instead of CertificateVerify"));
  }
  ByteReader r{cv};
  r.Take(4);
  uint16_t scheme = r.U16();
  ByteView sig = r.Vec(2);
  if (!r.ok() || !r.Empty()) return Fail(Malformed("CertificateVerify"));
  auto offered = DecodeU16List(built_.hello.Find(ext::kSignatureAlgorithms), 2);
  // PKCS#1 v1.5 and SHA-1 signatures are not allowed in TLS 1.3 handshakes.
  bool legacy = (scheme & 0xff) == 0x01 || (scheme & 0xff) == 0x02 || scheme == 0x0203;
  // `legacy` is tested even for offered schemes, because a hello may list them for TLS 1.2. So
  // 0x0401 is refused, while 0x0403 and 0x0804 pass if offered.
  if ((!Contains(offered, scheme) && !Contains(config_->extra_signature_schemes, scheme)) ||
      legacy) {
    return Fail(Error("tls: certificate used with invalid signature algorithm"));
  }
  Bytes content = ServerVerifyContent(TranscriptHash());
  KIT_ASSIGN_OR_RETURN(PkeyPtr key, LeafKey(chain[0]));
  KIT_TRY(VerifySignature(key.get(), scheme, content, sig));
  AddTranscript(cv);
  return Ok();
}

Status EngineConn::OnServerFinished(const Bytes& fin, const HandshakeSecrets& hs) {
  if (fin[0] != kFinished) return Fail(Error("tls: unexpected message instead of Finished"));
  const size_t hl = HashSize(md_);
  Bytes expected = FinishedMac(md_, hs.server, TranscriptHash());
  // The size is checked first so the comparison cannot read past `fin`. CRYPTO_memcmp takes the
  // same time wherever the bytes differ.
  if (fin.size() != 4 + hl || CRYPTO_memcmp(fin.data() + 4, expected.data(), hl) != 0) {
    return Fail(Error("tls: invalid server finished hash"));
  }
  AddTranscript(fin);
  // Bytes still buffered arrived under the handshake keys and must not be taken as data that
  // follows the key change.
  if (!hs_buf_.empty()) return Fail(Error("tls: handshake data across a key change"));
  // Derived now, while the transcript ends with the server's Finished, but not installed: the
  // client's own last messages still go out under the handshake keys.
  std::tie(write_secret_, read_secret_) =
      DeriveApplicationSecrets(md_, hs.handshake, TranscriptHash());
  if (quic) exporter_secret = DeriveExporterSecret(md_, hs.handshake, TranscriptHash());
  return Ok();
}

// Ends the client's side: answers a certificate request if there was one, sends Finished under the
// handshake keys, then installs the application keys in both directions.
Status EngineConn::SendClientFinished(const HandshakeSecrets& hs,
                                      const std::optional<Bytes>& request_context, Bytes& out) {
  SendCompatibilityCcs(built_.hello.session_id, out);
  KIT_TRY(SetKeys13(hs.client, true));
  // This tests whether a request came, not whether its context has bytes. An empty context still
  // gets an answer, with the body 00 00 00 00.
  if (request_context) {
    // No certificate of our own: an empty list answers the request.
    Bytes cb = {static_cast<uint8_t>(request_context->size())};
    cb.insert(cb.end(), request_context->begin(), request_context->end());
    cb.insert(cb.end(), {0, 0, 0});
    KIT_TRY(SealHandshake(Msg(kCertificateMsg, cb), out));
  }
  // The MAC is computed after the Certificate above is sealed, because the Finished has to cover
  // it.
  Bytes cf = Msg(kFinished, FinishedMac(md_, hs.client, TranscriptHash()));
  KIT_TRY(Seal(kHandshake, cf, out));
  KIT_TRY(SetKeys13(write_secret_, true));
  KIT_TRY(SetKeys13(read_secret_, false));
  // Wiped before clear(), which would leave the old bytes in the vector's storage.
  OPENSSL_cleanse(transcript_.data(), transcript_.size());
  transcript_.clear();
  built_.shares.clear();
  return Ok();
}

// Under TLS 1.3 it drops session tickets and handles KeyUpdate. Anything to be sent back is
// appended to `reply`.
Status EngineConn::HandlePostHandshake(const Bytes& msg, Bytes& reply) {
  if (!tls13_) {
    // Renegotiation is never started; a HelloRequest is ignored (RFC 5246 7.4.1.1).
    if (msg[0] == kHelloRequest) return Ok();
    return Fail(Error("tls: unexpected handshake message after the handshake"));
  }
  if (msg[0] == kNewSessionTicket) return Ok();  // resumption is not used
  if (msg[0] != kKeyUpdate)
    return Fail(Error("tls: unexpected handshake message after the handshake"));
  if (msg.size() != 5 || msg[4] > 1) return Fail(Malformed("KeyUpdate"));
  if (!hs_buf_.empty()) return Fail(Error("tls: handshake data across a key change"));
  const size_t hl = HashSize(md_);
  // The peer changes its sending key right after a KeyUpdate, so the read key must move before
  // another record is opened.
  read_secret_ = HkdfExpandLabel(md_, read_secret_.view(), "traffic upd", {}, hl);
  KIT_TRY(SetKeys13(read_secret_, false));
  if (msg[4] == 1 && !write_closed_) {
    // A 1 asks for an update in return. The answer carries 0, so the two sides don't keep asking
    // each other, and it is sealed under the old write key before that key is replaced.
    Bytes ku = Msg(kKeyUpdate, Bytes{0});
    KIT_TRY(Seal(kHandshake, ku, reply));
    write_secret_ = HkdfExpandLabel(md_, write_secret_.view(), "traffic upd", {}, hl);
    KIT_TRY(SetKeys13(write_secret_, true));
  }
  return Ok();
}

}  // namespace kit::tls::internal
