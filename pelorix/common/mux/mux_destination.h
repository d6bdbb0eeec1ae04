// The reserved destination of multiplex sessions: the multiplex client dials it through the
// outbound for every session, a multiplex server behind the proxy recognises it, and the router
// refuses it when a client asks for it directly.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelorix::common::mux {

inline constexpr std::string_view kMuxDestination = "sp.mux.pelorix.arpa";
inline constexpr uint16_t kMuxPort = 444;

}  // namespace pelorix::common::mux
