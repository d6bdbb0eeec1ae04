// The QRVN-V2 front end of the test server: the RakNet listener and message layer of this
// folder, a TLS 1.3 server of OpenSSL with an Ed25519 certificate made at start, the device
// authentication, the window grant and a multiplexer session in server mode.
#pragma once

#include <memory>

#include "tests/qrvn-server/rak_listener.h"
#include "tests/qrvn-server/server.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace qv::qrvnserver {

// The application protocol that switches on the large message window.
inline constexpr std::string_view kWindowProtocol = "qrvn-v2-window64";

// The multiplexer settings of QRVN-V2.
qrvn::mux::Config V2MuxConfig();

// HMAC-SHA256 keyed with the device secret over the proof label (with its closing zero byte),
// the challenge and the device identifier: what a device must answer to the challenge.
std::array<uint8_t, 32> V2DeviceProof(std::string_view secret,
                                      std::span<const uint8_t, 32> challenge,
                                      std::span<const uint8_t, 16> device_id);

// A TLS 1.3 server context with a fresh self-signed Ed25519 certificate; `public_key` receives
// its 32-byte key. `window` selects whether the window protocol is accepted.
kit::Result<std::shared_ptr<SSL_CTX>> NewV2Tls(bool window, std::array<uint8_t, 32>& public_key);

// Serves one RakNet connection until it ends.
kit::async::Task<void> ServeV2(std::shared_ptr<const Options> options, std::shared_ptr<Stats> stats,
                               std::shared_ptr<SSL_CTX> tls, std::shared_ptr<rak::Link> link,
                               std::function<void(qrvn::mux::SessionPtr)> on_session,
                               std::function<void(kit::net::ConnPtr)> on_conn);

}  // namespace qv::qrvnserver
