/*
 * Runs the client's side of a key agreement wrapped in a game login, along with the key
 * derivations it is built from. Handshake writes the opening packets, reads the encryption request
 * and hashes both with the pinned key into the transcript. SealAuth then makes the ephemeral key
 * and the blob, and leaves in ClientAuth the secrets Finish needs when the server's masked key
 * arrives. The keys from Finish open the record connection, whose first record must be a Hello.
 * Both ends must hash identical bytes, since the transcript enters the derivations directly or
 * through k1.
 */
#include "qrvn/handshake.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kit/net/io.h"
#include "kit/url/url.h"

namespace qrvn {

using kit::Fail;
using kit::Result;
using kit::Status;
using kit::async::Task;

namespace {
// Defined ahead of the reference below, because initialization in a file follows the order of
// definition. It is not deleted, so the reference still works during shutdown.
const kit::Error* const kRejected = new kit::Error("qrvn: server rejected the device");
}  // namespace

const kit::Error& ErrServerRejectedDevice = *kRejected;

kit::SecureBuffer Derive(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                         std::span<const uint8_t> info, size_t length) {
  return Hkdf(secret, salt, info, length);
}

Proof16 MakeProof(std::span<const uint8_t> device_secret, std::span<const uint8_t> e_pub,
                  std::span<const uint8_t> transcript) {
  // With the transcript and the ephemeral key both under the MAC, a proof made for one exchange
  // does not fit another with a different key.
  const std::span<const uint8_t> parts[] = {Span(kProofLabel), transcript, e_pub};
  const Key32 mac = HmacSha256(device_secret, parts);
  Proof16 p{};
  std::copy_n(mac.begin(), p.size(), p.begin());
  return p;
}

mc::Uuid PlayerUUID(std::span<const uint8_t, 16> device_id) {
  const std::span<const uint8_t> parts[] = {Span(kUUIDLabel), device_id};
  const Key32 h = Sha256(parts);
  mc::Uuid u{};
  std::copy_n(h.begin(), u.size(), u.begin());
  // The hash bits give way to the UUID version and variant: 0xAB in byte 6 becomes 0x4B, and 0xFF
  // in byte 8 becomes 0xBF.
  u[6] = (u[6] & 0x0F) | 0x40;
  u[8] = (u[8] & 0x3F) | 0x80;
  return u;
}

Key32 Transcript(std::span<const uint8_t> server_key, std::span<const uint8_t> client_packets,
                 std::span<const uint8_t> server_packet) {
  const std::span<const uint8_t> parts[] = {Span(kTranscriptLabel), server_key, client_packets,
                                            server_packet};
  return Sha256(parts);
}

std::string FallbackUsername(std::span<const uint8_t, 16> device_id) {
  // The two bytes form a big-endian number up to 65535, so different devices can share a name:
  // 0x0007 and 0x2717 (10007) both give Player0007.
  return fmt::format("Player{:04d}", (device_id[0] * 256 + device_id[1]) % 10000);
}

kit::SecureBuffer K1(std::span<const uint8_t> es, std::span<const uint8_t> transcript,
                     std::span<const uint8_t> e_pub) {
  return Derive(es, transcript, Concat(Span(kK1Label), e_pub), 32);
}

// Built from values the server holds before it knows e_pub, because it has to remove this mask
// before it can compute es.
kit::SecureBuffer ClientMaskKey(std::span<const uint8_t> server_key,
                                std::span<const uint8_t> transcript) {
  return Derive(server_key, transcript, Span(kClientMaskLabel), 32);
}

// No salt is needed to bind this key to the exchange: k1 already depends on the transcript and
// e_pub.
kit::SecureBuffer ServerMaskKey(std::span<const uint8_t> k1) {
  return Derive(k1, {}, Span(kServerMaskLabel), 32);
}

kit::SecureBuffer SessionKeys(std::span<const uint8_t> es, std::span<const uint8_t> ee,
                              std::span<const uint8_t> transcript, std::span<const uint8_t> e_pub,
                              std::span<const uint8_t> r_pub) {
  // es fills bytes 0..31 and ee bytes 32..63. Both must be exactly 32 bytes, as the copies are not
  // bounded by the halves.
  kit::SecureBuffer secret(64);
  std::copy(es.begin(), es.end(), secret.data());
  std::copy(ee.begin(), ee.end(), secret.data() + 32);
  return Derive(secret.span(), transcript, Concat(Span(kSessionLabel), e_pub, r_pub),
                kSessionKeysSize);
}

kit::Result<kit::SecureBuffer> ClientAuth::Finish(std::span<const uint8_t> masked) const {
  // The size check also protects the copy into the 32-byte array below.
  if (masked.size() != 32) return Fail(ErrServerRejectedDevice);
  Key32 r{};
  std::copy(masked.begin(), masked.end(), r.begin());
  auto mask = ServerMaskKey(k1.span());
  // Applying the same keystream a second time removes the mask, so r now holds the server's plain
  // public key, as both X25519 and SessionKeys need it.
  XorKeystream(mask.span(), r);
  KIT_ASSIGN_OR_RETURN(auto ee, X25519(e.span(), r));
  return SessionKeys(es.span(), ee.span(), transcript, e_pub, r);
}

kit::Result<SealedAuth> SealAuth(const RandomSource& random, std::span<const uint8_t> server_key,
                                 std::span<const uint8_t> device_secret,
                                 std::span<const uint8_t> transcript,
                                 std::span<const uint8_t, 16> device_id) {
  SealedAuth out;
  ClientAuth& a = out.auth;
  a.e = kit::SecureBuffer(32);
  KIT_TRY(random(a.e.span()));
  KIT_ASSIGN_OR_RETURN(a.e_pub, PublicKeyOf(a.e.span()));
  KIT_ASSIGN_OR_RETURN(a.es, X25519(a.e.span(), server_key));
  a.k1 = K1(a.es.span(), transcript, a.e_pub);
  std::copy(transcript.begin(), transcript.end(), a.transcript.begin());

  kit::SecureBuffer plain(2 + kDeviceIDSize + kProofSize);
  plain[0] = 0x01;
  plain[1] = 0x00;
  std::copy(device_id.begin(), device_id.end(), plain.data() + 2);
  const Proof16 proof = MakeProof(device_secret, a.e_pub, transcript);
  std::copy(proof.begin(), proof.end(), plain.data() + 2 + kDeviceIDSize);
  Aead sealer(a.k1.span());
  // A fixed nonce is acceptable because k1 comes from a fresh ephemeral key and seals this one
  // message. Sealing a second message under the same k1 would repeat the key and nonce pair.
  const std::array<uint8_t, 12> zero_nonce{};
  uint8_t sealed[kSealedProofSize];
  KIT_TRY(sealer.SealNonce(zero_nonce, transcript, plain.span(), sealed));

  // The blob holds the masked key in bytes 0..31 and the sealed proof from byte 32; random filler
  // takes the rest from byte 82.
  KIT_TRY(random(std::span(out.blob).subspan(82)));
  std::copy(a.e_pub.begin(), a.e_pub.end(), out.blob.begin());
  auto mask = ClientMaskKey(server_key, transcript);
  // The mask goes over the copy in the blob. a.e_pub has to stay plain, because Finish feeds it to
  // SessionKeys.
  XorKeystream(mask.span(), std::span(out.blob).first(32));
  std::copy(sealed, sealed + kSealedProofSize, out.blob.begin() + 32);
  return out;
}

Task<Result<HandshakeResult>> Handshake(kit::async::Executor loop, kit::net::ConnPtr tcp,
                                        const Config& cfg) {
  // 1-2: the disguise's fields.
  auto hp = kit::url::SplitHostPort(cfg.server);
  if (!hp) co_return Fail(kit::Error::Wrap(hp.error(), "qrvn: server address"));
  uint16_t port = 0;
  {
    uint32_t v = 0;
    bool digits = !hp->port.empty();
    for (char c : hp->port) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      v = v * 10 + static_cast<uint32_t>(c - '0');
      // Holding v at 65536 keeps a long run of digits from overflowing, and the cast below turns
      // that value into 0. So "70000", an empty port and "http" are all announced as port 0
      // instead of failing.
      if (v > 0xFFFF) v = 0x10000;
    }
    port = digits ? static_cast<uint16_t>(v) : 0;
  }
  const int32_t protocol = cfg.protocol != 0 ? cfg.protocol : kDefaultProtocol;
  const std::string name = !cfg.username.empty() ? cfg.username : FallbackUsername(cfg.device_id);
  // This changes what the packet announces, not where the client connects: tcp is already open.
  const std::string address = !cfg.host.empty() ? cfg.host : hp->host;

  // 3: handshake and login start in one write.
  Bytes client_packets = mc::Handshake(protocol, address, port, kNextStateLogin);
  const Bytes login = mc::LoginStart(name, PlayerUUID(cfg.device_id));
  // The joined buffer is hashed into the transcript later, so it must stay exactly as it was
  // written.
  client_packets.insert(client_packets.end(), login.begin(), login.end());
  KIT_CO_TRY(co_await tcp->Write(std::as_bytes(std::span(client_packets))));

  // 4-7: the encryption request.
  auto reader = std::make_unique<kit::net::BufferedReader>(*tcp, kHandshakeReaderSize);
  auto req = co_await mc::ReadPacket(*reader, kMaxRequestLength);
  if (!req) co_return Fail(kit::Error::Wrap(req.error(), "qrvn: encryption request"));
  // A server that answers the login with another packet, such as a disconnect with id 0, is
  // reported as a refusal.
  if (req->id != kPacketEncryptionRequest) co_return Fail(ErrServerRejectedDevice);
  KIT_CO_TRY(mc::ParseEncryptionRequest(req->data));

  // 8-10: the blob.
  const Key32 t = Transcript(cfg.server_key, client_packets, req->raw);
  KIT_CO_ASSIGN_OR_RETURN(auto sealed,
                          SealAuth(RandomBytes, cfg.server_key, cfg.device_secret.span(), t,
                                   cfg.device_id));
  const Bytes resp = mc::EncryptionResponse(std::span(sealed.blob).first(128),
                                            std::span(sealed.blob).subspan(128));
  KIT_CO_TRY(co_await tcp->Write(std::as_bytes(std::span(resp))));

  // 11-13: the server's key and the record connection.
  std::array<uint8_t, 32> masked{};
  if (auto st = co_await reader->ReadFull(std::as_writable_bytes(std::span(masked))); !st) {
    // A server that ends the connection here refused the device; one that leaves it unanswered
    // until the set-up's deadline stalled, which the user must be able to tell apart.
    if (kit::IsTimeout(st.error())) co_return Fail(kit::Error::Wrap(st.error(), "qrvn: server key"));
    co_return Fail(ErrServerRejectedDevice);
  }
  KIT_CO_ASSIGN_OR_RETURN(auto keys, sealed.auth.Finish(masked));
  // The reader moves into the connection because it may already have buffered record bytes that
  // arrived right behind the server's key.
  auto conn = Conn::New(std::move(loop), tcp, std::move(reader), keys.span());

  // 14: the first record must be a Hello.
  auto first = co_await conn->ReadRecord();
  if (!first && kit::IsTimeout(first.error())) {
    co_return Fail(kit::Error::Wrap(first.error(), "qrvn: hello record"));
  }
  // Read failures other than a time-out end here too, together with a first record of the wrong
  // type.
  if (!first || first->type != kRecordHello) co_return Fail(ErrServerRejectedDevice);
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // check turns into a rejection.
  auto doc = nlohmann::json::parse(first->payload.begin(), first->payload.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) co_return Fail(ErrServerRejectedDevice);
  HandshakeResult out;
  out.conn = std::move(conn);
  // Both fields are optional: a missing one leaves the default of 0 or an empty string, while one
  // of the wrong type rejects the whole Hello.
  if (auto it = doc.find("v"); it != doc.end()) {
    if (!it->is_number_integer()) co_return Fail(ErrServerRejectedDevice);
    out.hello.version = it->get<int>();
  }
  if (auto it = doc.find("node"); it != doc.end()) {
    if (!it->is_string()) co_return Fail(ErrServerRejectedDevice);
    out.hello.node = it->get<std::string>();
  }
  co_return out;
}

}  // namespace qrvn
