// Encrypted Client Hello on the client: the configuration list a server publishes, and the
// outer hello that carries the real (inner) hello sealed with HPKE to one of its configurations.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "kit/tls/hello.h"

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
  // The inner hello's handshake message, as the transcript takes it when the server accepts.
  std::vector<uint8_t> inner_message;
  std::array<uint8_t, 32> inner_random{};
  std::string public_name;
};

// Seals `inner` (the hello to the real server, with the server name) into an outer hello for
// the first configuration of `list` this build supports: the outer hello is `inner` with a
// fresh random, the configuration's public name as server name and the sealed inner hello in
// its encrypted_client_hello extension. Fails when no configuration is usable.
Result<EchOffer> SealEch(const ClientHello& inner, std::span<const uint8_t> list);

// The eight bytes the server puts at the end of its random when it accepted the inner hello:
// `transcript_hash` covers the inner hello and the ServerHello with those bytes zeroed.
std::vector<uint8_t> EchAcceptConfirmation(bool sha384, std::span<const uint8_t> inner_random,
                                           std::span<const uint8_t> transcript_hash);

}  // namespace kit::tls
