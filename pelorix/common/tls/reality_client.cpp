/*
 * Builds a TLS client that wraps a fingerprinted configuration and installs its own hooks for each
 * handshake. The hooks share one HandshakeState and depend on their order: the hello edit derives
 * the auth key, the session id generator seals under it, and the certificate check compares the
 * server's leaf with it. A proven leaf hands the connection to the caller. A leaf that only passes
 * ordinary chain verification sends the connection to a detached decoy request, and the caller
 * gets an error. The functions in the reality namespace are stateless byte-level steps under those
 * hooks, and several have an inverse or a mirrored use on the server.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "kit/async/runtime.h"
#include "kit/crypto/hkdf.h"
#include "kit/http/h2.h"
#include "kit/tls/client.h"
#include "pelorix/adapter/connections.h"
#include "pelorix/common/tls/internal.h"
#include "pelorix/common/tls/reality.h"

namespace pelorix::common::tls {
namespace reality {
namespace {

// The HKDF info string. Both sides must feed the same bytes, so AuthKey passes sizeof minus one, 7
// bytes, leaving out the terminating NUL.
constexpr char kHkdfLabel[] = "REALITY";
constexpr uint16_t kX25519MLKEM768 = 0x11ec;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One AES-256-GCM pass in either direction: `tag` is written when sealing and read when opening.
// `out` must have room for in.size() bytes and `tag` for 16, as neither is checked here. When
// opening, `out` is filled before the tag is compared, so a caller must drop it on failure.
kit::Status Aes256Gcm(bool seal, const std::array<uint8_t, 32>& key,
                      std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                      std::span<const uint8_t> in, std::span<uint8_t> out,
                      std::span<uint8_t> tag) {
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  int len = 0, tail = 0;
  // GCM yields no bytes at the final step, but the call still takes an output buffer.
  uint8_t spare[16];
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, since the length decides how much of the nonce is read. The additional data
  // goes in with a null output and has to precede the payload.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), seal ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1) {
    return kit::Fail("reality: AES-GCM failed");
  }
  // The expected tag must be in place before the final call, which does the comparison.
  if (!seal &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1) {
    return kit::Fail("reality: AES-GCM failed");
  }
  // When opening, a wrong key, nonce, hello or ciphertext all end here, with nothing to tell them
  // apart.
  if (EVP_CipherFinal_ex(ctx.get(), spare, &tail) != 1) {
    return kit::Fail("reality: session id authentication failed");
  }
  // The tag exists only once the final call has run, so it is fetched last.
  if (seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) != 1) {
    return kit::Fail("reality: AES-GCM failed");
  }
  return kit::Ok();
}

// Drops X25519MLKEM768 from supported_groups and key_share, keeping the others in order.
void DropHybridGroup(kit::tls::ClientHello& hello) {
  // The group leaves both extensions, because TLS 1.3 allows a key share only for a group that is
  // also listed in supported_groups. An extension the hello lacks is not added.
  if (auto* e = hello.Find(kit::tls::ext::kSupportedGroups)) {
    std::vector<uint16_t> kept;
    for (uint16_t g : hello.Groups()) {
      if (g != kX25519MLKEM768) kept.push_back(g);
    }
    e->data = kit::tls::EncodeU16List(kept);
  }
  if (auto* e = hello.Find(kit::tls::ext::kKeyShare)) {
    std::vector<uint8_t> entries;
    // Each entry is rewritten in wire form: group, key length, key, with both numbers as two
    // big-endian bytes.
    for (const auto& share : hello.KeyShares()) {
      if (share.group == kX25519MLKEM768) continue;
      entries.push_back(static_cast<uint8_t>(share.group >> 8));
      entries.push_back(static_cast<uint8_t>(share.group));
      entries.push_back(static_cast<uint8_t>(share.public_key.size() >> 8));
      entries.push_back(static_cast<uint8_t>(share.public_key.size()));
      entries.insert(entries.end(), share.public_key.begin(), share.public_key.end());
    }
    // The list has its own two-byte length in front. A lone X25519 share takes 2 + 2 + 32 = 36
    // bytes, so the data starts with 00 24.
    std::vector<uint8_t> data = {static_cast<uint8_t>(entries.size() >> 8),
                                 static_cast<uint8_t>(entries.size())};
    data.insert(data.end(), entries.begin(), entries.end());
    e->data = std::move(data);
  }
}

}  // namespace

// X25519 agreement is symmetric: the client passes its key share's private key and the configured
// public key, the server its own private key and the client's share, and both reach the same
// secret.
kit::Result<std::array<uint8_t, 32>> AuthKey(std::span<const uint8_t> private_key,
                                             std::span<const uint8_t> peer_public_key,
                                             std::span<const uint8_t> client_random) {
  if (private_key.empty()) return kit::Fail("nil ecdheKey");
  // The raw key calls below are told 32 and read that many bytes, so the sizes must be settled
  // first.
  if (private_key.size() != 32 || peer_public_key.size() != 32 || client_random.size() != 32) {
    return kit::Fail("reality: bad X25519 key");
  }
  PkeyPtr sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  PkeyPtr pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), 32));
  if (!sk || !pk) return kit::Fail("reality: bad X25519 key");
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> dh(EVP_PKEY_CTX_new(sk.get(), nullptr),
                                                            EVP_PKEY_CTX_free);
  std::array<uint8_t, 32> shared{};
  size_t len = shared.size();
  if (!dh || EVP_PKEY_derive_init(dh.get()) != 1 ||
      EVP_PKEY_derive_set_peer(dh.get(), pk.get()) != 1 ||
      EVP_PKEY_derive(dh.get(), shared.data(), &len) != 1 || len != 32) {
    return kit::Fail("reality: X25519 failed");
  }
  // ORs all the bytes together, so the result is zero only for an all-zero secret, which a
  // low-order peer key produces; such a secret is refused.
  uint8_t any = 0;
  for (uint8_t b : shared) any |= b;
  if (!any) return kit::Fail("nil auth_key");
  namespace hkdf = kit::crypto::hkdf;
  // The client random is split in two: its first 20 bytes salt the key here, and the other 12 are
  // the nonce in SealSessionId and OpenSessionId.
  auto prk = hkdf::Extract(EVP_sha256(), client_random.first(20), shared);
  // Each intermediate secret is wiped as soon as the next is derived. The returned copy is the
  // caller's to wipe, as HandshakeState does.
  OPENSSL_cleanse(shared.data(), shared.size());
  auto key = hkdf::Expand(EVP_sha256(), prk,
                          {reinterpret_cast<const uint8_t*>(kHkdfLabel), sizeof kHkdfLabel - 1}, 32);
  OPENSSL_cleanse(prk.data(), prk.size());
  std::array<uint8_t, 32> out{};
  std::copy(key.begin(), key.end(), out.begin());
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

std::array<uint8_t, 16> SessionIdPlaintext(std::chrono::system_clock::time_point now,
                                           const std::array<uint8_t, 8>& short_id) {
  std::array<uint8_t, 16> p{};
  std::copy(kRealityClientVersion.begin(), kRealityClientVersion.end(), p.begin());
  const auto secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // Big-endian, with shifts of 24, 16, 8 and 0: 1700000000 seconds is 0x6553F100 and is stored as
  // 65 53 F1 00 in bytes 4 to 7. Byte 3 keeps the zero from the initialisation.
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(secs >> (24 - 8 * i));
  std::copy(short_id.begin(), short_id.end(), p.begin() + 8);
  return p;
}

kit::Status SealSessionId(const std::array<uint8_t, 32>& auth_key,
                          std::span<const uint8_t> client_random,
                          const std::array<uint8_t, 16>& plaintext,
                          std::span<const uint8_t> zeroed_hello, std::span<uint8_t> out) {
  if (client_random.size() != 32 || out.size() != 32) return kit::Fail("reality: bad sizes");
  // The 16 bytes of ciphertext and the 16 of tag fill the 32-byte session id exactly.
  return Aes256Gcm(true, auth_key, client_random.subspan(20), zeroed_hello, plaintext,
                   out.first(16), out.subspan(16));
}

kit::Result<std::array<uint8_t, 16>> OpenSessionId(const std::array<uint8_t, 32>& auth_key,
                                                   std::span<const uint8_t> client_random,
                                                   std::span<const uint8_t> session_id,
                                                   std::span<const uint8_t> zeroed_hello) {
  if (client_random.size() != 32 || session_id.size() != 32) {
    return kit::Fail("reality: bad sizes");
  }
  std::array<uint8_t, 16> plain{};
  std::array<uint8_t, 16> tag{};
  // The tag is copied because Aes256Gcm takes it as a writable span, while the session id is
  // read-only.
  std::copy(session_id.begin() + 16, session_id.end(), tag.begin());
  // A failure returns from here, so `plain` leaves the function only after its tag has matched.
  KIT_TRY(Aes256Gcm(false, auth_key, client_random.subspan(20), zeroed_hello,
                    session_id.first(16), plain, tag));
  return plain;
}

kit::Result<std::array<uint8_t, 8>> DecodeShortId(const std::string& text, bool& too_long) {
  too_long = false;
  std::array<uint8_t, 8> out{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Errors have a fixed precedence: a bad digit, then an odd length, then excess length. So
  // `too_long` is set only for text that is otherwise valid hex.
  for (size_t i = 0; i < text.size(); ++i) {
    if (digit(text[i]) < 0) {
      return kit::Fail(kit::Errorf("encoding/hex: invalid byte: U+{:04X} {:?}",
                                   static_cast<unsigned char>(text[i]), std::string(1, text[i])));
    }
  }
  if (text.size() % 2) return kit::Fail(kit::Error("encoding/hex: odd length hex string"));
  if (text.size() > 16) {
    too_long = true;
    return kit::Fail("short id longer than 8 bytes");
  }
  // Two digits make one byte and the rest stay zero: "a1b2" gives A1 B2 followed by six zero
  // bytes. Empty text passes and gives eight zero bytes.
  for (size_t i = 0; i < text.size(); i += 2) {
    out[i / 2] = static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1]));
  }
  return out;
}

kit::Result<std::array<uint8_t, 8>> ParseShortId(const std::string& text) {
  bool too_long = false;
  auto id = DecodeShortId(text, too_long);
  if (!id && too_long) return kit::Fail("invalid short_id");
  if (!id) return kit::Fail(kit::Wrapf(id.error(), "decode short_id"));
  return id;
}

kit::Result<std::vector<uint8_t>> DecodeBase64Url(const std::string& text) {
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    // Padding falls in here too: "=" has no value, so it is reported at its own position.
    if (v < 0) return kit::Fail(kit::Errorf("illegal base64 data at input byte {}", i));
    // Old bits may run off the top of the accumulator without harm, since at most 12 are pending
    // at a time. For "AQI" the values 0, 16 and 8 give the bytes 01 and 02, with two zero bits
    // left over; "AQJ" leaves 01 and is refused below.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // A dangling single character or nonzero spare bits are not canonical.
  if (text.size() % 4 == 1 || (bits && (acc & ((1u << bits) - 1)))) {
    // The text cannot be empty here, as both conditions need at least one character, so the
    // subtraction does not wrap.
    return kit::Fail(kit::Errorf("illegal base64 data at input byte {}", text.size() - 1));
  }
  return bytes;
}

kit::Result<std::array<uint8_t, 32>> ParsePublicKey(const std::string& text) {
  auto bytes = DecodeBase64Url(text);
  if (!bytes) return kit::Fail(kit::Wrapf(bytes.error(), "decode public_key"));
  // A key of 32 bytes is 43 characters long: 258 bits, of which the last two are spare.
  if (bytes->size() != 32) return kit::Fail("invalid public_key");
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The signature field is compared with the MAC rather than verified as a signature, so only a
// holder of the auth key can produce a matching certificate.
bool CertificateProvesKey(std::span<const uint8_t> leaf_der,
                          const std::array<uint8_t, 32>& auth_key) {
  // d2i_X509 advances the pointer it is given, hence a separate variable.
  const unsigned char* p = leaf_der.data();
  std::unique_ptr<X509, void (*)(X509*)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())), X509_free);
  if (!cert) return false;
  // Borrowed from the certificate, like the signature further down; neither may outlive `cert`.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return false;
  uint8_t pub[32];
  size_t publen = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key, pub, &publen) != 1 || publen != 32) return false;
  // HMAC-SHA512 gives 64 bytes, the length of an Ed25519 signature, which lets it stand in that
  // field.
  uint8_t mac[64];
  unsigned int maclen = 0;
  if (!HMAC(EVP_sha512(), auth_key.data(), 32, pub, 32, mac, &maclen) || maclen != 64) {
    return false;
  }
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert.get());
  // The length test must come first, because the constant-time comparison reads 64 bytes
  // regardless.
  return sig && ASN1_STRING_length(sig) == 64 &&
         CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mac, 64) == 0;
}

}  // namespace reality

namespace {

using kit::async::Task;

// What one handshake learns along the way.
struct HandshakeState {
  std::array<uint8_t, 32> auth_key{};
  // Set only after AuthKey has succeeded; until then `auth_key` is all zeros and must not be used.
  bool have_key = false;
  // Means the certificate carried the proof. A chain that merely passes normal verification leaves
  // it false.
  std::atomic<bool> verified{false};
  ~HandshakeState() { OPENSSL_cleanse(auth_key.data(), auth_key.size()); }
};

// One decoy request on a connection the real site has just accepted, so the relayed handshake
// ends like a browser's visit; bounded in time, then the connection is closed. It is one of the
// instance's connections (`registry`): closing the instance ends its wait.
Task<void> Fallback(adapter::ConnectionRegistryPtr registry, ConnPtr conn, std::string server_name,
                    std::string client_name) {
  // Rooted in a background context, not the handshake's, so the decoy can go on after the
  // handshake has returned its error.
  auto ctx = kit::async::WithTimeout(kit::async::Context::Background(), std::chrono::seconds(30));
  auto entry = registry->Enter([ctx] { ctx->Cancel(); });
  // Gives up this coroutine's own reference before the long wait, so that it does not hold the
  // registry while the request runs.
  registry.reset();
  if (!entry) {
    conn->Close();
    co_return;
  }
  kit::http::H2TransportOptions o;
  // The transport asks for a connection and gets the one already established, whatever address it
  // names.
  o.dial = [conn](kit::async::ContextPtr, std::string, uint16_t) -> Task<kit::Result<ConnPtr>> {
    co_return conn;
  };
  o.max_body = 16 << 20;
  kit::http::H2Transport transport(std::move(o));
  kit::http::Request req;
  req.url = "https://" + server_name;
  req.header.Add("User-Agent", client_name);
  std::mt19937 rng(std::random_device{}());
  // The padding is 30 to 61 zeros long, so the size of the request varies between visits.
  req.header.Add("Cookie", "padding=" + std::string(30 + rng() % 32, '0'));
  (void)co_await transport.RoundTrip(ctx, std::move(req));
  ctx->Cancel();
  transport.CloseIdleConnections();
  conn->Close();
}

// The User-Agent value of the decoy request. A fingerprint without a case of its own counts as
// Chrome.
std::string ClientName(kit::tls::Fingerprint f) {
  switch (f) {
    case kit::tls::Fingerprint::kFirefox120:
      return "Firefox";
    case kit::tls::Fingerprint::kEdge85:
      return "Edge";
    case kit::tls::Fingerprint::kSafari16:
      return "Safari";
    case kit::tls::Fingerprint::kBrowser360:
      return "360Browser";
    case kit::tls::Fingerprint::kQQ11:
      return "QQBrowser";
    case kit::tls::Fingerprint::kIOS14:
      return "iOS";
    case kit::tls::Fingerprint::kAndroid11:
      return "Android";
    case kit::tls::Fingerprint::kRandomized:
      return "Randomized";
    default:
      return "Chrome";
  }
}

// Names and protocols live in the inner configuration, while the key and short id stay fixed.
// Handshakes share no hook state, because Prepare makes a fresh engine configuration and
// HandshakeState for each one.
class RealityClientConfig final : public Config {
 public:
  RealityClientConfig(ContextPtr ctx, ConfigPtr inner, std::array<uint8_t, 32> public_key,
                      std::array<uint8_t, 8> short_id)
      : ctx_(std::move(ctx)),
        inner_(std::move(inner)),
        public_key_(public_key),
        short_id_(short_id) {}

  std::shared_ptr<Config> Clone() const override {
    // The inner configuration is cloned as well, so setting a name or protocols on the copy does
    // not alter the original.
    return std::make_shared<RealityClientConfig>(ctx_, inner_->Clone(), public_key_, short_id_);
  }
  std::vector<std::string> NextProtos() const override { return inner_->NextProtos(); }
  std::string ServerName() const override { return inner_->ServerName(); }
  void SetNextProtos(std::vector<std::string> protos) override {
    inner_->SetNextProtos(std::move(protos));
  }
  void SetServerName(std::string name) override { inner_->SetServerName(std::move(name)); }
  kit::Result<kit::tls::ClientConfig> STDConfig() const override {
    return kit::Fail(kit::Error("unsupported usage for reality"));
  }

  // The engine configuration of one handshake, and what it learns.
  std::pair<std::shared_ptr<const kit::tls::ClientConfig>, std::shared_ptr<HandshakeState>> Prepare()
      const {
    // The dereference relies on NewRealityClient having refused an inner configuration without an
    // engine configuration. Changes are made on a copy, leaving the inner one untouched.
    auto c = std::make_shared<kit::tls::ClientConfig>(*UTLSEngineConfig(*inner_));
    auto state = std::make_shared<HandshakeState>();
    const std::string server_name = c->server_name;
    c->insecure = true;  // the hook below decides
    // A resumed TLS session carries no certificate, so there would be nothing to hold the proof.
    c->disable_session_tickets = true;
    // The proof certificate is Ed25519, whatever the browser profile offers.
    c->extra_signature_schemes.push_back(0x0807);
    c->session_id_generator = nullptr;
    const auto public_key = public_key_;
    const auto short_id = short_id_;
    auto now = c->now;
    // Must run before the session id is generated, since it supplies the key. The hook owns a
    // share of the state, so the state lives as long as the engine configuration does.
    c->edit_hello = [state, public_key](kit::tls::ClientHello& hello,
                                        std::span<const uint8_t> private_key) -> kit::Status {
      reality::DropHybridGroup(hello);
      KIT_ASSIGN_OR_RETURN(state->auth_key,
                           reality::AuthKey(private_key, public_key, hello.random));
      state->have_key = true;
      return kit::Ok();
    };
    c->session_id_generator = [state, short_id, now](std::span<const uint8_t> hello,
                                                     std::span<uint8_t> id) -> kit::Status {
      if (!state->have_key) return kit::Fail("nil auth_key");
      auto plain = reality::SessionIdPlaintext(now ? now() : std::chrono::system_clock::now(),
                                               short_id);
      // The client random sits at bytes 6 to 37 of the hello, after the 4-byte handshake header
      // and the 2-byte version. The whole hello is the additional data, so any later change to it
      // would make the server's check fail.
      return reality::SealSessionId(state->auth_key, hello.subspan(6, 32), plain, hello, id);
    };
    c->verify_peer_certificate =
        [state, server_name](const std::vector<std::vector<uint8_t>>& chain) -> kit::Status {
      if (chain.empty()) return kit::Fail("reality: no certificate");
      // The proof is tried first, on the leaf alone. Without it the chain must be valid for the
      // server name; that lets the handshake finish but leaves `verified` false, which Handshake
      // turns into the decoy.
      if (state->have_key && reality::CertificateProvesKey(chain[0], state->auth_key)) {
        state->verified = true;
        return kit::Ok();
      }
      return kit::tls::VerifyServerChain(chain, nullptr, server_name,
                                         std::chrono::system_clock::now());
    };
    return {c, state};
  }

  Task<kit::Result<ConnPtr>> Handshake(ContextPtr ctx, ConnPtr conn) override {
    auto [config, state] = Prepare();
    const std::string server_name = config->server_name;
    const std::string client = ClientName(config->fingerprint);
    // An error returns at this point. Past it, the server has shown either the proof or an
    // ordinarily valid chain.
    KIT_CO_ASSIGN_OR_RETURN(ConnPtr tls,
                            co_await kit::tls::Handshake(ctx, std::move(conn), config));
    if (state->verified) co_return tls;
    // The decoy stays on this connection's loop.
    kit::async::Spawn(co_await boost::asio::this_coro::executor,
                      Fallback(adapter::RegistryOf(ctx), std::move(tls), server_name, client));
    co_return kit::Fail("reality verification failed");
  }

 private:
  ContextPtr ctx_;
  ConfigPtr inner_;
  std::array<uint8_t, 32> public_key_;
  std::array<uint8_t, 8> short_id_;
};

}  // namespace

// `options.reality` must be set, as it is read here without a check. The keys are parsed now, so a
// malformed one fails at construction and not at the first handshake.
kit::Result<ConfigPtr> NewRealityClient(const ContextPtr& ctx, const std::string& server_address,
                                        const option::OutboundTLSOptions& options) {
  if (!options.utls || !options.utls->enabled) {
    return kit::Fail("uTLS is required by reality client");
  }
  KIT_ASSIGN_OR_RETURN(ConfigPtr inner, NewUTLSClient(ctx, server_address, options));
  // The inner client can be built and still have no engine configuration; Prepare could not work
  // with that, so it is refused here.
  if (!UTLSEngineConfig(*inner)) return kit::Fail("uTLS is required by reality client");
  KIT_ASSIGN_OR_RETURN(auto public_key, reality::ParsePublicKey(options.reality->public_key));
  KIT_ASSIGN_OR_RETURN(auto short_id, reality::ParseShortId(options.reality->short_id));
  return ConfigPtr(std::make_shared<RealityClientConfig>(ctx, std::move(inner), public_key,
                                                         short_id));
}

}  // namespace pelorix::common::tls
