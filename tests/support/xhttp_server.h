// An XHTTP ("SplitHTTP") test server, written from the transport's public description and from
// RFC 9112 / RFC 9113, with nghttp2 as its HTTP/2 engine. It terminates the transport and hands
// each tunnelled byte stream (a "session") to a handler as a kit::net::Conn, or relays it to a TCP
// port on 127.0.0.1 (where a proxy inbound listens).
//
// What it relies on from the public description (every number is an option below):
// - Paths. `path` is normalised to start and end with "/" (default "/"); a request whose path
//   does not start with it, or whose Host (":authority") differs from `host` when that is set,
//   gets 404. The rest of the path is "<session id>[/<seq>]":
//     GET  <path><session>          the download of a session ("packet-up", "stream-up");
//     POST <path><session>/<seq>    one upload packet ("packet-up"), seq decimal from 0;
//     POST <path><session>          the whole upload as one streaming body ("stream-up");
//     POST <path>                   "stream-one": the request body is the upload and the
//                                   response body the download of a new session.
//   A session id is any non-empty path segment (clients send a UUID); a query string is ignored
//   apart from "x_padding".
// - Sessions. A session is made by its first request (GET or POST, in any order) and ends when
//   its download response ends. One that sees no download within `session_timeout` (30 s) is
//   dropped. "packet-up" packets are delivered strictly in sequence order; out-of-order ones wait,
//   at most `max_buffered_posts` (30) of them; one body is at most `max_each_post_bytes`
//   (1,000,000). A server `mode` other than "auto" refuses requests of the other modes (400).
// - Padding. A request carries "x_padding=<n characters>" in the query of its Referer header or,
//   without a Referer, in its own query; n must lie in [`padding_min`, `padding_max`] (100-1000),
//   else 400. Every response carries "X-Padding: " and a random count in that range of "X".
// - Response headers. 200 responses of downloads, "stream-up" and "stream-one" carry
//   "X-Accel-Buffering: no" and "Cache-Control: no-store"; downloads (GET and "stream-one") also
//   "Content-Type: text/event-stream" unless `no_sse_header`. Clients may send
//   "Content-Type: application/grpc" on streaming POSTs (unless their noGRPCHeader is set); the
//   server accepts any content type. Every response carries "Access-Control-Allow-Origin: *" and
//   "Access-Control-Allow-Methods: GET, POST".
// - Status codes. 200 for an accepted request (a packet's 200 comes once it is queued);
//   404 wrong path or host; 400 bad padding, a GET without a session id, or a mode the server
//   does not serve; 413 a packet longer than `max_each_post_bytes`; 500 a seq that is no decimal
//   number, a seq already delivered, a packet past the buffering limit (which also ends the
//   session) or a packet for a session that has ended (or uploads as a stream); 409 a second
//   download, a "stream-up" upload beside another or beside packets, or either for a session
//   that has ended; 405 any method but GET and POST. Ended sessions are remembered (the newest
//   4096) so that late requests are refused rather than opening a new session.
// - The "stream-up" response stays open until the upload ends; every `stream_up_filler` interval
//   (20-80 s, drawn at random) it carries a run of "X" (padding length) that clients ignore.
// - HTTP/1.1 with keep-alive, request bodies with Content-Length or chunked ("Expect:
//   100-continue" answered), streaming responses chunked and followed by closing the connection;
//   HTTP/2 over TLS (ALPN "h2") and cleartext with prior knowledge (h2c): the server tells them
//   apart by the HTTP/2 connection preface, so a stream terminated elsewhere (REALITY) is served
//   in whichever version its client speaks. "auto" needs nothing more from a server: every mode
//   is served on the same path at once.
// Not served: HTTP/3, the newer placement options (session id or seq in headers or query), and
// the "downloadSettings" split across two servers (each half is an ordinary request here).
//
// TLS and REALITY: `tls` takes the platform's inbound TLS options, so a certificate and key
// (files or inline, "alpn": ["h2", "http/1.1"]) give TLS, and a "reality" block gives a REALITY
// server in front of the same XHTTP server. Serve() takes a connection already terminated
// elsewhere.
//
// Flow control: a session queues at most 1 MiB of download before the tunnel's Write waits, and
// the upload of a streaming request is read (HTTP/1.1) or granted HTTP/2 window only as the
// handler reads it, so a slow target slows the client rather than filling memory.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/async/task.h"
#include "kit/base/error.h"
#include "kit/net/conn.h"
#include "pelorix/option/tls.h"

namespace qv::testing {

struct XhttpServerOptions {
  std::string path = "/";
  // Empty: any Host.
  std::string host;
  // "auto" (every mode), "packet-up", "stream-up" or "stream-one".
  std::string mode = "auto";
  // The x_padding length a request must carry, and the X-Padding range of responses.
  int padding_min = 100;
  int padding_max = 1000;
  // False: requests need no x_padding.
  bool check_request_padding = true;
  bool no_sse_header = false;
  size_t max_each_post_bytes = 1000000;
  size_t max_buffered_posts = 30;
  std::chrono::milliseconds stream_up_filler_min{20000};
  std::chrono::milliseconds stream_up_filler_max{80000};
  std::chrono::milliseconds session_timeout{30000};
  // TLS (or REALITY) in front of the HTTP server; none: cleartext (HTTP/1.1 and h2c).
  std::optional<pelorix::option::InboundTLSOptions> tls;
  // Where a session's bytes go: `handler` when set, else a TCP connection to 127.0.0.1 at
  // `target_port`. The handler runs on the server's loop; the tunnel reads the upload in order
  // (end of stream when the upload ends or the session ends) and writes the download (its
  // CloseWrite ends the download response, its Close ends the session).
  std::function<kit::async::Task<void>(kit::net::ConnPtr tunnel, std::string session)> handler;
  uint16_t target_port = 0;
};

// One request as the server saw it.
struct XhttpRequest {
  std::string version;  // "HTTP/1.1" or "HTTP/2"
  std::string method, path, query, host;
  std::map<std::string, std::string> headers;  // lower-case names, pseudo-headers left out
  // "download", "packet", "stream-up", "stream-one" or "" for a refused request.
  std::string kind;
  std::string session;
  int status = 0;
};

class XhttpServer {
 public:
  explicit XhttpServer(XhttpServerOptions options);
  ~XhttpServer();
  XhttpServer(const XhttpServer&) = delete;
  XhttpServer& operator=(const XhttpServer&) = delete;

  // Listens on 127.0.0.1 at a port the kernel picks; every connection and session lives on `ex`.
  kit::Status Start(boost::asio::any_io_executor ex);
  // Stops listening and ends every session.
  void Stop();
  uint16_t Port() const;
  // Serves a connection accepted (and possibly decrypted) elsewhere, without `tls`; it must
  // live on the loop given to Start.
  void Serve(kit::net::ConnPtr conn);

  std::vector<XhttpRequest> Requests() const;
  // Sessions made so far, and those still open.
  int SessionsMade() const;
  int SessionsOpen() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace qv::testing
