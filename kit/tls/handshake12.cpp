// The TLS 1.2 handshake after the ServerHello: ECDHE with AEAD suites (RFC 5246, 8422, 7627,
// 5288, 7905).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "kit/tls/internal/certs.h"
#include "kit/tls/internal/engine.h"

namespace kit::tls::internal {

Task<Status> EngineConn::Handshake12(uint16_t suite, bool ems, bool ocsp, bool ticket) {
  (void)suite;
  KIT_CO_ASSIGN_OR_RETURN(Bytes m, co_await ReadHandshake());
  if (m[0] != kCertificateMsg)
    co_return Fail(Error("tls: unexpected message instead of Certificate"));
  std::vector<Bytes> chain;
  {
    ByteReader r{m};
    r.Take(4);
    ByteReader list{r.Vec(3)};
    if (!r.ok() || !r.Empty()) co_return Fail(Malformed("Certificate"));
    while (list.ok() && !list.Empty()) {
      ByteView cert = list.Vec(3);
      if (list.ok()) chain.emplace_back(cert.begin(), cert.end());
    }
    if (!list.ok()) co_return Fail(Malformed("Certificate"));
  }
  AddTranscript(m);
  KIT_CO_TRY(CheckCertificates(chain));

  KIT_CO_ASSIGN_OR_RETURN(m, co_await ReadHandshake());
  if (m[0] == kCertificateStatus && ocsp) {
    ByteReader r{m};
    r.Take(4);
    if (r.U8() != 1) co_return Fail(Malformed("CertificateStatus"));
    ByteView resp = r.Vec(3);
    if (!r.ok() || !r.Empty()) co_return Fail(Malformed("CertificateStatus"));
    state.ocsp_response.assign(resp.begin(), resp.end());
    AddTranscript(m);
    KIT_CO_ASSIGN_OR_RETURN(m, co_await ReadHandshake());
  }
  if (m[0] != kServerKeyExchange) {
    co_return Fail(Error("tls: unexpected message instead of ServerKeyExchange"));
  }
  uint16_t group = 0;
  Bytes server_pub;
  {
    ByteReader r{m};
    r.Take(4);
    uint8_t curve_type = r.U8();
    group = r.U16();
    ByteView pub = r.Vec(1);
    size_t params_end = r.Pos();
    uint16_t scheme = r.U16();
    ByteView sig = r.Vec(2);
    if (!r.ok() || !r.Empty() || curve_type != 3 || pub.empty()) {
      co_return Fail(Malformed("ServerKeyExchange"));
    }
    if (!Contains(built_.hello.Groups(), group) || !GroupSupported(group)) {
      co_return Fail(Error("tls: server selected unsupported curve"));
    }
    auto offered = DecodeU16List(built_.hello.Find(ext::kSignatureAlgorithms), 2);
    if (!Contains(offered, scheme)) {
      co_return Fail(Error("tls: certificate used with invalid signature algorithm"));
    }
    KIT_CO_ASSIGN_OR_RETURN(PkeyPtr key, LeafKey(chain[0]));
    int type = EVP_PKEY_get_base_id(key.get());
    bool ecdsa_key = type == EVP_PKEY_EC || type == EVP_PKEY_ED25519;
    if (ecdsa_key != suite_->ecdsa) {
      co_return Fail(Error("tls: server's certificate does not match the cipher suite"));
    }
    Bytes signed_data(built_.hello.random.begin(), built_.hello.random.end());
    signed_data.insert(signed_data.end(), server_random_.begin(), server_random_.end());
    signed_data.insert(signed_data.end(), m.begin() + 4, m.begin() + static_cast<long>(params_end));
    KIT_CO_TRY(VerifySignature(key.get(), scheme, signed_data, sig));
    server_pub.assign(pub.begin(), pub.end());
  }
  AddTranscript(m);
  KIT_CO_ASSIGN_OR_RETURN(m, co_await ReadHandshake());
  bool cert_requested = false;
  if (m[0] == kCertificateRequest) {
    cert_requested = true;
    AddTranscript(m);
    KIT_CO_ASSIGN_OR_RETURN(m, co_await ReadHandshake());
  }
  if (m[0] != kServerHelloDone || m.size() != 4) {
    co_return Fail(Error("tls: unexpected message instead of ServerHelloDone"));
  }
  AddTranscript(m);

  KeyShare* share = nullptr;
  for (auto& s : built_.shares) {
    if (s->group() == group) share = s.get();
  }
  if (!share) {
    KIT_CO_ASSIGN_OR_RETURN(auto fresh, KeyShare::Generate(group));
    built_.shares.push_back(std::move(fresh));
    share = built_.shares.back().get();
  }
  KIT_CO_ASSIGN_OR_RETURN(Secret pms, share->Agree(server_pub));

  Bytes out;
  if (cert_requested) {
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
  Bytes srcr = server_random_;
  srcr.insert(srcr.end(), cr.begin(), cr.end());
  Secret master = ems ? Prf12(md_, pms.view(), "extended master secret", TranscriptHash(), 48)
                      : Prf12(md_, pms.view(), "master secret", crsr, 48);
  pms.Wipe();
  const size_t kl = suite_->key_len, il = suite_->fixed_iv_len;
  Secret block = Prf12(md_, master.view(), "key expansion", srcr, 2 * kl + 2 * il);
  ByteView b = block.view();
  PlainRecords(kChangeCipherSpec, 0x0303, Bytes{1}, out);
  KIT_CO_ASSIGN_OR_RETURN(writer_, RecordProtection::New(*suite_, false, b.subspan(0, kl),
                                                         b.subspan(2 * kl, il), true));
  {
    Secret verify = Prf12(md_, master.view(), "client finished", TranscriptHash(), 12);
    Bytes cf = Msg(kFinished, verify.view());
    AddTranscript(cf);
    KIT_CO_TRY(Seal(kHandshake, cf, out));
    state.tls_unique = verify.bytes();
  }
  KIT_CO_TRY(co_await Send(std::move(out)));

  for (;;) {
    KIT_CO_ASSIGN_OR_RETURN(m, co_await ReadHandshake(true));
    if (m.empty()) break;
    if (m[0] == kNewSessionTicket && ticket) {
      AddTranscript(m);
      continue;
    }
    co_return Fail(Error("tls: unexpected message instead of ChangeCipherSpec"));
  }
  if (!hs_buf_.empty()) co_return Fail(Error("tls: handshake data across a key change"));
  KIT_CO_ASSIGN_OR_RETURN(reader_, RecordProtection::New(*suite_, false, b.subspan(kl, kl),
                                                         b.subspan(2 * kl + il, il), false));
  KIT_CO_ASSIGN_OR_RETURN(Bytes fin, co_await ReadHandshake());
  Secret expected = Prf12(md_, master.view(), "server finished", TranscriptHash(), 12);
  if (fin[0] != kFinished || fin.size() != 16 ||
      CRYPTO_memcmp(fin.data() + 4, expected.bytes().data(), 12) != 0) {
    co_return Fail(Error("tls: invalid server finished hash"));
  }
  OPENSSL_cleanse(transcript_.data(), transcript_.size());
  transcript_.clear();
  built_.shares.clear();
  state.handshake_complete = true;
  co_return Ok();
}

}  // namespace kit::tls::internal
