// Pieces every V2Ray-style transport shares: the server dial with optional TLS, the request
// path taken from an option, and reading an HTTP/1.1 response head off a raw connection.
#pragma once

#include <string>

#include "kit/http/h2_stream.h"
#include "kit/http/header.h"
#include "kit/net/buffer.h"
#include "pelorix/adapter/adapter.h"
#include "pelorix/common/tls/client.h"

namespace pelorix::transport::wire {

using adapter::ContextPtr;
using adapter::Task;
using kit::net::ConnPtr;
using kit::net::Socksaddr;

// A "tcp" dial to `server` through `dialer`, then the TLS handshake (15 s at most) when `tls` is
// set. Errors are returned unchanged; a half-made connection is closed.
Task<kit::Result<ConnPtr>> DialTLS(ContextPtr ctx, adapter::Dialer& dialer, const Socksaddr& server,
                                   const common::tls::ConfigPtr& tls);

// The configured path as a URL path: percent-escapes decoded ("parse path: " + cause for a
// malformed one), "/" put in front when missing. Returns the escaped form to send.
kit::Result<std::string> RequestPath(std::string_view configured);

struct ResponseHead {
  int status = 0;
  std::string reason;
  kit::http::Header header;
  // Bytes read past the end of the head.
  kit::net::Buffer rest;
  // "101 Switching Protocols"
  std::string StatusText() const { return std::to_string(status) + " " + reason; }
};

// Reads the response head through a 4096-byte read buffer. A head longer than 64 KiB, a
// malformed status line or header line fails.
Task<kit::Result<ResponseHead>> ReadResponseHead(kit::net::Conn& conn);

// `conn`, handing out `rest` first when it holds bytes.
ConnPtr WithRest(ConnPtr conn, kit::net::Buffer rest);

// Refuses a configured header whose name is no token or whose value holds CR, LF or NUL, so
// that no configuration can add lines to a request head.
kit::Status CheckHeader(std::string_view name, std::string_view value);

// The host text of an address: host, colon, port (IPv6 in brackets).
std::string HostPort(const Socksaddr& address);

// The HTTP/2 health check of a transport's "idle_timeout" and "ping_timeout" (no PINGs when the
// idle time is zero; the client's default PING time-out when the other is zero).
struct H2Health {
  std::chrono::nanoseconds idle_timeout{0};
  std::chrono::nanoseconds ping_timeout{0};
};

// The HTTP/2 connections a transport shares among its streams: each one a "tcp" dial to
// `server` through `dialer` with the TLS handshake when `tls` is set (clear-text HTTP/2
// otherwise), checked as `health` says.
std::shared_ptr<kit::http::H2StreamPool> NewH2Pool(adapter::DialerPtr dialer, Socksaddr server,
                                                   common::tls::ConfigPtr tls, H2Health health);

// The agent sent when no "User-Agent" header is configured.
inline constexpr std::string_view kDefaultUserAgent = kit::http::kDefaultUserAgent;

}  // namespace pelorix::transport::wire
