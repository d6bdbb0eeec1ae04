// The TLS 1.2 handshake after the ServerHello: ECDHE with AEAD suites (RFC 5246, 8422, 7627,
// 5288, 7905), one step per message of the server's.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "kit/tls/internal/certs.h"
#include "kit/tls/internal/engine.h"

namespace kit::tls::internal {

// The step moves on only after its handler succeeds, and optional messages return without moving
// it, so the required message is still awaited. `m` is a whole message with its 4-byte header,
// except that a ChangeCipherSpec arrives as an empty one.
Status EngineConn::ClientStep12(Flow12& f, const Bytes& m, Bytes& out) {
  switch (f.step) {
    case Flow12::Step::kCertificate:
      KIT_TRY(OnCertificate12(f, m));
      f.step = Flow12::Step::kServerKeyExchange;
      return Ok();
    case Flow12::Step::kServerKeyExchange:
      // A CertificateStatus may come first, once, when stapling was agreed.
      if (m[0] == kCertificateStatus && f.ocsp && !f.status_seen) {
        // Set before parsing; a second CertificateStatus then reaches OnServerKeyExchange12 and
        // fails there.
        f.status_seen = true;
        return OnCertificateStatus12(m);
      }
      KIT_TRY(OnServerKeyExchange12(f, m));
      f.step = Flow12::Step::kServerHelloDone;
      return Ok();
    case Flow12::Step::kServerHelloDone:
      // A CertificateRequest may come first, once.
      if (m[0] == kCertificateRequest && !f.cert_requested) {
        f.cert_requested = true;
        AddTranscript(m);
        return Ok();
      }
      KIT_TRY(OnServerHelloDone12(f, m, out));
      f.step = Flow12::Step::kServerCcs;
      return Ok();
    case Flow12::Step::kServerCcs:
      // The ChangeCipherSpec is an empty message; a NewSessionTicket may come before it.
      if (!m.empty() && m[0] == kNewSessionTicket && f.ticket) {
        // The ticket is not kept, but its bytes must be in the transcript that the server's
        // Finished covers.
        AddTranscript(m);
        return Ok();
      }
      if (!m.empty()) return Fail(Error("tls: unexpected message instead of ChangeCipherSpec"));
      KIT_TRY(OnServerCcs12(f));
      f.step = Flow12::Step::kFinished;
      return Ok();
    case Flow12::Step::kFinished:
      return OnServerFinished12(f, m);
  }
  return Ok();
}

Status EngineConn::OnCertificate12(Flow12& f, const Bytes& m) {
  if (m[0] != kCertificateMsg) return Fail(Error("tls: unexpected message instead of Certificate"));
  ByteReader r{m};
  r.Take(4);
  ByteReader list{r.Vec(3)};
  if (!r.ok() || !r.Empty()) return Fail(Malformed("Certificate"));
  while (list.ok() && !list.Empty()) {
    ByteView cert = list.Vec(3);
    // Order is preserved: the first entry is the leaf, whose key checks the ServerKeyExchange.
    if (list.ok()) f.chain.emplace_back(cert.begin(), cert.end());
  }
  if (!list.ok()) return Fail(Malformed("Certificate"));
  AddTranscript(m);
  return CheckCertificates(f.chain);
}

Status EngineConn::OnCertificateStatus12(const Bytes& m) {
  ByteReader r{m};
  r.Take(4);
  // Status type 1 is OCSP, the only one accepted.
  if (r.U8() != 1) return Fail(Malformed("CertificateStatus"));
  ByteView resp = r.Vec(3);
  if (!r.ok() || !r.Empty()) return Fail(Malformed("CertificateStatus"));
  state.ocsp_response.assign(resp.begin(), resp.end());
  AddTranscript(m);
  return Ok();
}

// The server's public key is stored only after the group, the scheme, the key type and the
// signature have passed, so the later key agreement uses an authenticated key.
Status EngineConn::OnServerKeyExchange12(Flow12& f, const Bytes& m) {
  if (m[0] != kServerKeyExchange) {
    return Fail(Error("tls: unexpected message instead of ServerKeyExchange"));
  }
  ByteReader r{m};
  r.Take(4);
  uint8_t curve_type = r.U8();
  f.group = r.U16();
  ByteView pub = r.Vec(1);
  // Marks the end of the signed parameters. An X25519 key ends at 4 + 1 + 2 + 1 + 32 = 40, so
  // bytes 4 to 39 are signed.
  size_t params_end = r.Pos();
  uint16_t scheme = r.U16();
  ByteView sig = r.Vec(2);
  // Curve type 3 is a named curve, the form in which a group number follows.
  if (!r.ok() || !r.Empty() || curve_type != 3 || pub.empty()) {
    return Fail(Malformed("ServerKeyExchange"));
  }
  if (!Contains(built_.hello.Groups(), f.group) || !GroupSupported(f.group)) {
    return Fail(Error("tls: server selected unsupported curve"));
  }
  auto offered = DecodeU16List(built_.hello.Find(ext::kSignatureAlgorithms), 2);
  if (!Contains(offered, scheme)) {
    return Fail(Error("tls: certificate used with invalid signature algorithm"));
  }
  KIT_ASSIGN_OR_RETURN(PkeyPtr key, LeafKey(f.chain[0]));
  int type = EVP_PKEY_get_base_id(key.get());
  // Ed25519 certificates go with the ECDSA suites in TLS 1.2.
  bool ecdsa_key = type == EVP_PKEY_EC || type == EVP_PKEY_ED25519;
  if (ecdsa_key != suite_->ecdsa) {
    return Fail(Error("tls: server's certificate does not match the cipher suite"));
  }
  // Both randoms precede the parameters, which ties the signature to this connection; one recorded
  // from another handshake does not verify.
  Bytes signed_data(built_.hello.random.begin(), built_.hello.random.end());
  signed_data.insert(signed_data.end(), server_random_.begin(), server_random_.end());
  signed_data.insert(signed_data.end(), m.begin() + 4, m.begin() + static_cast<long>(params_end));
  KIT_TRY(VerifySignature(key.get(), scheme, signed_data, sig));
  f.server_pub.assign(pub.begin(), pub.end());
  AddTranscript(m);
  return Ok();
}

Status EngineConn::OnServerHelloDone12(Flow12& f, const Bytes& m, Bytes& out) {
  if (m[0] != kServerHelloDone || m.size() != 4) {
    return Fail(Error("tls: unexpected message instead of ServerHelloDone"));
  }
  AddTranscript(m);

  KeyShare* share = nullptr;
  for (auto& s : built_.shares) {
    if (s->group() == f.group) share = s.get();
  }
  // The server may choose any group the hello listed, even one without a key share, so a key is
  // made now if needed.
  if (!share) {
    KIT_ASSIGN_OR_RETURN(auto fresh, KeyShare::Generate(f.group, random));
    built_.shares.push_back(std::move(fresh));
    share = built_.shares.back().get();
  }
  KIT_ASSIGN_OR_RETURN(Secret pms, share->Agree(f.server_pub));

  if (f.cert_requested) {
    // Three zero bytes are an empty certificate list: the client declines to authenticate and owes
    // no CertificateVerify.
    Bytes cm = Msg(kCertificateMsg, Bytes{0, 0, 0});
    AddTranscript(cm);
    PlainRecords(kHandshake, 0x0303, cm, out);
  }
  {
    Bytes body = {static_cast<uint8_t>(share->public_key().size())};
    body.insert(body.end(), share->public_key().begin(), share->public_key().end());
    Bytes cke = Msg(kClientKeyExchange, body);
    AddTranscript(cke);
    PlainRecords(kHandshake, 0x0303, cke, out);
  }
  Bytes cr(built_.hello.random.begin(), built_.hello.random.end());
  Bytes crsr = cr;
  crsr.insert(crsr.end(), server_random_.begin(), server_random_.end());
  // The key expansion takes the server's random first, the reverse of the master secret's order.
  Bytes srcr = server_random_;
  srcr.insert(srcr.end(), cr.begin(), cr.end());
  // The extended form hashes the transcript up to and including the ClientKeyExchange, so this
  // must come after that message is added and before the Finished is.
  f.master = f.ems ? Prf12(md_, pms.view(), "extended master secret", TranscriptHash(), 48)
                   : Prf12(md_, pms.view(), "master secret", crsr, 48);
  pms.Wipe();
  const size_t kl = suite_->key_len, il = suite_->fixed_iv_len;
  // Laid out as client key, server key, client IV, server IV; AEAD suites need no MAC keys. With
  // 16-byte keys and 4-byte IVs the parts start at 0, 16, 32 and 36, of 40 bytes.
  f.block = Prf12(md_, f.master.view(), "key expansion", srcr, 2 * kl + 2 * il);
  ByteView b = f.block.view();
  PlainRecords(kChangeCipherSpec, 0x0303, Bytes{1}, out);
  // Installed after the ChangeCipherSpec has gone out in plaintext, so the Finished is the first
  // record under the new keys.
  KIT_ASSIGN_OR_RETURN(writer_, RecordProtection::New(*suite_, false, b.subspan(0, kl),
                                                      b.subspan(2 * kl, il), true));
  Secret verify = Prf12(md_, f.master.view(), "client finished", TranscriptHash(), 12);
  Bytes cf = Msg(kFinished, verify.view());
  // Added after its own verify data was computed, yet before the server's Finished, which covers
  // it.
  AddTranscript(cf);
  KIT_TRY(Seal(kHandshake, cf, out));
  state.tls_unique = verify.bytes();
  return Ok();
}

Status EngineConn::OnServerCcs12(Flow12& f) {
  // A message begun under the old protection must not be completed by records under the new one.
  if (!hs_buf_.empty()) return Fail(Error("tls: handshake data across a key change"));
  const size_t kl = suite_->key_len, il = suite_->fixed_iv_len;
  ByteView b = f.block.view();
  // The server's halves of the key block: with 16-byte keys and 4-byte IVs, the key at 16 and the
  // IV at 36.
  KIT_ASSIGN_OR_RETURN(reader_, RecordProtection::New(*suite_, false, b.subspan(kl, kl),
                                                      b.subspan(2 * kl + il, il), false));
  return Ok();
}

Status EngineConn::OnServerFinished12(Flow12& f, const Bytes& fin) {
  Secret expected = Prf12(md_, f.master.view(), "server finished", TranscriptHash(), 12);
  // The message is 4 header bytes and 12 of verify data; the size test comes first so that the
  // comparison stays in bounds. CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (fin[0] != kFinished || fin.size() != 16 ||
      CRYPTO_memcmp(fin.data() + 4, expected.bytes().data(), 12) != 0) {
    return Fail(Error("tls: invalid server finished hash"));
  }
  // Both directions have their keys by now, so the transcript, key shares, master secret and key
  // block are no longer needed.
  OPENSSL_cleanse(transcript_.data(), transcript_.size());
  transcript_.clear();
  built_.shares.clear();
  f.master.Wipe();
  f.block.Wipe();
  state.handshake_complete = true;
  return Ok();
}

}  // namespace kit::tls::internal
