// REALITY: a client that hides an authenticator in the session id of a browser ClientHello,
// sealed under a key only the REALITY server can also derive (from its X25519 private key and
// the client's key share), and that accepts the server when its certificate carries the keyed
// proof; a server that does not recognise the client relays it to the real site, and the client
// then makes one decoy request there and fails.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pelorix/common/tls/client.h"
#include "pelorix/common/tls/server.h"

namespace pelorix::common::tls {

// The protocol version the client announces in the session id.
inline constexpr std::array<uint8_t, 3> kRealityClientVersion = {1, 8, 24};

// The REALITY server; NewServer builds it when "reality" is enabled. A client that proves
// itself in its session id gets a TLS 1.3 handshake with a proof certificate; any other client
// is relayed to the handshake target (at most 30 seconds and kRelayByteLimit bytes each way) and
// the handshake fails with "REALITY: processed invalid connection".
kit::Result<ServerConfigPtr> NewRealityServer(const ContextPtr& ctx, log::ContextLoggerPtr logger,
                                              const option::InboundTLSOptions& options);

// The REALITY client; NewClient builds it when "reality" is enabled.
kit::Result<ConfigPtr> NewRealityClient(const ContextPtr& ctx, const std::string& server_address,
                                        const option::OutboundTLSOptions& options);

// The parts of the handshake both sides compute, exposed for the server and tests.
namespace reality {

// HKDF-SHA256 over the X25519 secret of `private_key` and `peer_public_key`, salted with the
// first 20 bytes of the client random.
kit::Result<std::array<uint8_t, 32>> AuthKey(std::span<const uint8_t> private_key,
                                             std::span<const uint8_t> peer_public_key,
                                             std::span<const uint8_t> client_random);

// The 16-byte plaintext: version, zero, time in seconds (big-endian), short id.
std::array<uint8_t, 16> SessionIdPlaintext(std::chrono::system_clock::time_point now,
                                           const std::array<uint8_t, 8>& short_id);

// Seals the plaintext with AES-256-GCM under the auth key (nonce: the last 12 bytes of the
// client random; additional data: the serialized hello with a zero session id) into `out`.
kit::Status SealSessionId(const std::array<uint8_t, 32>& auth_key,
                          std::span<const uint8_t> client_random,
                          const std::array<uint8_t, 16>& plaintext,
                          std::span<const uint8_t> zeroed_hello, std::span<uint8_t> out);
// The reverse; fails when the tag does not match.
kit::Result<std::array<uint8_t, 16>> OpenSessionId(const std::array<uint8_t, 32>& auth_key,
                                                   std::span<const uint8_t> client_random,
                                                   std::span<const uint8_t> session_id,
                                                   std::span<const uint8_t> zeroed_hello);

// The short id option: up to 16 hex digits filling 8 bytes from the left.
kit::Result<std::array<uint8_t, 8>> ParseShortId(const std::string& text);
// The same with the hexadecimal decoder's own error; `too_long` tells a text of more than 16
// digits from one that does not decode.
kit::Result<std::array<uint8_t, 8>> DecodeShortId(const std::string& text, bool& too_long);
// Unpadded URL-safe base64.
kit::Result<std::vector<uint8_t>> DecodeBase64Url(const std::string& text);
// The public key option: 32 bytes in unpadded URL-safe base64.
kit::Result<std::array<uint8_t, 32>> ParsePublicKey(const std::string& text);

// True when `leaf_der` is an Ed25519 certificate whose signature is HMAC-SHA512 of its public
// key under the auth key.
bool CertificateProvesKey(std::span<const uint8_t> leaf_der,
                          const std::array<uint8_t, 32>& auth_key);

// What the server accepts.
struct ServerKeys {
  std::array<uint8_t, 32> private_key{};
  std::set<std::string> server_names;
  std::set<std::array<uint8_t, 8>> short_ids;
  // Zero: the client's time is not checked.
  std::chrono::nanoseconds max_time_difference{0};
};

struct Authenticated {
  std::array<uint8_t, 32> auth_key{};
  std::string server_name;
  std::array<uint8_t, 3> client_version{};
  std::chrono::system_clock::time_point client_time;
  std::array<uint8_t, 8> short_id{};
};

// Reads a ClientHello handshake message (type, length, body) and tells whether it comes from a
// REALITY client: it offers TLS 1.3, names an accepted server (or none when the empty name is
// accepted), carries an X25519 key share, and its session id opens under the auth key with the
// time and short id accepted. Any other hello, well-formed or not, fails with the reason.
// Where a client's first bytes stand in bringing a whole ClientHello.
struct HelloScan {
  enum State { kNeedMore, kDone, kNotHello } state = kNeedMore;
  // kDone: the ClientHello handshake message (type, length, body) and how many bytes of the
  // input the records carrying it took.
  std::vector<uint8_t> hello;
  size_t consumed = 0;
};
// Handshake records of at most 16 KiB; a hello larger than this is not taken.
inline constexpr size_t kMaxHelloSize = 64 * 1024;
HelloScan ScanClientHello(std::span<const uint8_t> data);

// The relay of a client that is not a REALITY client ends after this many bytes either way.
inline constexpr uint64_t kRelayByteLimit = 64ull << 20;
inline constexpr std::chrono::seconds kRelayTimeLimit{30};

kit::Result<Authenticated> AuthenticateHello(std::span<const uint8_t> hello, const ServerKeys& keys,
                                             std::chrono::system_clock::time_point now);

}  // namespace reality

}  // namespace pelorix::common::tls
