// ClientHello fragmentation: a connection wrapper that rewrites only the first write. When it
// is a TLS record carrying a ClientHello with a server name, the bytes are cut at random points
// inside the name and sent as several TLS records, as several TCP segments with a pause
// between them, or both, so that no single record or segment holds the whole name.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "kit/async/context.h"
#include "kit/net/conn.h"

namespace pelorix::adapter {
struct InboundContext;
}

namespace pelorix::common::tlsfragment {

struct MyServerName {
  size_t Index = 0;   // offset of the name's first byte in the written buffer
  size_t Length = 0;  // the name length the extension declares
  std::string ServerName;
};

// The server name of a buffer that is exactly one handshake record holding one ClientHello.
std::optional<MyServerName> IndexTLSServerName(std::span<const uint8_t> b);

inline constexpr std::chrono::milliseconds kDefaultFallbackDelay{500};

// Wraps `conn`. `split_packet`: pieces go out as separate TCP segments (waiting until each is
// acknowledged) or, on other connections, separate writes with `fallback_delay` between them;
// `split_record`: pieces become separate TLS records. A zero delay means 500 ms.
kit::net::ConnPtr NewConn(kit::net::ConnPtr conn, kit::async::ContextPtr ctx, bool split_packet,
                          bool split_record, std::chrono::nanoseconds fallback_delay);

// The connection manager's step: wraps a dialed stream as the route options ask
// (tls_fragment, tls_record_fragment); `conn` itself when neither is set.
kit::net::ConnPtr ForRoute(kit::net::ConnPtr conn, kit::async::ContextPtr ctx,
                           const adapter::InboundContext& metadata);

}  // namespace pelorix::common::tlsfragment
