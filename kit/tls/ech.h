// Encrypted Client Hello on the client: the configuration list a server publishes, and the
// outer hello that carries the real (inner) hello sealed with HPKE to one of its configurations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "kit/crypto/random.h"
#include "kit/tls/hello.h"

namespace kit::crypto::hpke {
class Context;
}

namespace kit::tls {

inline constexpr uint16_t kEchVersion = 0xfe0d;

struct EchConfig {
  std::vector<uint8_t> raw;  // the whole ECHConfig (version, length, contents)
  uint16_t version = 0;
  uint8_t config_id = 0;
  uint16_t kem_id = 0;
  std::vector<uint8_t> public_key;
  std::vector<std::pair<uint16_t, uint16_t>> suites;  // (KDF, AEAD)
  uint8_t maximum_name_length = 0;
  std::string public_name;
};

// Parses an ECHConfigList; configurations of unknown versions are kept with their raw bytes.
Result<std::vector<EchConfig>> ParseEchConfigList(std::span<const uint8_t> list);

struct EchOffer {
  ClientHello outer;
  ClientHello inner;
  // The inner hello's handshake message, as the transcript takes it when the server accepts.
  std::vector<uint8_t> inner_message;
  std::array<uint8_t, 32> inner_random{};
  std::string public_name;
  // What the second hello after a HelloRetryRequest needs: the sender's HPKE context (its
  // sequence number goes on), the suite and the configuration.
  std::shared_ptr<crypto::hpke::Context> context;
  uint16_t kdf = 0;
  uint16_t aead = 0;
  uint8_t config_id = 0;
  uint8_t maximum_name_length = 0;
};

// Seals `inner` (the hello to the real server, with the server name) into an outer hello for
// the first configuration of `list` this build supports: the outer hello is `inner` with a
// fresh random, the configuration's public name as server name and the sealed inner hello in
// its encrypted_client_hello extension. The outer random and the ephemeral HPKE key come from
// `random`. Fails when no configuration is usable.
Result<EchOffer> SealEch(const ClientHello& inner, std::span<const uint8_t> list,
                         const crypto::RandomSource& random);

// The second hello after a HelloRetryRequest: `offer.inner` and `offer.outer`, already edited
// for the retry (key share, cookie), are sealed again with the same HPKE context; the outer
// extension then carries no encapsulated key.
Status ResealEch(EchOffer& offer);

// The eight bytes the server puts at the end of its random when it accepted the inner hello:
// `transcript_hash` covers the inner hello and the ServerHello with those bytes zeroed.
std::vector<uint8_t> EchAcceptConfirmation(bool sha384, std::span<const uint8_t> inner_random,
                                           std::span<const uint8_t> transcript_hash);
// The same for a HelloRetryRequest: `transcript_hash` covers the message_hash of the first inner
// hello and the HelloRetryRequest with the extension's eight bytes zeroed.
std::vector<uint8_t> EchRetryConfirmation(bool sha384, std::span<const uint8_t> inner_random,
                                          std::span<const uint8_t> transcript_hash);

// The server's side: one key (an ECHConfig and its X25519 HPKE private key).
struct EchServerKey {
  std::vector<uint8_t> config;
  std::vector<uint8_t> private_key;
};

// An outer hello opened by the server: the inner hello it carries (session id taken from the
// outer one, ech_outer_extensions expanded) and the HPKE context that opens the second hello
// after a HelloRetryRequest.
struct EchOpened {
  std::vector<uint8_t> inner_message;
  ClientHello inner;
  std::shared_ptr<crypto::hpke::Context> context;
  uint16_t kdf = 0;
  uint16_t aead = 0;
  uint8_t config_id = 0;
};

// Opens the outer encrypted_client_hello of `outer` with the key its config id names. Fails when
// the hello carries none, names no key or does not open.
Result<EchOpened> OpenEch(std::span<const EchServerKey> keys, const ClientHello& outer);
// Opens the second outer hello after a HelloRetryRequest with the context of the first; it must
// name the same configuration and suite and carry no encapsulated key.
Result<EchOpened> OpenEchRetry(const EchOpened& first, const ClientHello& outer);

}  // namespace kit::tls
