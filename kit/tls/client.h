// Our own TLS client engine (TLS 1.3, and TLS 1.2 with ECDHE and AEAD suites) over any
// kit::net::Conn. It sends the ClientHello of a browser profile and exposes what REALITY and
// ECH need: the built hello (random, session id, extensions) before it is sent, the X25519
// key-share private key, a session-id generator and a hook over the raw certificate chain.
// libcrypto supplies the primitives; the record layer, handshake and key schedule are ours.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kit/async/context.h"
#include "kit/base/error.h"
#include "kit/net/conn.h"
#include "kit/tls/hello.h"

typedef struct x509_store_st X509_STORE;

namespace kit::tls {

using async::Task;

struct ClientConfig {
  // Sent as SNI; none when empty or an IP literal.
  std::string server_name;
  // Checked against the certificate (a DNS name or an IP literal). Required unless insecure.
  std::string verify_name;
  // Skips the chain and name checks (verify_peer_certificate still runs).
  bool insecure = false;
  // Trusted roots; the system's when null.
  std::shared_ptr<X509_STORE> roots;
  // Replaces the protocol list of the profile's ALPN extension when not empty (a profile
  // without ALPN sends none).
  std::vector<std::string> alpn;
  // Wire versions; 0 means the profile's.
  uint16_t min_version = 0;
  uint16_t max_version = 0;
  // When not empty, only these suites of the profile are offered (these alone when the
  // profile has none of them).
  std::vector<uint16_t> cipher_suites;
  Fingerprint fingerprint = Fingerprint::kChrome133;
  uint64_t seed = 0;
  // The clock certificates are checked with; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Leaves the session_ticket extension out of the hello.
  bool disable_session_tickets = false;
  // An ECHConfigList: when set, the hello above is sent sealed inside an outer hello for the
  // configuration's public name (TLS 1.3 only). A server that declines it gets the outer
  // handshake verified for the public name, and the handshake then fails with
  // "tls: server rejected ECH" after `ech_rejected` has received the server's retry
  // configurations (empty when it sent none).
  std::vector<uint8_t> ech_config_list;
  std::function<void(std::span<const uint8_t> retry_configs)> ech_rejected;

  // Signature schemes taken in CertificateVerify besides those the hello offers.
  std::vector<uint16_t> extra_signature_schemes;

  // Called with the built hello and the X25519 key-share private key (32 bytes, or empty when
  // the hello has no X25519 share) before the hello is sent; it may edit the hello.
  std::function<Status(ClientHello& hello, std::span<const uint8_t> x25519_private_key)> edit_hello;
  // Fills the 32-byte session id, given the serialized hello with an all-zero session id.
  // A failure ends the handshake.
  std::function<Status(std::span<const uint8_t> hello, std::span<uint8_t> session_id)>
      session_id_generator;
  // Receives the server's raw certificate chain (DER, leaf first) after it arrives, also when
  // insecure; a failure ends the handshake.
  std::function<Status(const std::vector<std::vector<uint8_t>>& chain)> verify_peer_certificate;
};

struct ConnectionState {
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  bool handshake_complete = false;
  bool did_resume = false;
  std::string negotiated_protocol;
  std::string server_name;
  // DER, leaf first.
  std::vector<std::vector<uint8_t>> peer_certificates;
  std::vector<uint8_t> ocsp_response;
  std::vector<std::vector<uint8_t>> signed_certificate_timestamps;
  // The server decrypted and used the inner hello.
  bool ech_accepted = false;
  // TLS 1.2: the first Finished message's verify_data.
  std::vector<uint8_t> tls_unique;
};

// Shakes hands over `raw`; the result owns `raw`. On failure `raw` is closed. The handshake
// ends with the context's error when `ctx` ends first.
Task<Result<net::ConnPtr>> Handshake(async::ContextPtr ctx, net::ConnPtr raw,
                                     std::shared_ptr<const ClientConfig> config);

// The state of a connection made by Handshake, or of the one under a wrapper; null when there
// is none.
const ConnectionState* StateOf(const net::Conn& conn);

// Record-level reading for read-waiters: reads like Conn::Read (at most the rest of the current
// record), and when that record is used up and an alert record has already arrived right behind
// it, processes the alert now so that the next call reports it. Null for connections not made
// by Handshake.
using RecordReadFunc = std::function<Task<Result<size_t>>(std::span<std::byte> buf)>;
RecordReadFunc RecordReaderOf(const net::ConnPtr& conn);

// Verifies a server's chain (DER, leaf first) up to a root of `roots` (the system's when null)
// at `now`, for the server `name` (a DNS name or an IP literal); for hooks that verify on their
// own terms.
Status VerifyServerChain(const std::vector<std::vector<uint8_t>>& chain, X509_STORE* roots,
                         const std::string& name, std::chrono::system_clock::time_point now);

// The hello a configuration would send (for tests and tools): built, edited, not sent.
Result<ClientHello> BuildHelloForTest(const ClientConfig& config);

}  // namespace kit::tls
