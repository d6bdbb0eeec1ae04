// The server side of the TLS engine: TLS 1.3 only, one certificate, no resumption and no client
// certificates. It serves peers that need control over the handshake that the system library
// does not give: the REALITY server, which answers with a proof certificate made per connection
// after reading the ClientHello itself, and servers that accept Encrypted Client Hello.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/async/context.h"
#include "kit/base/error.h"
#include "kit/net/conn.h"
#include "kit/tls/ech.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace kit::tls {

struct ServerConfig {
  // DER, leaf first.
  std::vector<std::vector<uint8_t>> certificate_chain;
  // The leaf's key: Ed25519, ECDSA P-256 or RSA (signing with RSA-PSS).
  std::shared_ptr<EVP_PKEY> private_key;
  // Signs with the key's scheme even when the client's hello does not offer it (REALITY clients
  // take an Ed25519 proof certificate whatever their browser profile lists).
  bool sign_unoffered_scheme = false;
  // Protocols in the server's preference order; the first the client offers is chosen, and
  // none when the lists do not meet.
  std::vector<std::string> alpn;
  // TLS 1.3 suites in preference order; empty: AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305.
  std::vector<uint16_t> cipher_suites;
  // Encrypted Client Hello, for a server that opened the inner hello itself and hands that in:
  // the ServerHello random then confirms acceptance. When rejecting (the outer hello handed in),
  // a non-empty list of retry configurations (an ECHConfigList) goes to the client.
  bool ech_accept = false;
  std::vector<uint8_t> ech_retry_configs;
  // Keys to open Encrypted Client Hello with here: a hello sealed to one of them is answered as
  // its inner hello (also across a HelloRetryRequest); any other is answered as it came, with
  // `ech_retry_configs` when it offered ECH.
  std::vector<EchServerKey> ech_keys;
  // Key-share groups in preference order; empty: X25519, P-256. A client that sent no share for
  // any of them but lists one as supported gets a HelloRetryRequest for it.
  std::vector<uint16_t> groups;
};

// Shakes hands as the server over `raw`. `client_hello` is the ClientHello handshake message
// (type, length, body) already read from `raw`, or empty to read it here; `pending` holds
// bytes already read from `raw` after that hello. The result owns `raw`; on failure `raw` is
// closed. The handshake ends with the context's error when `ctx` ends first.
async::Task<Result<net::ConnPtr>> ServerHandshake(async::ContextPtr ctx, net::ConnPtr raw,
                                                  std::vector<uint8_t> client_hello,
                                                  std::vector<uint8_t> pending,
                                                  std::shared_ptr<const ServerConfig> config);

}  // namespace kit::tls
