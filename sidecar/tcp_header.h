// The HTTP disguise of the TCP transport as an outbound of the platform instance: every
// connection it dials through its detour outbound starts with an HTTP/1.x request head in front
// of the first write, and the server's response head is skipped before the first read. After
// that the stream is raw. A proxy outbound reaches its server through this one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/net/conn.h"
#include "pelorix/adapter/outbound/outbound.h"
#include "pelorix/option/types.h"
#include "sidecar/translate.h"

namespace sidecar {

// The server's response head may not exceed this.
inline constexpr size_t kMaxResponseHead = 16384;

struct TCPHeaderOptions {
  std::string detour;                  // the outbound that carries the connections
  std::string version;                 // of the request line; empty: "1.1"
  std::string method;                  // empty: "GET"
  std::vector<std::string> path;       // one taken at random per connection; empty: "/"
  pelorix::option::HeaderMap headers;  // one value of each taken at random per connection
};

// The request head of one connection (a path and header values chosen at random).
std::string RequestHead(const TCPHeaderOptions& options);

// `conn` with the disguise: `head` goes out in front of the first write.
kit::net::ConnPtr NewTCPHeaderConn(kit::net::ConnPtr conn, std::string head);

// Registers kTCPHeaderType (translate.h).
void RegisterTCPHeader(pelorix::adapter::outbound::Registry& registry);

}  // namespace sidecar

namespace pelorix::option {
PELORIX_OPTION_RECORD_DECL(sidecar::TCPHeaderOptions);
}  // namespace pelorix::option
