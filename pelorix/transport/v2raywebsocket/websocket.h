// The WebSocket transport: one RFC 6455 connection per proxy stream, binary frames both ways,
// optionally with the first bytes of the stream carried in the handshake (early data).
#pragma once

#include <memory>
#include <optional>

#include "pelorix/adapter/v2ray_transport.h"
#include "pelorix/common/tls/client.h"
#include "pelorix/option/transport.h"

namespace pelorix::transport::v2raywebsocket {

using kit::net::ConnPtr;
using kit::net::Socksaddr;

// Fails only on a malformed path ("parse path: " + cause).
kit::Result<adapter::V2RayClientTransportPtr> NewClient(adapter::DialerPtr dialer,
                                                        Socksaddr server,
                                                        const option::V2RayWebsocketOptions& options,
                                                        common::tls::ConfigPtr tls);

// The client side of an established WebSocket over `conn` (frames masked). With `loop` (the
// connection's), Close sends a close frame before closing.
ConnPtr NewConn(ConnPtr conn, std::optional<kit::async::Executor> loop = std::nullopt);

// Frame headers (for tests and fuzzing): the header of a final binary frame of `length` bytes,
// masked with `key` when `mask` is set.
std::string FrameHeader(size_t length, bool mask, uint32_t key);

}  // namespace pelorix::transport::v2raywebsocket
