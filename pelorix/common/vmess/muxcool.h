// Mux.Cool with one sub-connection: a stream carried as frames of one session over `stream`.
// The first write opens the session (to `destination`), later writes keep it (a half-close is not
// offered); frames of other sessions and keep-alives from the server are skipped.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kit/net/conn.h"

namespace pelorix::common::vmess {

// Data per frame written.
inline constexpr size_t kMuxFrameData = 8192;

// One frame of session `session`: its metadata (the status, the data option and, with `target`,
// a new TCP sub-connection's destination), then `data` when there is any.
std::string EncodeMuxFrame(uint16_t session, uint8_t status, const kit::net::Socksaddr* target,
                           std::span<const std::byte> data);

kit::net::ConnPtr NewMuxSingleConn(kit::net::ConnPtr stream, kit::net::Socksaddr destination);

}  // namespace pelorix::common::vmess
