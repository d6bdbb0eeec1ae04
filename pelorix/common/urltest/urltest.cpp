/*
 * Times one HEAD request through a given dialer. URLTest parses the link, dials the host itself,
 * then gives that connection to an HTTP client through OneConn, so the client can't open others.
 * The clock starts before the dial, or after it for connections that put off their handshake until
 * the first write.
 */
#include "pelorix/common/urltest/urltest.h"

#include <algorithm>
#include <chrono>

#include "kit/http/client.h"
#include "kit/url/url.h"
#include "pelorix/adapter/services.h"

namespace pelorix::common::urltest {

namespace {

using Steady = std::chrono::steady_clock;

// Hands out the one dialled connection, whatever address the client asks for.
struct OneConn {
  kit::net::ConnPtr conn;
  kit::async::Task<kit::Result<kit::net::ConnPtr>> Take() {
    if (!conn) co_return kit::Fail("probe connection already used");
    // Leaves conn null, so a second dial by the client fails instead of sharing the connection.
    co_return std::exchange(conn, nullptr);
  }
};

}  // namespace

adapter::Task<kit::Result<uint16_t>> URLTest(adapter::ContextPtr ctx, std::string link,
                                             adapter::Dialer& dialer) {
  if (link.empty()) link = kDefaultURL;
  auto u = kit::url::Parse(link);
  if (!u) co_return kit::Fail(u.error());
  // Stays 0 for a scheme other than http or https with no port in the link.
  uint16_t port = 0;
  if (auto p = u->Port(); !p.empty()) {
    int v = 0;
    for (char c : p) v = v * 10 + (c - '0');
    port = static_cast<uint16_t>(v);
  } else if (u->scheme == "http") {
    port = 80;
  } else if (u->scheme == "https") {
    port = 443;
  }
  auto start = Steady::now();
  auto conn = co_await dialer.DialContext(ctx, "tcp", kit::net::Socksaddr::FromHost(
                                                          u->Hostname(), port));
  if (!conn) co_return kit::Fail(conn.error());
  kit::net::ConnPtr c = *conn;
  // A lazy connection does its own handshake with the first write: measure from here.
  if (c->Caps().needs_client_first_write) start = Steady::now();

  // c keeps its own reference after the client takes the connection, so it can be closed here on
  // each path below.
  auto one = std::make_shared<OneConn>(OneConn{c});
  kit::http::ClientOptions opts;
  opts.dial = [one](kit::async::ContextPtr, std::string, uint16_t) { return one->Take(); };
  opts.redirect = kit::http::NoRedirects();
  opts.keep_alive = false;
  opts.tls.roots = adapter::RootPoolFromContext(ctx);
  opts.tls.time = adapter::TimeFuncFromContext(ctx);
  auto client = kit::http::Client::New(std::move(opts));
  if (!client) {
    c->Close();
    co_return kit::Fail(client.error());
  }
  kit::http::Request req;
  req.method = "HEAD";
  req.url = link;
  req.skip_body = true;
  // Covers the request only; the dial above is bounded by ctx alone.
  auto rctx = kit::async::WithTimeout(ctx, std::chrono::seconds(15));
  auto res = co_await (*client)->Do(rctx, std::move(req));
  rctx->Cancel();
  (*client)->CloseIdleConnections();
  c->Close();
  if (!res) co_return kit::Fail(res.error());
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
  // The mask wraps long delays instead of capping them: 70000 ms gives 4464. Both 0 ms and exactly
  // 65536 ms mask to 0 and are raised to 1.
  co_return static_cast<uint16_t>(std::max<int64_t>(1, ms & 0xffff));
}

}  // namespace pelorix::common::urltest
