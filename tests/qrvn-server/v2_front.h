// The QRVN-V2 front end of the test server: RakNet, the message layer, a TLS 1.3 server of
// OpenSSL (not the client's engine) with an Ed25519 certificate made at start, the device
// authentication, the window grant and a multiplexer session in server mode.
#pragma once

#include <memory>

#include "qrvn/internal/raknet/conn.h"
#include "tests/qrvn-server/server.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace qv::qrvnserver {

// A TLS 1.3 server context with a fresh self-signed Ed25519 certificate; `public_key` receives
// its 32-byte key. `window` selects whether the window protocol is accepted.
kit::Result<std::shared_ptr<SSL_CTX>> NewV2Tls(bool window, std::array<uint8_t, 32>& public_key);

// Serves one RakNet connection until it ends.
kit::async::Task<void> ServeV2(std::shared_ptr<const Options> options, std::shared_ptr<Stats> stats,
                               std::shared_ptr<SSL_CTX> tls, qrvn::raknet::ConnPtr rc,
                               std::function<void(qrvn::mux::SessionPtr)> on_session,
                               std::function<void(kit::net::ConnPtr)> on_conn);

}  // namespace qv::qrvnserver
