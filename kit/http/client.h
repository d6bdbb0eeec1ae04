// The HTTP/1.1 client every part of the program uses: requests over any kit::net::Conn made by
// a replaceable dial function, TLS through the standard OpenSSL client, keep-alive reuse per
// host, redirects under a policy, transparent gzip, body limits, trace marks, and the request's
// Context (deadline, cancellation) over the whole exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/async/context.h"
#include "kit/base/error.h"
#include "kit/http/header.h"
#include "kit/http/tls_client.h"
#include "kit/net/conn.h"
#include "kit/url/url.h"

namespace kit::http {

// The response body (after decompression) is longer than the limit. Recognise with kit::Is.
extern const Error& ErrBodyTooLarge;
// The redirect policy's default refusal after too many redirects.
extern const Error& ErrTooManyRedirects;

// Optional hooks called during one request, on the request's loop. Every request that a
// redirect produces calls them again.
struct Trace {
  // A TLS handshake on a new connection has completed.
  std::function<void()> tls_handshake_done;
  // The request line and header fields have been written (before any body).
  std::function<void()> wrote_headers;
  // The first byte of the response has arrived.
  std::function<void()> first_response_byte;
};

struct Request {
  std::string method;  // empty means GET
  std::string url;     // absolute "http://" or "https://" URL
  Header header;
  std::string body;
  // Overrides the client's body limit for this request.
  std::optional<uint64_t> max_body;
  // Leaves the body unread; the connection is then reused only when the body was empty.
  bool skip_body = false;
  Trace trace;
};

struct Response {
  int status = 0;
  std::string reason;
  Header header;  // names in canonical form; without Content-Encoding/Length after gunzip
  std::string body;
  // True when the body was gzip-decoded by the client.
  bool uncompressed = false;
  // The URL that produced this response (the last one after redirects).
  std::string url;
};

// Decides about one redirect: `next` is the request about to be sent (method, body and headers
// already adjusted), `redirect` the 3xx response, `via` the number of requests made so far.
// Return kFollow to send `next`, kReturn to hand `redirect` back as the result, or an error to
// fail the request with it.
enum class RedirectAction { kFollow, kReturn };
using RedirectPolicy =
    std::function<Result<RedirectAction>(const Request& next, const Response& redirect, int via)>;

// Follows at most 10 redirects, then fails with ErrTooManyRedirects.
RedirectPolicy DefaultRedirectPolicy();
// Returns every 3xx response as it is.
RedirectPolicy NoRedirects();

// Opens a stream to host:port (host as in the URL, without brackets) on the calling loop.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(async::ContextPtr ctx, std::string host,
                                                          uint16_t port)>;

struct ClientOptions {
  // Default: kit::net::DialTcp.
  DialFunc dial;
  // Opens the encrypted stream for https URLs (host as in the URL, without brackets); the
  // client then runs no TLS handshake of its own. Default: `dial` and the standard TLS client.
  DialFunc dial_tls;
  // Default: DefaultRedirectPolicy().
  RedirectPolicy redirect;
  // Trust and ALPN settings for https URLs.
  TlsClientOptions tls;
  // Longest response body accepted (after decompression).
  uint64_t max_body = 64ull << 20;
  // Longest response header block.
  uint32_t max_header_bytes = 64 << 10;
  // Keep connections open for later requests to the same host.
  bool keep_alive = true;
  size_t max_idle_per_host = 4;
  // Idle connections older than this are not reused.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
  // Zero: no limit of its own (the request's Context still applies).
  std::chrono::steady_clock::duration tls_handshake_timeout{};
  // From the request written to the end of the response header; zero: no limit.
  std::chrono::steady_clock::duration response_header_timeout{};
  // Offers HTTP/2 on https connections (ALPN "h2" before the configured protocols, the
  // standard TLS client only): a server that picks it gets the requests as streams of one
  // shared connection per host, one that does not is spoken HTTP/1.1 to from then on.
  bool http2 = false;
};

class H2Transport;

class Client {
 public:
  // Fails when the TLS settings are unusable (a bad CA certificate).
  static Result<std::shared_ptr<Client>> New(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req`, follows redirects under the policy and reads the body. Ends with the
  // context's error when `ctx` ends first. Safe to call from any loop, concurrently. A kept-alive
  // connection lives on the loop that dialled it and is reused only by requests on that loop.
  Task<Result<Response>> Do(async::ContextPtr ctx, Request req);

  // Replaces the redirect policy for later requests.
  void SetRedirectPolicy(RedirectPolicy policy);

  // Closes every idle connection (connections in use are left alone).
  void CloseIdleConnections();
  // Idle connections kept right now (for tests and diagnostics).
  size_t IdleConnections() const;

 private:
  struct PooledConn;
  struct Target;
  explicit Client(ClientOptions options);

  Task<Result<Response>> RoundTrip(const async::ContextPtr& ctx, const Request& req,
                                   const url::URL& u);
  Task<Result<std::shared_ptr<PooledConn>>> Connect(const async::ContextPtr& ctx, const Target& t,
                                                    const Request& req, bool reuse = true);
  // The HTTP/2 transport's dial: a new TLS connection that must have chosen "h2"; one that
  // did not is kept idle for HTTP/1.1 and its host remembered.
  Task<Result<net::ConnPtr>> DialH2(async::ContextPtr ctx, std::string host, uint16_t port);
  bool SpeaksHttp1(const std::string& key) const;
  std::shared_ptr<PooledConn> TakeIdle(const std::string& key, const async::Executor& ex);
  void PutIdle(const std::string& key, std::shared_ptr<PooledConn> conn);

  ClientOptions options_;
  TlsClientContextPtr tls_;  // made on first https use
  mutable std::mutex mu_;
  RedirectPolicy redirect_;
  std::map<std::string, std::vector<std::shared_ptr<PooledConn>>> idle_;
  std::unique_ptr<H2Transport> h2_;       // with `http2`
  std::vector<std::string> http1_hosts_;  // keys of https hosts that did not pick "h2"
};
using ClientPtr = std::shared_ptr<Client>;

// Resolves a Location value against the URL of the request that got it.
Result<std::string> ResolveReference(const url::URL& base, std::string_view ref);

}  // namespace kit::http
