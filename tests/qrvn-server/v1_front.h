// The QRVN-V1 front end of the test server: the server half of the handshake, the record
// connection and a multiplexer session in server mode.
#pragma once

#include <memory>

#include "tests/qrvn-server/server.h"

namespace qv::qrvnserver {

std::shared_ptr<FrontEnd> NewV1Front(std::shared_ptr<const Options> options,
                                     std::shared_ptr<Stats> stats);

// Pipes one stream to the backend.
kit::async::Task<void> HandleStream(kit::net::ConnPtr stream, kit::net::Socksaddr backend);

}  // namespace qv::qrvnserver
