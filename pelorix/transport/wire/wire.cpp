/*
 * Dials a server with optional TLS, feeds such dials to an HTTP/2 stream pool, and holds the small
 * steps of a hand-made HTTP/1.1 exchange: escaping the path, checking configured headers, writing
 * the host text and reading the response head. ReadResponseHead gathers bytes up to the blank
 * line, has ParseHead split them and keeps what came after in ResponseHead::rest. Those bytes have
 * already left the connection, so later reads must hand them out first, which WithRest arranges.
 */
#include "pelorix/transport/wire/wire.h"

#include <algorithm>
#include <cstring>

#include "kit/net/layers.h"
#include "kit/url/url.h"

namespace pelorix::transport::wire {

Task<kit::Result<ConnPtr>> DialTLS(ContextPtr ctx, adapter::Dialer& dialer, const Socksaddr& server,
                                   const common::tls::ConfigPtr& tls) {
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await dialer.DialContext(ctx, "tcp", server));
  if (!tls) co_return conn;
  co_return co_await common::tls::ClientHandshake(std::move(ctx), std::move(conn), tls);
}

kit::Result<std::string> RequestPath(std::string_view configured) {
  auto decoded = kit::url::PathUnescape(configured);
  if (!decoded) return kit::Fail(kit::Error::Wrap(decoded.error(), "parse path"));
  kit::url::URL u;
  u.path = *decoded;
  // Runs on the decoded text, before escaping: "a%20b" decodes to "a b", becomes "/a b" and is
  // sent as "/a%20b". An empty option becomes "/".
  if (u.path.empty() || u.path[0] != '/') u.path.insert(0, "/");
  return u.EscapedPath();
}

namespace {

// Takes its arguments by value so that they live in this coroutine's frame; DialTLS holds
// references to the dialer and the server across its suspensions.
Task<kit::Result<ConnPtr>> DialForPool(ContextPtr ctx, adapter::DialerPtr dialer, Socksaddr server,
                                       common::tls::ConfigPtr tls) {
  co_return co_await DialTLS(std::move(ctx), *dialer, server, tls);
}

}  // namespace

std::shared_ptr<kit::http::H2StreamPool> NewH2Pool(adapter::DialerPtr dialer, Socksaddr server,
                                                   common::tls::ConfigPtr tls, H2Health health) {
  using D = std::chrono::steady_clock::duration;
  kit::http::H2StreamPoolOptions o;
  o.dial = [dialer = std::move(dialer), server = std::move(server), tls = std::move(tls)](
               ContextPtr ctx) { return DialForPool(std::move(ctx), dialer, server, tls); };
  o.idle_timeout = std::chrono::duration_cast<D>(health.idle_timeout);
  o.ping_timeout = std::chrono::duration_cast<D>(health.ping_timeout);
  return std::make_shared<kit::http::H2StreamPool>(std::move(o));
}

namespace {

constexpr size_t kMaxHead = 64 * 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Expects `head` to end with the CRLF of its last line, so the first find succeeds even when there
// are no header lines.
kit::Status ParseHead(std::string_view head, ResponseHead& out) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // "HTTP/1.1 101 Switching Protocols"
  if (line.substr(0, 5) != "HTTP/" || line.size() < 12 || line[8] != ' ') {
    return kit::Fail(kit::Errorf("malformed HTTP response \"{}\"", line));
  }
  int status = 0;
  // The three digits sit at offsets 9 to 11, after "HTTP/1.1 "; "101" builds up as 1, 10, 101.
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9')
      return kit::Fail(kit::Errorf("malformed HTTP status code \"{}\"", line.substr(9)));
    status = status * 10 + (line[i] - '0');
  }
  out.status = status;
  // A line of exactly 12 characters ("HTTP/1.1 200") has no reason, and substr(13) would throw on
  // it.
  out.reason = std::string(Trim(line.size() > 12 ? line.substr(13) : std::string_view()));
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    if (line.empty()) break;
    // Splits at the first colon, so a value may hold more of them. Repeated names are added one
    // after the other.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return kit::Fail(kit::Errorf("malformed MIME header line: {}", line));
    }
    out.header.Add(Trim(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  return kit::Ok();
}

}  // namespace

Task<kit::Result<ResponseHead>> ReadResponseHead(kit::net::Conn& conn) {
  std::string data;
  size_t scanned = 0;
  std::array<std::byte, 4096> buf;
  for (;;) {
    KIT_CO_ASSIGN_OR_RETURN(size_t n, co_await conn.Read(buf));
    data.append(reinterpret_cast<const char*>(buf.data()), n);
    // Steps back three bytes because the blank line may straddle two reads: with 100 bytes scanned
    // and "\r\n\r" at their end, the search resumes at 97 and finds the match once "\n" arrives.
    const size_t from = scanned > 3 ? scanned - 3 : 0;
    const size_t end = data.find("\r\n\r\n", from);
    if (end != std::string::npos) {
      ResponseHead head;
      // Keeps the first CRLF of the terminator, which ends the last header line as ParseHead
      // needs. With `end` at 100 it gets 102 bytes, and `rest` starts at 104.
      KIT_CO_TRY(ParseHead(std::string_view(data).substr(0, end + 2), head));
      const size_t rest = data.size() - (end + 4);
      if (rest > 0) {
        head.rest = kit::net::Buffer::Get(rest);
        head.rest.Append(std::as_bytes(std::span(data).subspan(end + 4)));
      }
      co_return std::move(head);
    }
    scanned = data.size();
    // Bounds what is buffered for a peer that sends no blank line: at most one read beyond 65536
    // bytes.
    if (data.size() > kMaxHead) co_return kit::Fail("HTTP response head too long");
  }
}

ConnPtr WithRest(ConnPtr conn, kit::net::Buffer rest) {
  if (!rest || rest.Empty()) return conn;
  return kit::net::NewCachedConn(std::move(conn), std::move(rest));
}

kit::Status CheckHeader(std::string_view name, std::string_view value) {
  if (!kit::http::ValidHeaderName(name))
    return kit::Fail(kit::Errorf("invalid header name: \"{}\"", name));
  if (!kit::http::ValidHeaderValue(value)) {
    return kit::Fail(kit::Errorf("invalid value for header {}", name));
  }
  return kit::Ok();
}

std::string HostPort(const Socksaddr& address) {
  std::string host = address.Host();
  // Without brackets the colons of an IPv6 address would run into the one before the port.
  if (address.IsIp() && address.Addr().Is6()) host = "[" + host + "]";
  return host + ":" + std::to_string(address.Port());
}

}  // namespace pelorix::transport::wire
