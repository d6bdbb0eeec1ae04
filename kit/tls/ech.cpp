/*
 * Seals a client's real hello inside an outer one and, for the server, opens it again. SealEch
 * picks a configuration, derives both hellos and hands them to SealInto; OpenEch reads the outer
 * extension, tries its keys and lets OpenWith decrypt and rebuild the inner hello. Both sides
 * authenticate the same additional data, the outer hello body with its payload zeroed, so the two
 * constructions must stay byte for byte alike. The HPKE context lives on in the result because its
 * sequence number advances: ResealEch and OpenEchRetry must follow the first hello and use that
 * same context.
 */
#include "kit/tls/ech.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "kit/base/bytes.h"
#include "kit/crypto/hpke.h"
#include "kit/tls/internal/crypto.h"

namespace kit::tls {
namespace {

using internal::Bytes;

// Big-endian. Only the low 16 bits are written, so a length must stay below 65536.
void Put16(Bytes& o, size_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}

// Takes the first suite in the configuration's own order that HPKE supports. `*suite` is written
// only when the result is true.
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
  ByteReader in{list};
  ByteReader configs{in.Vec(2)};
  // The two-byte length has to cover the input exactly; bytes after the list are an error.
  if (!in.ok() || !in.Empty()) return Fail(Error("tls: malformed ECH config list"));
  std::vector<EchConfig> out;
  while (configs.ok() && !configs.Empty()) {
    const auto start = configs.Rest();
    EchConfig c;
    c.version = configs.U16();
    ByteReader body{configs.Vec(2)};
    if (!configs.ok()) break;
    // `start` was taken before the version was read, so what has been consumed since is the whole
    // configuration: 60 bytes of contents give 4 + 60 = 64. These exact bytes go into the HPKE
    // info, where any difference makes opening fail.
    c.raw.assign(start.begin(), start.begin() + (start.size() - configs.Left()));
    if (c.version == kEchVersion) {
      c.config_id = body.U8();
      c.kem_id = body.U16();
      auto pk = body.Vec(2);
      c.public_key.assign(pk.begin(), pk.end());
      ByteReader suites{body.Vec(2)};
      while (suites.ok() && !suites.Empty()) {
        uint16_t kdf = suites.U16();
        uint16_t aead = suites.U16();
        // A pair takes four bytes. With six, the second pair breaks off, is not stored, and the
        // check below rejects the configuration.
        if (suites.ok()) c.suites.emplace_back(kdf, aead);
      }
      c.maximum_name_length = body.U8();
      auto name = body.Vec(1);
      c.public_name.assign(name.begin(), name.end());
      body.Vec(2);  // extensions
      if (!body.ok() || !suites.ok() || !body.Empty()) {
        return Fail(Error("tls: malformed ECH config"));
      }
    }
    out.push_back(std::move(c));
  }
  if (!configs.ok()) return Fail(Error("tls: malformed ECH config list"));
  if (out.empty()) return Fail(Error("tls: empty ECH config list"));
  return out;
}

namespace {

// EncodedClientHelloInner: the hello body with an empty session id, zero-padded.
Bytes EncodeInner(const ClientHello& inner, uint8_t maximum_name_length) {
  // A copy, because the caller's inner hello must keep its session id for the transcript.
  ClientHello encoded_hello = inner;
  encoded_hello.session_id.clear();
  Bytes encoded = encoded_hello.Marshal();
  // Drops the handshake header, one type byte and a 24-bit length; only the body is sealed.
  encoded.erase(encoded.begin(), encoded.begin() + 4);
  size_t pad = 0;
  if (const auto* sni = inner.Find(ext::kServerName); sni && sni->data.size() > 5) {
    // Five bytes precede the name: list length (2), name type (1) and name length (2). Padding
    // fills the name up to the configured maximum, so with 64 and an 11-byte name it is 53 and the
    // size does not reveal the name's length.
    const size_t name_len = sni->data.size() - 5;
    pad = maximum_name_length > name_len ? maximum_name_length - name_len : 0;
  } else {
    // Without a server name, the padding also stands for the extension's own 9 bytes: a 4-byte
    // extension header and the 5 before the name.
    pad = maximum_name_length + 9u;
  }
  // Rounds the total up to a multiple of 32. For 200 encoded bytes and a pad of 53, 252 % 32 is
  // 28, so 3 more bytes make 256; a total already at a multiple gets none.
  pad += 31 - ((encoded.size() + pad - 1) % 32);
  encoded.insert(encoded.end(), pad, 0);
  return encoded;
}

// Puts the outer extension (with `enc`) into `offer.outer` and seals the encoded inner hello
// into it.
Status SealInto(EchOffer& offer, std::span<const uint8_t> enc) {
  Bytes encoded = EncodeInner(offer.inner, offer.maximum_name_length);
  Bytes ext_data = {0};  // outer
  Put16(ext_data, offer.kdf);
  Put16(ext_data, offer.aead);
  ext_data.push_back(offer.config_id);
  Put16(ext_data, enc.size());
  ext_data.insert(ext_data.end(), enc.begin(), enc.end());
  // The AEAD adds a 16-byte tag. The size must be known before sealing, since the length field is
  // part of the additional data.
  const size_t payload_len = encoded.size() + 16;
  Put16(ext_data, payload_len);
  const size_t payload_at = ext_data.size();
  ext_data.insert(ext_data.end(), payload_len, 0);
  // Replacing the data in place keeps the extension's position, and on a retry it drops the old
  // payload before the additional data is built.
  if (auto* e = offer.outer.Find(ext::kEncryptedClientHello)) {
    e->data = ext_data;
  } else {
    offer.outer.extensions.push_back(Extension{ext::kEncryptedClientHello, ext_data});
  }
  // The additional data is the outer hello body with a zero payload.
  Bytes aad = offer.outer.Marshal();
  aad.erase(aad.begin(), aad.begin() + 4);
  KIT_ASSIGN_OR_RETURN(Bytes payload, offer.context->Seal(aad, encoded));
  // The ciphertext goes over the zeros at the same offset, so no length in the outer hello changes
  // after it was authenticated.
  std::copy(
      payload.begin(), payload.end(),
      offer.outer.Find(ext::kEncryptedClientHello)->data.begin() + static_cast<long>(payload_at));
  offer.inner_message = offer.inner.Marshal();
  return Ok();
}

}  // namespace

Result<EchOffer> SealEch(const ClientHello& inner_in, std::span<const uint8_t> list,
                         const crypto::RandomSource& random) {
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

  EchOffer out;
  // The inner hello says it is one, and offers TLS 1.3 alone.
  out.inner = inner_in;
  auto& inner = out.inner;
  // Any such extension from the caller goes first, so that the one-byte inner marker is the only
  // one left.
  inner.extensions.erase(
      std::remove_if(inner.extensions.begin(), inner.extensions.end(),
                     [](const Extension& e) { return e.type == ext::kEncryptedClientHello; }),
      inner.extensions.end());
  inner.extensions.push_back(Extension{ext::kEncryptedClientHello, {1}});
  if (auto* v = inner.Find(ext::kSupportedVersions)) v->data = {2, 0x03, 0x04};

  // The outer hello: the public name, a fresh random, the same key shares.
  out.outer = inner_in;
  // The inner random feeds the acceptance confirmation, so the outer hello must not show it.
  random(out.outer.random);
  {
    Bytes name(config->public_name.begin(), config->public_name.end());
    Bytes sni;
    // The list length counts the type byte and the two-byte name length: an 11-byte name gives 14,
    // in 16 bytes of extension data.
    Put16(sni, name.size() + 3);
    sni.push_back(0);
    Put16(sni, name.size());
    sni.insert(sni.end(), name.begin(), name.end());
    if (auto* e = out.outer.Find(ext::kServerName)) {
      e->data = std::move(sni);
    } else {
      out.outer.extensions.insert(out.outer.extensions.begin(), Extension{ext::kServerName, sni});
    }
  }
  // "tls ech", a zero byte and the raw configuration. OpenEch builds the same bytes from its key's
  // configuration, and the two must match.
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), config->raw.begin(), config->raw.end());
  std::array<uint8_t, 32> ephemeral{};
  random(ephemeral);
  auto sender = crypto::hpke::SetupBaseS({config->kem_id, suite.first, suite.second},
                                         config->public_key, info, ephemeral);
  // Wiped before the result is checked, so the failure path does not leave it behind.
  OPENSSL_cleanse(ephemeral.data(), ephemeral.size());
  if (!sender) return Fail(sender.error());
  out.context = std::make_shared<crypto::hpke::Context>(std::move(sender->context));
  out.kdf = suite.first;
  out.aead = suite.second;
  out.config_id = config->config_id;
  out.maximum_name_length = config->maximum_name_length;
  KIT_TRY(SealInto(out, sender->enc));
  out.inner_random = inner.random;
  out.public_name = config->public_name;
  return out;
}

// The empty `enc` is still written, as a zero length; OpenEchRetry insists on that.
Status ResealEch(EchOffer& offer) { return SealInto(offer, {}); }

// HKDF-Extract with no salt over the inner random, then eight bytes expanded over the transcript
// hash. Only a party that knows the inner random can compute them. `sha384` must match the hash of
// the negotiated suite.
std::vector<uint8_t> EchAcceptConfirmation(bool sha384, std::span<const uint8_t> inner_random,
                                           std::span<const uint8_t> transcript_hash) {
  const EVP_MD* md = sha384 ? EVP_sha384() : EVP_sha256();
  internal::Secret prk = internal::HkdfExtract(md, {}, inner_random);
  internal::Secret c =
      internal::HkdfExpandLabel(md, prk.view(), "ech accept confirmation", transcript_hash, 8);
  return c.bytes();
}

}  // namespace kit::tls

namespace kit::tls {

// Same derivation under another label, so the retry's value cannot stand in for the ServerHello's.
std::vector<uint8_t> EchRetryConfirmation(bool sha384, std::span<const uint8_t> inner_random,
                                          std::span<const uint8_t> transcript_hash) {
  const EVP_MD* md = sha384 ? EVP_sha384() : EVP_sha256();
  internal::Secret prk = internal::HkdfExtract(md, {}, inner_random);
  internal::Secret c =
      internal::HkdfExpandLabel(md, prk.view(), "hrr ech accept confirmation", transcript_hash, 8);
  return c.bytes();
}

namespace {

// An extension of this type lists other types whose contents are to be copied from the outer
// hello.
constexpr uint16_t kOuterExtensions = 0xfd00;

// The spans point into the extension data of the hello that was read, which must outlive this
// struct and stay unmodified.
struct OuterExtension {
  uint16_t kdf = 0;
  uint16_t aead = 0;
  uint8_t config_id = 0;
  std::span<const uint8_t> enc;
  std::span<const uint8_t> payload;
};

Result<OuterExtension> ReadOuter(const ClientHello& outer) {
  const Extension* e = outer.Find(ext::kEncryptedClientHello);
  if (!e) return Fail(Error("tls: no encrypted_client_hello"));
  ByteReader r{e->data};
  OuterExtension o;
  if (r.U8() != 0) return Fail(Error("tls: not an outer encrypted_client_hello"));
  o.kdf = r.U16();
  o.aead = r.U16();
  o.config_id = r.U8();
  o.enc = r.Vec(2);
  o.payload = r.Vec(2);
  // An empty `enc` passes here, since a second hello has none; OpenEchRetry checks that case. An
  // empty payload never passes.
  if (!r.ok() || !r.Empty() || o.payload.empty()) {
    return Fail(Error("tls: malformed encrypted_client_hello"));
  }
  return o;
}

bool Contains13(const ClientHello& h) {
  const Extension* e = h.Find(ext::kSupportedVersions);
  if (!e) return false;
  ByteReader r{e->data};
  ByteReader list{r.Vec(1)};
  while (list.ok() && !list.Empty()) {
    // ok() is tested after the read, so a half entry at the end of the list cannot count as a
    // match.
    if (list.U16() == 0x0304 && list.ok()) return true;
  }
  return false;
}

// Opens the payload of `outer` with `context` and rebuilds the inner hello.
Result<EchOpened> OpenWith(std::shared_ptr<crypto::hpke::Context> context, const OuterExtension& o,
                           const ClientHello& outer) {
  // The additional data: the outer hello's body with the payload zeroed.
  ClientHello zeroed = outer;
  auto& ze = zeroed.Find(ext::kEncryptedClientHello)->data;
  // ReadOuter made sure that nothing follows the payload, so it is the tail of the extension. The
  // zeroing is done on a copy because `o.payload` still points at the ciphertext in `outer`.
  std::fill(ze.end() - static_cast<long>(o.payload.size()), ze.end(), 0);
  Bytes aad = zeroed.Marshal();
  aad.erase(aad.begin(), aad.begin() + 4);
  KIT_ASSIGN_OR_RETURN(Bytes encoded, context->Open(aad, o.payload));

  ByteReader b{encoded};
  b.Take(2 + 32);
  // The encoded form leaves the session id empty; the outer hello's is put back after parsing.
  if (b.U8() != 0) return Fail(Error("tls: inner hello with a session id"));
  // Steps over cipher suites, compression methods and extensions to find where the hello ends and
  // the padding begins.
  b.Vec(2);
  b.Vec(1);
  b.Vec(2);
  if (!b.ok()) return Fail(Error("tls: malformed inner hello"));
  for (uint8_t pad : b.Rest()) {
    if (pad) return Fail(Error("tls: inner hello padding not zero"));
  }
  Bytes body(encoded.begin(), encoded.end() - static_cast<long>(b.Left()));
  // Puts back the header the sender removed: type 1, ClientHello, and the 24-bit length without
  // the padding.
  Bytes message = {1, static_cast<uint8_t>(body.size() >> 16),
                   static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  message.insert(message.end(), body.begin(), body.end());
  KIT_ASSIGN_OR_RETURN(ClientHello inner, ParseClientHello(message));
  inner.session_id = outer.session_id;
  std::vector<Extension> expanded;
  for (const auto& x : inner.extensions) {
    if (x.type != kOuterExtensions) {
      expanded.push_back(x);
      continue;
    }
    ByteReader list{x.data};
    ByteReader types{list.Vec(1)};
    if (!list.ok() || !list.Empty()) return Fail(Error("tls: bad ech_outer_extensions"));
    while (types.ok() && !types.Empty()) {
      const uint16_t type = types.U16();
      // Copies land where the reference stood, which keeps the extension order the client had. A
      // type the outer hello lacks fails, and so does a reference to the encrypted hello itself.
      const Extension* from = outer.Find(type);
      if (!types.ok() || !from || type == ext::kEncryptedClientHello) {
        return Fail(Error("tls: bad ech_outer_extensions"));
      }
      expanded.push_back(*from);
    }
  }
  inner.extensions = std::move(expanded);
  const Extension* mark = inner.Find(ext::kEncryptedClientHello);
  if (!mark || mark->data != Bytes{1}) return Fail(Error("tls: inner hello not marked inner"));
  if (!Contains13(inner)) return Fail(Error("tls: inner hello without TLS 1.3"));
  EchOpened out;
  // Marshalled only now, with session id and extensions restored, because the transcript needs the
  // client's original message; it must come before the move below.
  out.inner_message = inner.Marshal();
  out.inner = std::move(inner);
  out.context = std::move(context);
  out.kdf = o.kdf;
  out.aead = o.aead;
  out.config_id = o.config_id;
  return out;
}

}  // namespace

Result<EchOpened> OpenEch(std::span<const EchServerKey> keys, const ClientHello& outer) {
  KIT_ASSIGN_OR_RETURN(OuterExtension o, ReadOuter(outer));
  for (const auto& key : keys) {
    // ECHConfig: version(2) length(2) config_id(1) kem_id(2) ...
    if (key.config.size() < 7 || key.config[4] != o.config_id ||
        (key.config[5] << 8 | key.config[6]) != crypto::hpke::kKemX25519HkdfSha256) {
      continue;
    }
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), key.config.begin(), key.config.end());
    auto rctx = crypto::hpke::SetupBaseR({crypto::hpke::kKemX25519HkdfSha256, o.kdf, o.aead}, o.enc,
                                         key.private_key, info);
    // Config ids are a single byte and several keys may share one, so a failure moves on to the
    // next key.
    if (!rctx) continue;
    auto opened = OpenWith(std::make_shared<crypto::hpke::Context>(std::move(*rctx)), o, outer);
    if (opened) return opened;
  }
  return Fail(Error("tls: encrypted_client_hello does not open with any key"));
}

Result<EchOpened> OpenEchRetry(const EchOpened& first, const ClientHello& outer) {
  KIT_ASSIGN_OR_RETURN(OuterExtension o, ReadOuter(outer));
  // The context was set up for one key and suite, and a new encapsulated key would call for a new
  // context, so anything that differs is refused.
  if (o.kdf != first.kdf || o.aead != first.aead || o.config_id != first.config_id ||
      !o.enc.empty()) {
    return Fail(Error("tls: second encrypted_client_hello differs from the first"));
  }
  return OpenWith(first.context, o, outer);
}

}  // namespace kit::tls
