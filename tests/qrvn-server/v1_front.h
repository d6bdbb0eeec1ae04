// The QRVN-V1 front end of the test server: the server half of the handshake, the record
// connection and a multiplexer session in server mode.
#pragma once

#include <memory>

#include "tests/qrvn-server/server.h"
#include "tests/qrvn-server/stream_pipe.h"

namespace qv::qrvnserver {

std::shared_ptr<FrontEnd> NewV1Front(std::shared_ptr<const Options> options,
                                     std::shared_ptr<Stats> stats);

}  // namespace qv::qrvnserver
