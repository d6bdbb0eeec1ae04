// Many streamed HTTP/2 requests over one connection: each request is a byte stream whose writes
// go out as the request body and whose reads return the response body, with flow control per
// stream (a slow reader slows only its own stream). The session and its streams live on the
// loop that started it.
#pragma once

#include <memory>

#include "kit/http/h2_stream.h"

namespace kit::http {

class H2Session {
 public:
  virtual ~H2Session() = default;
  // Starts a request (the CONNECT method sends only ":method" and ":authority"). Returns at
  // once; a refused head shows up on the first read as in NewH2Stream.
  virtual Result<net::ConnPtr> Open(H2StreamRequest request) = 0;
  // True once the connection failed, was closed or the server sent GOAWAY: no new stream fits.
  virtual bool Dead() const = 0;
  // Streams open right now.
  virtual size_t Streams() const = 0;
  // Ends the connection; its streams fail with ErrClosed.
  virtual void Close() = 0;
};
using H2SessionPtr = std::shared_ptr<H2Session>;

// Starts an HTTP/2 client session on `conn`, which speaks HTTP/2 from its first byte.
async::Task<Result<H2SessionPtr>> NewH2Session(net::ConnPtr conn);

}  // namespace kit::http
