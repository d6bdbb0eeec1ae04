// Streamed HTTP/2 requests as byte streams over shared connections: writes go out as a
// request's body, reads return its response body. One pool keeps one connection and opens each
// request as a new stream of it; a connection that died, was told to go away, was retired by
// Close or whose server has ended it (its end waiting in the socket, though not yet read) gives
// way to a new one for the requests that follow. A request of a pool that the server provably
// never acted on (it had not left this side when the connection ended, or the server refused it:
// REFUSED_STREAM, or a GOAWAY naming an earlier stream as its last) and of which nothing was
// answered goes out again, once, on another connection, with the body written so far (while
// that is at most 256 KiB); one that may have reached the server fails. A session is one such
// connection on its own, for callers that dial and keep connections themselves.
//
// Flow control: each stream's window follows what its reader has taken, so a slow reader slows
// only its own stream; the connection's window is given back as bytes arrive, so no stream can
// hold the others back. What a connection holds unread is bounded by the stream window
// (kStreamWindow) times the streams the server lets be open at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/async/context.h"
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
};

inline constexpr std::chrono::seconds kDefaultPingTimeout{15};
// The receive window of each stream: the bytes one stream may hold for a reader that is late.
inline constexpr int32_t kStreamWindow = 4 << 20;

struct H2StreamPoolOptions {
  // Opens a connection that already speaks HTTP/2 (TLS with "h2" chosen, or clear text from the
  // first byte). Its errors are returned from Open unchanged. The connection's loop becomes the
  // home of the HTTP/2 session.
  std::function<async::Task<Result<net::ConnPtr>>(async::ContextPtr)> dial;
  // Health check per connection: after `idle_timeout` without a frame from the server a PING
  // goes out, and when nothing arrives within `ping_timeout` (kDefaultPingTimeout when zero) the
  // connection is closed and its streams fail with "http2: health check failed". Zero: none.
  std::chrono::steady_clock::duration idle_timeout{};
  std::chrono::steady_clock::duration ping_timeout{};
};

class H2StreamPool {
 public:
  explicit H2StreamPool(H2StreamPoolOptions options);
  // Closes every connection.
  ~H2StreamPool();
  H2StreamPool(const H2StreamPool&) = delete;
  H2StreamPool& operator=(const H2StreamPool&) = delete;

  // Starts the request as a stream of the current connection, dialing one first when there is
  // none that takes streams (concurrent callers share that dial). Returns once the request is
  // submitted; a refused head and failures of the connection show up on the first read. The
  // stream may be used from any loop. Safe to call concurrently. `ctx` also bounds the dial of a
  // request sent again.
  async::Task<Result<net::ConnPtr>> Open(async::ContextPtr ctx, H2StreamRequest request);
  // Retires the connections: new requests go to a new one, and each old one is closed as soon
  // as no stream of it is open (at once when none is).
  void Close();
  // Connections that are open (retired ones that still carry streams included).
  size_t Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// One HTTP/2 client connection with many streams. Its streams may be used from any loop.
class H2Session {
 public:
  virtual ~H2Session() = default;
  // Starts a request (the CONNECT method sends only ":method" and ":authority"). Returns at
  // once; a refused head and failures of the connection show up on the first read.
  virtual Result<net::ConnPtr> Open(H2StreamRequest request) = 0;
  // True once the connection failed, was closed or the server sent GOAWAY: no new stream fits.
  virtual bool Dead() const = 0;
  // Streams open right now.
  virtual size_t Streams() const = 0;
  // Ends the connection; its streams fail. Any thread.
  virtual void Close() = 0;
};
using H2SessionPtr = std::shared_ptr<H2Session>;

// Starts an HTTP/2 client session on `conn`, which speaks HTTP/2 from its first byte, on the
// calling loop.
async::Task<Result<H2SessionPtr>> NewH2Session(net::ConnPtr conn);

}  // namespace kit::http
