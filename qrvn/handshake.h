// The QRVN-V1 handshake: inside a game-login disguise, an X25519 agreement with the server's
// pinned static key and a fresh ephemeral key, a device proof over the transcript, the
// server's masked ephemeral key, and the two record keys. The building blocks are shared with
// the server side.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "kit/net/conn.h"
#include "qrvn/config.h"
#include "qrvn/crypto.h"
#include "qrvn/mc/mc.h"
#include "qrvn/record.h"

namespace qrvn {

// "qrvn: server rejected the device".
extern const kit::Error& ErrServerRejectedDevice;

struct Hello {
  int version = 0;
  std::string node;
};

using RandomSource = std::function<kit::Status(std::span<uint8_t>)>;
using Blob = std::array<uint8_t, kBlobSize>;
using Proof16 = std::array<uint8_t, kProofSize>;

// HKDF-SHA256.
kit::SecureBuffer Derive(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
                         std::span<const uint8_t> info, size_t length);
// The first 16 bytes of HMAC-SHA256(secret, proof label | transcript | ePub).
Proof16 MakeProof(std::span<const uint8_t> device_secret, std::span<const uint8_t> e_pub,
                  std::span<const uint8_t> transcript);
mc::Uuid PlayerUUID(std::span<const uint8_t, 16> device_id);
// SHA-256 of transcript label | server key | client packets | server packet.
Key32 Transcript(std::span<const uint8_t> server_key, std::span<const uint8_t> client_packets,
                 std::span<const uint8_t> server_packet);
// "Player%04d" of the device identifier's first two bytes modulo 10000.
std::string FallbackUsername(std::span<const uint8_t, 16> device_id);
// The session keys: bytes 0..31 key the client's records, 32..63 the server's.
kit::SecureBuffer SessionKeys(std::span<const uint8_t> es, std::span<const uint8_t> ee,
                              std::span<const uint8_t> transcript, std::span<const uint8_t> e_pub,
                              std::span<const uint8_t> r_pub);
// The key whose keystream masks a side's ephemeral key.
kit::SecureBuffer ClientMaskKey(std::span<const uint8_t> server_key,
                                std::span<const uint8_t> transcript);
kit::SecureBuffer ServerMaskKey(std::span<const uint8_t> k1);
kit::SecureBuffer K1(std::span<const uint8_t> es, std::span<const uint8_t> transcript,
                     std::span<const uint8_t> e_pub);

// The client's state between sending the blob and reading the server's key.
struct ClientAuth {
  kit::SecureBuffer e;
  Key32 e_pub{};
  kit::SecureBuffer es;
  kit::SecureBuffer k1;
  Key32 transcript{};
  // The session keys from the server's 32 masked bytes.
  kit::Result<kit::SecureBuffer> Finish(std::span<const uint8_t> masked) const;
};

struct SealedAuth {
  ClientAuth auth;
  Blob blob{};
};
kit::Result<SealedAuth> SealAuth(const RandomSource& random, std::span<const uint8_t> server_key,
                                 std::span<const uint8_t> device_secret,
                                 std::span<const uint8_t> transcript,
                                 std::span<const uint8_t, 16> device_id);

struct HandshakeResult {
  std::shared_ptr<Conn> conn;
  Hello hello;
};
// Runs the client's half on `tcp` (its deadline already set by the caller) and returns the
// record connection, which lives on `loop`.
kit::async::Task<kit::Result<HandshakeResult>> Handshake(kit::async::Executor loop,
                                                         kit::net::ConnPtr tcp,
                                                         const Config& cfg);

}  // namespace qrvn
