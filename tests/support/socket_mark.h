// The routing mark (SO_MARK) of one of this process's own sockets, found by its local address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::testing {

// Scans /proc/self/fd for the socket whose local address (getsockname) is `local` ("ip:port",
// "[v6]:port"; IPv4-mapped IPv6 addresses count as IPv4) and reads its SO_MARK. Nothing when no
// such socket is open.
std::optional<uint32_t> SocketMarkAt(const std::string& local);

// The same search, reading the integer socket option `option` at `level` (SO_PROTOCOL, ...).
std::optional<int> SocketOptionAt(const std::string& local, int level, int option);

}  // namespace qv::testing
