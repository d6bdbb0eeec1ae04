// simple-obfs disguises for the TCP leg of a Shadowsocks connection: the HTTP form sends the
// first write as the body of a WebSocket upgrade request and skips the server's response head;
// the TLS form sends the first write inside a fake TLS 1.2 ClientHello and the rest as
// application-data records. Framing only, no cryptography.
#pragma once

#include <string>

#include "kit/net/conn.h"

namespace pelorix::transport::simpleobfs {

// The first response head may not exceed this.
inline constexpr size_t kMaxResponseHead = 32768;
inline constexpr size_t kMaxRecordPayload = 16384;
// The server's fixed answer before the first payload record in TLS mode: a 96-byte server
// hello record, a 6-byte change-cipher-spec record and the first record's type and version.
inline constexpr size_t kServerHelloSkip = 105;

kit::net::ConnPtr NewHTTPObfs(kit::net::ConnPtr conn, std::string host, std::string port);
kit::net::ConnPtr NewTLSObfs(kit::net::ConnPtr conn, std::string server);

// The first request of the HTTP form carrying `payload` (for tests).
std::string HTTPRequestHead(const std::string& host, const std::string& port,
                            size_t content_length);
// The ClientHello of the TLS form carrying `chunk` (at most kMaxRecordPayload bytes).
std::string ClientHello(std::span<const std::byte> chunk, const std::string& server);

}  // namespace pelorix::transport::simpleobfs
