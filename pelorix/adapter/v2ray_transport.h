// The client side of a V2Ray-style transport: opens the server stream of one proxy connection
// (inside a WebSocket, an HTTP request, a gRPC-shaped call, an upgraded HTTP connection).
#pragma once

#include <memory>

#include "kit/async/context.h"
#include "kit/async/task.h"
#include "kit/net/conn.h"

namespace pelorix::adapter {

// Shared by every connection of an outbound: DialContext may run on several loops at once, and
// Close may run while connections are open (the client stays usable: it only drops what it
// pooled).
class V2RayClientTransport {
 public:
  virtual ~V2RayClientTransport() = default;
  virtual kit::Status Close() = 0;
  virtual kit::async::Task<kit::Result<kit::net::ConnPtr>> DialContext(
      kit::async::ContextPtr ctx) = 0;
};
using V2RayClientTransportPtr = std::shared_ptr<V2RayClientTransport>;

}  // namespace pelorix::adapter
