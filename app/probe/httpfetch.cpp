/*
 * Performs single GET requests and returns the body as text, cut to a size limit. Both public
 * functions go through get, which sets the redirect policy and the read limit; fetchViaProxy also
 * replaces the dial step, so that each connection is first opened as a tunnel through the local
 * proxy. Failures come back as error results, with those of the tunnel marked "proxy".
 */
#include "app/probe/httpfetch.h"

#include <cstring>

#include "kit/http/once.h"
#include "kit/net/tcp.h"

namespace app {

namespace {

using kit::async::Task;

// Bodies are read whole up to this size, then cut to what the caller wants.
constexpr uint64_t kReadLimit = 1 << 20;

// Returns a connection on which the tunnel already stands, so the HTTP client can use it as if it
// led straight to the target. Once the proxy is connected, each failure path closes the connection
// before returning.
Task<kit::Result<kit::net::ConnPtr>> dialViaHttpProxy(kit::async::ContextPtr ctx,
                                                      uint16_t proxyPort, std::string host,
                                                      uint16_t port) {
  auto proxy = kit::net::Socksaddr::FromHost("127.0.0.1", proxyPort);
  auto conn = co_await kit::net::DialTcp(ctx, proxy);
  if (!conn) co_return kit::Fail(kit::Wrapf(conn.error(), "proxy"));
  const std::string target = kit::net::Socksaddr::FromHost(host, port).ToString();
  const std::string hello = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  auto wrote = co_await (*conn)->Write(std::as_bytes(std::span(hello.data(), hello.size())));
  if (!wrote) {
    (*conn)->Close();
    co_return kit::Fail(kit::Wrapf(wrote.error(), "proxy"));
  }
  // The reply header is read a byte at a time so nothing of the tunnelled stream is consumed.
  std::string reply;
  // Stops at the blank line that ends the header, or after 8192 bytes so that a reply without one
  // cannot grow without bound.
  while (reply.size() < 8192 &&
         (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0)) {
    std::byte b{};
    auto n = co_await (*conn)->Read(std::span(&b, 1));
    if (!n) {
      (*conn)->Close();
      co_return kit::Fail(kit::Wrapf(n.error(), "proxy"));
    }
    reply.push_back(static_cast<char>(b));
  }
  // In "HTTP/1.1 200 OK" the space is at index 8 and the three characters after it are the status.
  // A status other than 200 ends in an error that quotes the first line of the reply.
  const size_t sp = reply.find(' ');
  if (reply.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos ||
      reply.compare(sp + 1, 3, "200") != 0) {
    (*conn)->Close();
    co_return kit::Fail("proxy: " + reply.substr(0, reply.find('\r')));
  }
  co_return *conn;
}

kit::Result<kit::http::Response> get(kit::http::ClientOptions opts, const std::string& url,
                                     std::chrono::milliseconds limit) {
  opts.redirect = kit::http::DefaultRedirectPolicy();
  opts.max_body = kReadLimit;
  kit::http::Request req;
  req.method = "GET";
  req.url = url;
  return kit::http::DoOnce(std::move(opts), std::move(req), limit);
}

}  // namespace

kit::Result<std::string> fetchViaProxy(const std::string& url, int port) {
  kit::http::ClientOptions opts{};
  const auto proxyPort = static_cast<uint16_t>(port);
  // The port is captured by value and passed on by value, so the coroutine holds its own copy and
  // does not depend on this function's locals.
  opts.dial = [proxyPort](kit::async::ContextPtr ctx, std::string host, uint16_t p) {
    return dialViaHttpProxy(std::move(ctx), proxyPort, std::move(host), p);
  };
  KIT_ASSIGN_OR_RETURN(auto res, get(std::move(opts), url, std::chrono::seconds(15)));
  if (res.status >= 400) return kit::Fail("HTTP " + std::to_string(res.status));
  // A longer body is no error: of 5000 bytes the first 4096 are returned.
  if (res.body.size() > 4096) res.body.resize(4096);
  return res.body;
}

kit::Result<std::string> fetchDirect(const std::string& url, std::chrono::milliseconds limit,
                                     size_t maxBytes) {
  KIT_ASSIGN_OR_RETURN(auto res, get(kit::http::ClientOptions{}, url, limit));
  if (res.body.size() > maxBytes) res.body.resize(maxBytes);
  return res.body;
}

}  // namespace app
