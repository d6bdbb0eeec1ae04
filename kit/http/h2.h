// The HTTP/2 client transport: requests as streams of one connection per authority, over any
// kit::net::Conn that a dial function opens (a TLS connection that chose "h2" by ALPN). Many
// requests share a connection at once; a new connection is opened when none can take another
// stream. Redirects are not followed: every response is returned as it came.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/http/client.h"

namespace kit::http {

struct H2TransportOptions {
  // Opens the connection for "https://host:port" (host without brackets), ready to speak
  // HTTP/2. Required. Its errors are returned from RoundTrip unchanged.
  DialFunc dial;
  // Longest response body accepted (Request::max_body overrides it).
  uint64_t max_body = 64ull << 20;
  // Longest response header block (names and values).
  uint32_t max_header_bytes = 64 << 10;
};

class H2Connection;

class H2Transport {
 public:
  explicit H2Transport(H2TransportOptions options);
  ~H2Transport();
  H2Transport(const H2Transport&) = delete;
  H2Transport& operator=(const H2Transport&) = delete;

  // Sends one request (an absolute "https://" URL) and reads the whole response. Ends with the
  // context's error when `ctx` ends first (the stream is reset). A request that a connection
  // refused before the server saw it (a connection going away, a refused stream) is sent again
  // on a new connection, up to four sends in all. Safe to call from any loop, concurrently.
  Task<Result<Response>> RoundTrip(async::ContextPtr ctx, Request req);

  // Closes the connections that carry no request right now.
  void CloseIdleConnections();
  // Connections open right now (for tests and diagnostics).
  size_t Connections() const;

 private:
  std::shared_ptr<H2Connection> Reuse(const std::string& key);
  void Forget(const std::shared_ptr<H2Connection>& conn);

  H2TransportOptions options_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<H2Connection>>> conns_;
};
using H2TransportPtr = std::shared_ptr<H2Transport>;

// The reason phrase of a status code ("Not Found"); empty for a code without one.
std::string StatusText(int code);

}  // namespace kit::http
