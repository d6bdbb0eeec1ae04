// One streamed HTTP/2 request as a byte stream: writes go out as the request body, reads return
// the response body. The HTTP/2 connection carries this one request and is closed with it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kit/net/conn.h"

namespace kit::http {

struct H2StreamRequest {
  std::string method = "POST";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  // Sent in this order; names are lower-cased.
  std::vector<std::pair<std::string, std::string>> header;
  // Checks the response head (status, reason phrase, header fields): an error fails the first
  // read with it. Default: anything but 200 fails with "unexpected status: <code> <reason>".
  std::function<Status(int status, const std::string& reason,
                       const std::vector<std::pair<std::string, std::string>>& header)>
      check;
  // Checks the trailers when the response ends: an error ends the stream with it instead of the
  // end of stream.
  std::function<Status(const std::vector<std::pair<std::string, std::string>>& trailers)> trailers;
  // Health check: after `idle_timeout` without a frame from the server a PING goes out, and when
  // nothing arrives within `ping_timeout` (kDefaultPingTimeout when zero) the connection is
  // closed and the stream fails with "http2: health check failed". Zero: no health checks.
  std::chrono::steady_clock::duration idle_timeout{};
  std::chrono::steady_clock::duration ping_timeout{};
};

inline constexpr std::chrono::seconds kDefaultPingTimeout{15};

// Starts the request on `conn`, which already speaks HTTP/2 (TLS with "h2" chosen, or clear
// text from the first byte). Returns at once; transport failures and a refused head show up on
// the first read. The stream lives on the calling loop.
async::Task<Result<net::ConnPtr>> NewH2Stream(net::ConnPtr conn, H2StreamRequest request);

}  // namespace kit::http
