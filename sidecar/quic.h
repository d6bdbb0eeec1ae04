// The QUIC transport of sidecar documents as an outbound of the platform instance: every
// connection is a stream of a QUIC connection (version 1, TLS inside its handshake) over a
// packet socket its detour outbound opens towards the server. A proxy outbound reaches its
// server through this one.
//
// Around each QUIC packet on the wire: the header disguise (the same six as mKCP's), then, with
// "aes-128-gcm" or "chacha20-poly1305", a 12-byte random nonce and the packet sealed under
// SHA-256 of the key's text followed by "v2ray-quic-salt" (its first 16 bytes for AES-128-GCM),
// without associated data. TLS offers ALPN "h2" unless the document names protocols.
#pragma once

#include <string>

#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/option/tls.h"
#include "pelorix/option/types.h"
#include "sidecar/translate.h"

namespace sidecar {

struct QUICOptions {
  std::string detour;    // the outbound whose packet socket carries the connection
  std::string security;  // "none" (or empty), "aes-128-gcm", "chacha20-poly1305"
  std::string key;       // the packet key's text, for the two ciphers
  std::string header;    // the header disguise; empty: "none"
  pelorix::option::OutboundTLSOptions tls;
};

// Registers kQUICType (translate.h).
void RegisterQUIC(pelorix::adapter::outbound::Registry& registry);

}  // namespace sidecar

namespace pelorix::option {
PELORIX_OPTION_RECORD_DECL(sidecar::QUICOptions);
}  // namespace pelorix::option
