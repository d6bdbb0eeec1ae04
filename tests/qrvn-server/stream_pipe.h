// What every front end of the test server does with a client's stream: pipe it to the backend.
#pragma once

#include "kit/net/conn.h"

namespace qv::qrvnserver {

// Pipes one stream to a TCP connection to `backend`.
kit::async::Task<void> HandleStream(kit::net::ConnPtr stream, kit::net::Socksaddr backend);

// A server that stalls: reads and drops what `conn` brings, with no deadline, until it ends.
kit::async::Task<void> HoldSilent(kit::net::ConnPtr conn);

}  // namespace qv::qrvnserver
