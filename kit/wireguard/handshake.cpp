/*
 * Builds and reads the handshake messages at fixed byte offsets and derives the session keys. Both
 * sides feed the same inputs in the same order through MixHash and Kdf, so a step added, dropped
 * or moved on one side makes the other side's Open fail. CreateInitiation leaves the state that
 * ConsumeResponse needs, and ConsumeInitiation the state for CreateResponse. WriteMacs must run
 * last, over the finished message. Cookies take a side path: CookieChecker seals one into a reply,
 * and ConsumeCookieReply recovers it for use as the mac2 key.
 */
#include "kit/wireguard/handshake.h"

#include <cstring>
#include <string_view>

namespace kit::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
constexpr int64_t kCookieSecretLifeNs = 120'000'000'000;

std::span<const uint8_t> Text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Hash(Construction) and Hash(Hash(Construction) || Identifier), the same for every handshake.
const Key& InitialChainingKey() {
  // Computed on the first call and then shared; the language makes this initialisation
  // thread-safe.
  static const Key k = Hash({Text(kConstruction)});
  return k;
}
const Key& InitialHash() {
  static const Key h = Hash({InitialChainingKey(), Text(kIdentifier)});
  return h;
}

// The old hash goes in first, so the result depends on all data mixed so far and on its order.
void MixHash(Key& h, std::span<const uint8_t> data) { h = Hash({h, data}); }

}  // namespace

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as an int
// would reach the sign bit. Bytes 01 02 00 00 give 0x0201, or 513.
uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void WriteLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The high half is widened to 64 bits first, because shifting a 32-bit value by 32 is undefined.
uint64_t ReadLe64(const uint8_t* p) { return ReadLe32(p) | uint64_t{ReadLe32(p + 4)} << 32; }
void WriteLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int MessageTypeOf(std::span<const uint8_t> d) {
  // The length test comes first so that the four header bytes exist before they are read.
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return 0;
  switch (d[0]) {
    case kInitiation:
      return d.size() == kInitiationSize ? kInitiation : 0;
    case kResponse:
      return d.size() == kResponseSize ? kResponse : 0;
    case kCookieReply:
      return d.size() == kCookieReplySize ? kCookieReply : 0;
    case kData:
      return d.size() >= kDataMinSize ? kData : 0;
    default:
      return 0;
  }
}

// The differing labels give two unrelated keys from one public key, and a peer can compute both
// knowing only that public key.
Key Mac1KeyFor(const Key& public_key) { return Hash({Text(kLabelMac1), public_key}); }
Key CookieKeyFor(const Key& public_key) { return Hash({Text(kLabelCookie), public_key}); }

Identity Identity::FromPrivate(const Key& private_key) {
  Identity id;
  id.private_key = private_key;
  id.public_key = PublicKeyOf(private_key);
  id.mac1_key = Mac1KeyFor(id.public_key);
  id.cookie_key = CookieKeyFor(id.public_key);
  return id;
}

Mac16 WriteMacs(std::span<uint8_t> message, const Key& receiver_mac1_key, const Mac16* cookie) {
  const size_t n = message.size();
  // mac1 must be in place before mac2 is computed, because mac2 covers it. In a 148-byte
  // initiation mac1 covers bytes 0-115 and sits at 116, while mac2 covers 0-131 and sits at 132.
  // The message must hold at least 32 bytes, or the offsets wrap around.
  Mac16 mac1 = Mac(receiver_mac1_key, message.first(Mac1Offset(n)));
  std::memcpy(message.data() + Mac1Offset(n), mac1.data(), 16);
  Mac16 mac2{};
  if (cookie != nullptr) mac2 = Mac(*cookie, message.first(Mac2Offset(n)));
  std::memcpy(message.data() + Mac2Offset(n), mac2.data(), 16);
  return mac1;
}

bool CheckMac1(std::span<const uint8_t> message, const Key& our_mac1_key) {
  const size_t n = message.size();
  Mac16 want = Mac(our_mac1_key, message.first(Mac1Offset(n)));
  return Equal(want, message.subspan(Mac1Offset(n), 16));
}

bool CheckMac2(std::span<const uint8_t> message, const Mac16& cookie) {
  const size_t n = message.size();
  Mac16 want = Mac(cookie, message.first(Mac2Offset(n)));
  return Equal(want, message.subspan(Mac2Offset(n), 16));
}

void HandshakeState::Clear() {
  Wipe(hash);
  Wipe(chaining_key);
  Wipe(ephemeral_private);
  Wipe(remote_ephemeral);
  Wipe(remote_static);
  local_index = remote_index = 0;
}

bool CreateInitiation(const Identity& self, const Key& peer_public, const Key& ephemeral_private,
                      uint32_t sender_index, const Timestamp& timestamp, HandshakeState* st,
                      uint8_t out[kInitiationSize]) {
  // Zeroes the reserved bytes 1-3, which MessageTypeOf requires, and the MAC fields from byte 116
  // on.
  std::memset(out, 0, kInitiationSize);
  out[0] = kInitiation;
  WriteLe32(out + 4, sender_index);
  st->chaining_key = InitialChainingKey();
  st->hash = InitialHash();
  // The responder's key is never sent, but mixing it in ties the message to that responder, which
  // mixes in its own public key at the same point.
  MixHash(st->hash, peer_public);
  st->ephemeral_private = ephemeral_private;
  st->remote_static = peer_public;
  st->local_index = sender_index;
  Key e_pub = PublicKeyOf(ephemeral_private);
  std::memcpy(out + 8, e_pub.data(), 32);
  Kdf(st->chaining_key, e_pub, &st->chaining_key);
  MixHash(st->hash, e_pub);
  Key dh{}, k{};
  if (!Dh(ephemeral_private, peer_public, &dh)) return false;
  Kdf(st->chaining_key, dh, &st->chaining_key, &k);
  // The static key takes 32 bytes plus a 16-byte tag, at 40-87. Counter 0 can serve for both seals
  // because Kdf makes a fresh k before each.
  Seal(k, 0, self.public_key, st->hash, out + 40);
  MixHash(st->hash, {out + 40, 48});
  if (!Dh(self.private_key, peer_public, &dh)) return false;
  Kdf(st->chaining_key, dh, &st->chaining_key, &k);
  Seal(k, 0, timestamp, st->hash, out + 88);
  MixHash(st->hash, {out + 88, 28});
  Wipe(dh);
  Wipe(k);
  return true;
}

bool ConsumeInitiation(const Identity& self, std::span<const uint8_t, kInitiationSize> m,
                       HandshakeState* st, Timestamp* timestamp) {
  // Works on a local copy and assigns it to the caller's state only after both Opens succeed, so a
  // rejected message leaves that state unchanged.
  HandshakeState s;
  s.remote_index = ReadLe32(m.data() + 4);
  s.chaining_key = InitialChainingKey();
  s.hash = InitialHash();
  MixHash(s.hash, self.public_key);
  std::memcpy(s.remote_ephemeral.data(), m.data() + 8, 32);
  Kdf(s.chaining_key, s.remote_ephemeral, &s.chaining_key);
  MixHash(s.hash, s.remote_ephemeral);
  Key dh{}, k{};
  bool ok = Dh(self.private_key, s.remote_ephemeral, &dh);
  if (ok) {
    Kdf(s.chaining_key, dh, &s.chaining_key, &k);
    ok = Open(k, 0, m.subspan(40, 48), s.hash, s.remote_static.data());
  }
  if (ok) {
    MixHash(s.hash, m.subspan(40, 48));
    // This needs the static key just decrypted. The timestamp opens only if the sender also holds
    // the matching private key.
    ok = Dh(self.private_key, s.remote_static, &dh);
  }
  if (ok) {
    Kdf(s.chaining_key, dh, &s.chaining_key, &k);
    ok = Open(k, 0, m.subspan(88, 28), s.hash, timestamp->data());
  }
  if (ok) {
    MixHash(s.hash, m.subspan(88, 28));
    *st = s;
  }
  Wipe(dh);
  Wipe(k);
  s.Clear();
  return ok;
}

bool CreateResponse(const HandshakeState& in, const Key& psk, const Key& ephemeral_private,
                    uint32_t sender_index, uint8_t out[kResponseSize], SessionKeys* keys) {
  std::memset(out, 0, kResponseSize);
  out[0] = kResponse;
  WriteLe32(out + 4, sender_index);
  WriteLe32(out + 8, in.remote_index);
  // Copies, so the caller's state stays as ConsumeInitiation left it.
  Key c = in.chaining_key, h = in.hash;
  Key e_pub = PublicKeyOf(ephemeral_private);
  std::memcpy(out + 12, e_pub.data(), 32);
  Kdf(c, e_pub, &c);
  MixHash(h, e_pub);
  Key dh{}, tau{}, k{};
  bool ok = Dh(ephemeral_private, in.remote_ephemeral, &dh);
  if (ok) {
    Kdf(c, dh, &c);
    ok = Dh(ephemeral_private, in.remote_static, &dh);
  }
  if (ok) {
    Kdf(c, dh, &c);
    Kdf(c, psk, &c, &tau, &k);
    MixHash(h, tau);
    // Seals an empty plaintext, leaving just a 16-byte tag at 44-59 that proves both sides reached
    // the same k, pre-shared key included.
    Seal(k, 0, {}, h, out + 44);
    MixHash(h, {out + 44, 16});
    // The first output protects initiator-to-responder traffic, so it is receive here and send in
    // ConsumeResponse.
    Kdf(c, {}, &keys->receive, &keys->send);
  }
  Wipe(c);
  Wipe(dh);
  Wipe(tau);
  Wipe(k);
  return ok;
}

bool ConsumeResponse(const Identity& self, const HandshakeState& st, const Key& psk,
                     std::span<const uint8_t, kResponseSize> m, SessionKeys* keys) {
  // Compares the echoed index before any key agreement is computed.
  if (ReadLe32(m.data() + 8) != st.local_index) return false;
  Key c = st.chaining_key, h = st.hash;
  Key e_r{};
  std::memcpy(e_r.data(), m.data() + 12, 32);
  Kdf(c, e_r, &c);
  MixHash(h, e_r);
  Key dh{}, tau{}, k{};
  bool ok = Dh(st.ephemeral_private, e_r, &dh);
  if (ok) {
    Kdf(c, dh, &c);
    // Gives the same secret as the responder's ephemeral key with our static public key, so the
    // order of the two Dh calls must match CreateResponse.
    ok = Dh(self.private_key, e_r, &dh);
  }
  if (ok) {
    Kdf(c, dh, &c);
    Kdf(c, psk, &c, &tau, &k);
    MixHash(h, tau);
    uint8_t nothing = 0;
    ok = Open(k, 0, m.subspan(44, 16), h, &nothing);
  }
  if (ok) Kdf(c, {}, &keys->send, &keys->receive);
  Wipe(c);
  Wipe(dh);
  Wipe(tau);
  Wipe(k);
  return ok;
}

Mac16 CookieChecker::CookieFor(std::span<const uint8_t> source, int64_t now_ns) {
  // The flag forces a secret on the first call whatever the clock says. A secret born at 0 still
  // serves at 119 s and is replaced at 120 s, after which cookies made from it no longer match.
  if (!have_secret_ || now_ns - secret_born_ns_ >= kCookieSecretLifeNs) {
    RandomBytes(secret_);
    secret_born_ns_ = now_ns;
    have_secret_ = true;
  }
  return Mac(secret_, source);
}

void CookieChecker::SetSecret(const Key& secret, int64_t now_ns) {
  secret_ = secret;
  secret_born_ns_ = now_ns;
  have_secret_ = true;
}

void CookieChecker::CreateReply(std::span<const uint8_t> message, std::span<const uint8_t> source,
                                int64_t now_ns, uint8_t out[kCookieReplySize]) {
  std::memset(out, 0, kCookieReplySize);
  out[0] = kCookieReply;
  std::memcpy(out + 4, message.data() + 4, 4);  // the sender index of the message answered
  // The cookie key stays the same across replies, so each one needs a fresh nonce.
  RandomBytes({out + 8, 24});
  Mac16 cookie = CookieFor(source, now_ns);
  // The mac1 of the answered message is authenticated but not sent, so the opener must have kept
  // the value WriteMacs returned.
  XSeal(cookie_key_, std::span<const uint8_t, 24>(out + 8, 24), cookie,
        message.subspan(Mac1Offset(message.size()), 16), out + 32);
}

bool ConsumeCookieReply(std::span<const uint8_t, kCookieReplySize> m, const Key& peer_cookie_key,
                        const Mac16& last_mac1, Mac16* cookie) {
  return XOpen(peer_cookie_key, m.subspan<8, 24>(), m.subspan(32, 32), last_mac1, cookie->data());
}

Timestamp Tai64n(int64_t unix_ns) {
  Timestamp t{};
  // TAI64 labels count from 2^62, and 10 is the TAI-UTC offset at the epoch; later leap seconds
  // are not added. An input of 1'500'000'000 gives 2^62 + 11 seconds and 500'000'000 nanoseconds.
  uint64_t secs = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(unix_ns / 1'000'000'000);
  uint32_t nanos = static_cast<uint32_t>(unix_ns % 1'000'000'000);
  // Big endian, so comparing timestamps byte by byte orders them by time.
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

}  // namespace kit::wireguard
