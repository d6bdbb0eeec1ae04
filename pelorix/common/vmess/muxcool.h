// Mux.Cool with one sub-connection: a stream carried as frames of one session over `stream`.
// The first write opens the session (to `destination`), later writes keep it (a half-close is not
// offered); frames of other sessions and keep-alives from the server are skipped.
#pragma once

#include "kit/net/conn.h"

namespace pelorix::common::vmess {

// Data per frame written.
inline constexpr size_t kMuxFrameData = 8192;

kit::net::ConnPtr NewMuxSingleConn(kit::net::ConnPtr stream, kit::net::Socksaddr destination);

}  // namespace pelorix::common::vmess
