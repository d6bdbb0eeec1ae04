// Socket addresses for the support code that talks to the kernel directly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace qv::testing::internal {

// 127.0.0.1 at `port` (0: one the kernel picks).
inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace qv::testing::internal
