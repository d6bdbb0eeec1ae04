#include "kit/tls/ech.h"

#include <openssl/evp.h>

#include "kit/crypto/hpke.h"
#include "kit/tls/internal/crypto.h"

namespace kit::tls {
namespace {

using internal::Bytes;

struct In {
  std::span<const uint8_t> b;
  bool ok = true;
  uint8_t U8() {
    if (b.empty()) return ok = false, 0;
    uint8_t v = b[0];
    b = b.subspan(1);
    return v;
  }
  uint16_t U16() {
    uint16_t hi = U8();
    return static_cast<uint16_t>(hi << 8 | U8());
  }
  std::span<const uint8_t> Take(size_t n) {
    if (b.size() < n) return ok = false, std::span<const uint8_t>();
    auto v = b.first(n);
    b = b.subspan(n);
    return v;
  }
  std::span<const uint8_t> Vec8() { return Take(U8()); }
  std::span<const uint8_t> Vec16() { return Take(U16()); }
};

void Put16(Bytes& o, size_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}

bool Usable(const EchConfig& c, std::pair<uint16_t, uint16_t>* suite) {
  if (c.version != kEchVersion || c.kem_id != crypto::hpke::kKemX25519HkdfSha256 ||
      c.public_key.size() != 32 || c.public_name.empty()) {
    return false;
  }
  for (const auto& s : c.suites) {
    if (crypto::hpke::Supported({c.kem_id, s.first, s.second})) {
      *suite = s;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::vector<EchConfig>> ParseEchConfigList(std::span<const uint8_t> list) {
  In in{list};
  In configs{in.Vec16()};
  if (!in.ok || !in.b.empty()) return Fail(Error("tls: malformed ECH config list"));
  std::vector<EchConfig> out;
  while (configs.ok && !configs.b.empty()) {
    const auto start = configs.b;
    EchConfig c;
    c.version = configs.U16();
    In body{configs.Vec16()};
    if (!configs.ok) break;
    c.raw.assign(start.begin(), start.begin() + (start.size() - configs.b.size()));
    if (c.version == kEchVersion) {
      c.config_id = body.U8();
      c.kem_id = body.U16();
      auto pk = body.Vec16();
      c.public_key.assign(pk.begin(), pk.end());
      In suites{body.Vec16()};
      while (suites.ok && !suites.b.empty()) {
        uint16_t kdf = suites.U16();
        uint16_t aead = suites.U16();
        if (suites.ok) c.suites.emplace_back(kdf, aead);
      }
      c.maximum_name_length = body.U8();
      auto name = body.Vec8();
      c.public_name.assign(name.begin(), name.end());
      body.Vec16();  // extensions
      if (!body.ok || !suites.ok || !body.b.empty()) {
        return Fail(Error("tls: malformed ECH config"));
      }
    }
    out.push_back(std::move(c));
  }
  if (!configs.ok) return Fail(Error("tls: malformed ECH config list"));
  if (out.empty()) return Fail(Error("tls: empty ECH config list"));
  return out;
}

Result<EchOffer> SealEch(const ClientHello& inner_in, std::span<const uint8_t> list) {
  KIT_ASSIGN_OR_RETURN(auto configs, ParseEchConfigList(list));
  const EchConfig* config = nullptr;
  std::pair<uint16_t, uint16_t> suite;
  for (const auto& c : configs) {
    if (Usable(c, &suite)) {
      config = &c;
      break;
    }
  }
  if (!config) return Fail(Error("tls: no supported ECH config"));

  // The inner hello says it is one, and offers TLS 1.3 alone.
  ClientHello inner = inner_in;
  inner.extensions.erase(
      std::remove_if(inner.extensions.begin(), inner.extensions.end(),
                     [](const Extension& e) { return e.type == ext::kEncryptedClientHello; }),
      inner.extensions.end());
  inner.extensions.push_back(Extension{ext::kEncryptedClientHello, {1}});
  if (auto* v = inner.Find(ext::kSupportedVersions)) v->data = {2, 0x03, 0x04};
  // EncodedClientHelloInner: the hello body with an empty session id, zero-padded.
  ClientHello encoded_hello = inner;
  encoded_hello.session_id.clear();
  Bytes encoded = encoded_hello.Marshal();
  encoded.erase(encoded.begin(), encoded.begin() + 4);
  size_t pad = 0;
  if (const auto* sni = inner.Find(ext::kServerName); sni && sni->data.size() > 5) {
    const size_t name_len = sni->data.size() - 5;
    pad = config->maximum_name_length > name_len ? config->maximum_name_length - name_len : 0;
  } else {
    pad = config->maximum_name_length + 9u;
  }
  pad += 31 - ((encoded.size() + pad - 1) % 32);
  encoded.insert(encoded.end(), pad, 0);

  // The outer hello: the public name, a fresh random, the same key shares.
  ClientHello outer = inner_in;
  internal::RandomBytes(outer.random);
  {
    Bytes name(config->public_name.begin(), config->public_name.end());
    Bytes sni;
    Put16(sni, name.size() + 3);
    sni.push_back(0);
    Put16(sni, name.size());
    sni.insert(sni.end(), name.begin(), name.end());
    if (auto* e = outer.Find(ext::kServerName)) {
      e->data = std::move(sni);
    } else {
      outer.extensions.insert(outer.extensions.begin(), Extension{ext::kServerName, sni});
    }
  }
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), config->raw.begin(), config->raw.end());
  KIT_ASSIGN_OR_RETURN(auto sender, crypto::hpke::SetupBaseS(
                                        {config->kem_id, suite.first, suite.second},
                                        config->public_key, info));
  Bytes ext_data = {0};  // outer
  Put16(ext_data, suite.first);
  Put16(ext_data, suite.second);
  ext_data.push_back(config->config_id);
  Put16(ext_data, sender.enc.size());
  ext_data.insert(ext_data.end(), sender.enc.begin(), sender.enc.end());
  const size_t payload_len = encoded.size() + 16;
  Put16(ext_data, payload_len);
  const size_t payload_at = ext_data.size();
  ext_data.insert(ext_data.end(), payload_len, 0);
  if (auto* e = outer.Find(ext::kEncryptedClientHello)) {
    e->data = ext_data;
  } else {
    outer.extensions.push_back(Extension{ext::kEncryptedClientHello, ext_data});
  }
  // The additional data is the outer hello body with a zero payload.
  Bytes aad = outer.Marshal();
  aad.erase(aad.begin(), aad.begin() + 4);
  KIT_ASSIGN_OR_RETURN(Bytes payload, sender.context.Seal(aad, encoded));
  std::copy(payload.begin(), payload.end(),
            outer.Find(ext::kEncryptedClientHello)->data.begin() + static_cast<long>(payload_at));

  EchOffer out;
  out.outer = std::move(outer);
  out.inner_message = inner.Marshal();
  out.inner_random = inner.random;
  out.public_name = config->public_name;
  return out;
}

std::vector<uint8_t> EchAcceptConfirmation(bool sha384, std::span<const uint8_t> inner_random,
                                           std::span<const uint8_t> transcript_hash) {
  const EVP_MD* md = sha384 ? EVP_sha384() : EVP_sha256();
  internal::Secret prk = internal::HkdfExtract(md, {}, inner_random);
  internal::Secret c =
      internal::HkdfExpandLabel(md, prk.view(), "ech accept confirmation", transcript_hash, 8);
  return c.bytes();
}

}  // namespace kit::tls
