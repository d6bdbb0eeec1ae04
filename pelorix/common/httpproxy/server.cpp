#include "pelorix/common/httpproxy/server.h"

#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "kit/async/event.h"
#include "kit/async/runtime.h"
#include "kit/net/layers.h"
#include "kit/net/relay.h"
#include "kit/text/base64.h"
#include "kit/text/text.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/common/httpproxy/request.h"
#include "pelorix/common/proxyservice/reply_conn.h"

namespace pelorix::common::httpproxy {

using proxyservice::BufferedConn;

namespace {

std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

adapter::Task<kit::Status> WriteTextImpl(kit::net::Conn& conn, std::string s) {
  co_return co_await conn.Write(Bytes(s));
}
// Not a coroutine itself, so callers may pass a temporary text.
adapter::Task<kit::Status> WriteText(kit::net::Conn& conn, std::string s) {
  return WriteTextImpl(conn, std::move(s));
}

std::string SimpleResponse(const RequestHead& req, int status, std::string_view reason,
                           std::string_view extra_headers, bool close) {
  return fmt::format("HTTP/{}.{} {} {}\r\n{}Content-Length: 0\r\n{}\r\n", req.major, req.minor,
                     status, reason, extra_headers, close ? "Connection: close\r\n" : "");
}

// The names a Connection header lists.
std::vector<std::string> ConnectionOptions(const kit::http::Header& h) {
  std::vector<std::string> names;
  for (const auto& v : h.Values("Connection")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view n = kit::text::TrimSpace(rest.substr(0, comma));
      if (!n.empty()) names.emplace_back(n);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return names;
}

// Removes every "Proxy-*" field: they are meant for this proxy (its credentials among them) and
// never for the next hop.
void RemoveProxyFields(kit::http::Header& h) {
  std::vector<std::string> names;
  for (const auto& f : h.Fields()) {
    if (kit::text::EqualFoldAscii(std::string_view(f.first).substr(0, 6), "proxy-")) {
      names.push_back(f.first);
    }
  }
  for (const auto& n : names) h.Del(n);
}

// Removes the hop-by-hop fields, every field the Connection header names and every "Proxy-*"
// field.
void RemoveHopByHop(kit::http::Header& h) {
  for (const auto& n : ConnectionOptions(h)) h.Del(n);
  for (const char* name : {"Te", "Trailers", "Transfer-Encoding", "Upgrade", "Connection",
                           "Keep-Alive"}) {
    h.Del(name);
  }
  RemoveProxyFields(h);
}

// The head of an upgrade request as it goes to the destination: the Upgrade field and the
// request's own framing stay (the bytes behind it are relayed as they come), the other
// hop-by-hop fields and the proxy's own go.
RequestHead UpgradeHead(const RequestHead& req) {
  RequestHead out = req;
  for (const auto& n : ConnectionOptions(out.header)) {
    if (!kit::text::EqualFoldAscii(n, "upgrade")) out.header.Del(n);
  }
  for (const char* name : {"Te", "Trailers", "Keep-Alive", "Connection"}) out.header.Del(name);
  RemoveProxyFields(out.header);
  out.header.Set("Connection", "Upgrade");
  return out;
}

bool IsChunked(const kit::http::Header& h) {
  for (const auto& v : h.Values("Transfer-Encoding")) {
    if (kit::text::ToLowerAscii(v).find("chunked") != std::string::npos) return true;
  }
  return false;
}

kit::Result<std::optional<uint64_t>> ContentLength(const kit::http::Header& h) {
  auto values = h.Values("Content-Length");
  if (values.empty()) return std::optional<uint64_t>();
  uint64_t n = 0;
  std::string_view v = kit::text::TrimSpace(values[0]);
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) {
    return kit::Fail("http: invalid Content-Length");
  }
  for (const auto& other : values) {
    if (kit::text::TrimSpace(other) != v) return kit::Fail("http: conflicting Content-Length");
  }
  return std::optional<uint64_t>(n);
}

// Copies exactly n bytes.
adapter::Task<kit::Status> CopyN(kit::net::Conn& dst, BufferedConn& src, uint64_t n) {
  std::vector<std::byte> buf(std::min<uint64_t>(n, 32 * 1024));
  while (n > 0) {
    size_t want = std::min<uint64_t>(n, buf.size());
    auto got = co_await src.Read(std::span<std::byte>(buf.data(), want));
    if (!got) {
      if (kit::Is(got.error(), kit::ErrEOF)) co_return kit::Fail(proxyservice::ErrUnexpectedEOF);
      co_return kit::Fail(got.error());
    }
    KIT_CO_TRY(co_await dst.Write(std::span<const std::byte>(buf.data(), *got)));
    n -= *got;
  }
  co_return kit::Ok();
}

// Copies a chunked body, keeping the chunked framing (`keep_framing`) or writing only the data.
adapter::Task<kit::Status> CopyChunked(kit::net::Conn& dst, BufferedConn& src, bool keep_framing) {
  for (;;) {
    uint64_t size = 0;
    auto parse = [&size](std::span<const std::byte> d) { return ParseChunkSize(d, size); };
    KIT_CO_TRY(co_await src.ReadMessage(parse));
    if (keep_framing) KIT_CO_TRY(co_await WriteText(dst, fmt::format("{:x}\r\n", size)));
    if (size == 0) break;
    KIT_CO_TRY(co_await CopyN(dst, src, size));
    auto crlf = [](std::span<const std::byte> d) -> kit::Result<size_t> {
      if (d.size() < 2) return 0;
      if (d[0] != std::byte{'\r'} || d[1] != std::byte{'\n'}) {
        return kit::Fail("http: malformed chunked encoding");
      }
      return 2;
    };
    KIT_CO_TRY(co_await src.ReadMessage(crlf));
    if (keep_framing) KIT_CO_TRY(co_await WriteText(dst, "\r\n"));
  }
  // Trailer fields up to the empty line.
  for (;;) {
    std::string line;
    auto parse = [&line](std::span<const std::byte> d) -> kit::Result<size_t> {
      std::string_view s(reinterpret_cast<const char*>(d.data()), d.size());
      size_t eol = s.find("\r\n");
      if (eol == std::string_view::npos) {
        if (s.size() > 8192) return kit::Fail("http: trailer too long");
        return 0;
      }
      line = std::string(s.substr(0, eol + 2));
      return eol + 2;
    };
    KIT_CO_TRY(co_await src.ReadMessage(parse));
    if (keep_framing) KIT_CO_TRY(co_await WriteText(dst, line));
    if (line == "\r\n") break;
  }
  co_return kit::Ok();
}

// Copies until the source ends, as chunks when `chunk` is set.
adapter::Task<kit::Status> CopyToEOF(kit::net::Conn& dst, BufferedConn& src, bool chunk) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto got = co_await src.Read(buf);
    if (!got) {
      if (!kit::Is(got.error(), kit::ErrEOF)) co_return kit::Fail(got.error());
      break;
    }
    if (chunk) KIT_CO_TRY(co_await WriteText(dst, fmt::format("{:x}\r\n", *got)));
    KIT_CO_TRY(co_await dst.Write(std::span<const std::byte>(buf.data(), *got)));
    if (chunk) KIT_CO_TRY(co_await WriteText(dst, "\r\n"));
  }
  if (chunk) KIT_CO_TRY(co_await WriteText(dst, "0\r\n\r\n"));
  co_return kit::Ok();
}

// A request's body framing, checked before anything is passed on: a body is announced either by
// one Content-Length or by a Transfer-Encoding that is exactly "chunked", never both, so that the
// next hop cannot read the message's end elsewhere than this proxy does.
kit::Status CheckRequestFraming(const kit::http::Header& h) {
  KIT_TRY(ContentLength(h));
  auto codings = h.Values("Transfer-Encoding");
  if (codings.empty()) return kit::Ok();
  if (h.Has("Content-Length")) {
    return kit::Fail("http: both Content-Length and Transfer-Encoding in one request");
  }
  if (codings.size() != 1 || !kit::text::EqualFoldAscii(kit::text::TrimSpace(codings[0]),
                                                        "chunked")) {
    return kit::Fail("http: unsupported transfer coding");
  }
  return kit::Ok();
}

std::string ErrorResponse(int status, std::string_view reason) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                     reason);
}

// Answers a request that cannot be served and ends the connection without a reset: the answer
// goes out, our side of the stream ends, and what the client still sends is read and dropped for
// a moment, so that closing does not reset the connection and take the answer with it.
adapter::Task<void> AnswerAndClose(BufferedConn& conn, std::string response) {
  constexpr auto kDrainTime = std::chrono::seconds(1);
  constexpr size_t kDrainBytes = 256 * 1024;
  if (co_await WriteText(conn, std::move(response))) {
    (void)conn.CloseWrite();
    conn.Consume(conn.Buffered().size());
    conn.SetReadDeadline(kit::net::Clock::now() + kDrainTime);
    std::vector<std::byte> sink(16 * 1024);
    for (size_t drained = 0; drained < kDrainBytes;) {
      auto n = co_await conn.Read(sink);
      if (!n) break;
      drained += *n;
    }
  }
  conn.Close();
}

// The answer to a request head that could not be read: 431 for an oversized head, 505 for a
// version other than 1.x, 400 for any other malformed head; none when the client went away.
std::optional<std::string> HeadErrorResponse(const kit::Error& err, bool parse_failed) {
  if (kit::Is(err, ErrHeadTooLarge) || kit::Is(err, proxyservice::ErrRequestTooLarge)) {
    return ErrorResponse(431, "Request Header Fields Too Large");
  }
  if (!parse_failed) return std::nullopt;
  if (kit::Is(err, ErrUnsupportedVersion)) return ErrorResponse(505, "HTTP Version Not Supported");
  return ErrorResponse(400, "Bad Request");
}

// The connection a CONNECT hands on. Its answer waits for the outbound side: 200 once that is
// open, 502 when it failed. When it is read or written before any report (sniffing reads first,
// and the client sends nothing before the answer), 200 goes out at once; a failure reported after
// that resets the connection.
class ConnectConn final : public proxyservice::ReplyConn {
 public:
  ConnectConn(std::shared_ptr<BufferedConn> inner, int major, int minor)
      : ReplyConn(std::move(inner)), major_(major), minor_(minor) {}

  adapter::Task<kit::Status> HandshakeFailure(kit::Error err) override {
    auto st = co_await Reply(false, std::move(err));
    if (!st && kit::Is(st.error(), adapter::ErrInvalidArgument)) {
      // The client was told 200 already: only a reset tells it now.
      kit::net::SetLingerZero(inner_.get());
      co_return kit::Ok();
    }
    co_return st;
  }

 private:
  adapter::Task<kit::Status> SendReply(bool ok, kit::Error) override {
    std::string reply =
        ok ? fmt::format("HTTP/{}.{} 200 Connection established\r\n\r\n", major_, minor_)
           : fmt::format("HTTP/{}.{} 502 Bad Gateway\r\nContent-Length: 0\r\n"
                         "Connection: close\r\n\r\n",
                         major_, minor_);
    auto st = co_await WriteText(*inner_, std::move(reply));
    if (!st) co_return kit::Fail(kit::Error::Wrap(st.error(), "write http response"));
    co_return kit::Ok();
  }

  int major_, minor_;
};

bool IsUpgrade(const kit::http::Header& h) {
  return kit::text::EqualFold(kit::text::TrimSpace(h.Get("Connection")), "upgrade");
}

uint16_t DefaultPort(const std::string& scheme) {
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

// Checks Basic proxy credentials; the user name on success.
kit::Result<std::string> Authenticate(const proxyservice::Authenticator& auth,
                                      const RequestHead& req) {
  if (!req.header.Has("Proxy-Authorization")) {
    return kit::Fail("http: authentication failed, no Proxy-Authorization header");
  }
  std::string value = req.header.Get("Proxy-Authorization");
  const kit::Error bad("http: authentication failed, bad Proxy-Authorization header");
  if (value.size() < 6 || kit::text::ToLowerAscii(value.substr(0, 6)) != "basic ") {
    return kit::Fail(bad);
  }
  auto decoded = kit::text::base64::Std.Decode(kit::text::TrimSpace(value.substr(6)));
  if (!decoded) return kit::Fail(bad);
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return kit::Fail(bad);
  std::string user = decoded->substr(0, colon);
  if (!auth.Verify(user, decoded->substr(colon + 1))) {
    return kit::Fail(
        kit::Errorf("http: authentication failed, username={}", proxyservice::LogSafe(user)));
  }
  return user;
}

// Passes an upgrade request (WebSocket and the like) on through a pipe and copies both ways.
adapter::Task<kit::Status> ServeUpgrade(proxyservice::ServiceParams& p, const RequestHead& req,
                                        kit::net::Socksaddr destination,
                                        adapter::InboundContext metadata) {
  auto pipe = proxyservice::Pipe(p.conn->LocalAddr(), p.conn->RemoteAddr());
  metadata.destination = destination;
  // The pipe's far end is served on a task of its own: this coroutine feeds the near end.
  auto loop = co_await boost::asio::this_coro::executor;
  adapter::SpawnConnection(loop, p.handler.connection(p.ctx, pipe.b, metadata));
  std::string head = WriteRequestHead(UpgradeHead(req));
  if (auto st = co_await pipe.a->Write(Bytes(head)); !st) {
    pipe.a->Close();
    co_return kit::Fail(kit::Error::Wrap(st.error(), "http: write upgrade request"));
  }
  kit::net::RelayOptions ro;
  ro.allow_splice = false;
  kit::net::ConnPtr client = p.conn;
  kit::net::ConnPtr upstream = pipe.a;
  (void)co_await kit::net::Relay(client, upstream, ro);
  co_return kit::Ok();
}

struct ForwardResult {
  bool keep_going = false;
};

// Forwards one plain request through a fresh pipe handed to the router and writes the answer.
adapter::Task<kit::Result<ForwardResult>> Forward(proxyservice::ServiceParams& p, RequestHead req,
                                                  Target target, bool keep_alive,
                                                  adapter::InboundContext metadata) {
  const bool req_chunked = IsChunked(req.header);
  KIT_CO_ASSIGN_OR_RETURN(auto req_length, ContentLength(req.header));
  RemoveHopByHop(req.header);
  // ":80" is the default and dropped, in the Host field and the URL alike.
  std::string host_header = req.header.Get("Host");
  auto strip80 = [](std::string h) {
    if (h.size() > 3 && h.compare(h.size() - 3, 3, ":80") == 0) h.resize(h.size() - 3);
    return h;
  };
  host_header = strip80(host_header);
  std::string url_host = target.host.find(':') != std::string::npos ? "[" + target.host + "]"
                                                                      : target.host;
  if (target.has_port && target.port != 80) url_host += fmt::format(":{}", target.port);
  std::string host = host_header.empty() ? url_host : host_header;
  req.header.Del("Host");

  kit::net::Socksaddr destination = kit::net::Socksaddr::FromHost(
      target.host, target.has_port ? target.port : DefaultPort(target.scheme));
  metadata.destination = destination;

  RequestHead out;
  out.method = req.method;
  out.target = target.request_uri;
  out.major = 1;
  out.minor = 1;
  out.header.Add("Host", host);
  for (const auto& [k, v] : req.header.Fields()) out.header.Add(k, v);
  if (req_chunked) out.header.Set("Transfer-Encoding", "chunked");

  auto pipe = proxyservice::Pipe(p.conn->LocalAddr(), p.conn->RemoteAddr());
  auto upstream = BufferedConn::Wrap(pipe.a);
  // The pipe's far end is served on a task of its own: this coroutine feeds the near end.
  auto loop = co_await boost::asio::this_coro::executor;
  adapter::SpawnConnection(loop, p.handler.connection(p.ctx, pipe.b, metadata));

  auto bad_gateway = [&](const kit::Error& err) -> adapter::Task<kit::Result<ForwardResult>> {
    pipe.a->Close();
    co_await AnswerAndClose(*p.conn, SimpleResponse(req, 502, "Bad Gateway", "", true));
    co_return kit::Fail(err);
  };

  std::string head = WriteRequestHead(out);
  kit::Status sent = co_await pipe.a->Write(Bytes(head));
  if (sent && req_chunked) {
    sent = co_await CopyChunked(*pipe.a, *p.conn, true);
  } else if (sent && req_length && *req_length > 0) {
    sent = co_await CopyN(*pipe.a, *p.conn, *req_length);
  }
  if (!sent) co_return co_await bad_gateway(sent.error());

  ResponseHead resp;
  for (;;) {
    auto parse = [&resp](std::span<const std::byte> d) { return ParseResponseHead(d, resp); };
    auto got = co_await upstream->ReadMessage(parse, kMaxHeadBytes);
    if (!got) co_return co_await bad_gateway(got.error());
    // Interim answers (100 Continue) are passed on as they are.
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) {
      ResponseHead interim = resp;
      interim.major = req.major;
      interim.minor = req.minor;
      if (req.major == 1 && req.minor >= 1) KIT_CO_TRY(co_await WriteText(*p.conn, WriteResponseHead(interim)));
      continue;
    }
    break;
  }

  const bool no_body = req.method == "HEAD" || resp.status == 204 || resp.status == 304 ||
                       (resp.status >= 100 && resp.status < 200);
  const bool resp_chunked = IsChunked(resp.header);
  auto resp_length = ContentLength(resp.header);
  if (!resp_length) co_return co_await bad_gateway(resp_length.error());
  RemoveHopByHop(resp.header);
  const bool client11 = req.major == 1 && req.minor >= 1;
  // Bodies of unknown length go out chunked to an HTTP/1.1 client that keeps the connection;
  // otherwise the end of the connection ends them.
  bool chunk_out = false;
  if (!no_body) {
    if (resp_chunked) {
      if (client11) {
        chunk_out = true;
      } else {
        keep_alive = false;
      }
      resp.header.Del("Content-Length");
    } else if (!*resp_length) {
      if (client11 && keep_alive) {
        chunk_out = true;
      } else {
        keep_alive = false;
      }
    }
  }
  if (chunk_out) resp.header.Set("Transfer-Encoding", "chunked");
  if (keep_alive) {
    resp.header.Set("Proxy-Connection", "keep-alive");
    resp.header.Set("Connection", "keep-alive");
    resp.header.Set("Keep-Alive", "timeout=4");
  } else {
    resp.header.Set("Connection", "close");
  }
  resp.major = req.major;
  resp.minor = req.minor;
  KIT_CO_TRY(co_await WriteText(*p.conn, WriteResponseHead(resp)));
  kit::Status body;
  if (!no_body) {
    if (resp_chunked) {
      body = co_await CopyChunked(*p.conn, *upstream, chunk_out);
    } else if (*resp_length) {
      body = co_await CopyN(*p.conn, *upstream, **resp_length);
    } else {
      body = co_await CopyToEOF(*p.conn, *upstream, chunk_out);
    }
  }
  pipe.a->Close();
  if (!body) co_return kit::Fail(body.error());
  co_return ForwardResult{keep_alive};
}

}  // namespace

adapter::Task<kit::Status> ServeHTTP(proxyservice::ServiceParams& p) {
  for (;;) {
    RequestHead req;
    bool parse_failed = false;
    auto parse = [&req, &parse_failed](std::span<const std::byte> d) {
      auto n = ParseRequestHead(d, req);
      parse_failed = !n;
      return n;
    };
    auto got = co_await p.conn->ReadMessage(parse, kMaxHeadBytes);
    if (!got) {
      if (auto resp = HeadErrorResponse(got.error(), parse_failed)) {
        co_await AnswerAndClose(*p.conn, std::move(*resp));
      }
      co_return kit::Fail(kit::Error::Wrap(got.error(), "read http request"));
    }

    adapter::InboundContext metadata = p.metadata;
    if (p.authenticator) {
      auto user = Authenticate(*p.authenticator, req);
      if (!user) {
        std::string resp = SimpleResponse(
            req, 407, "Proxy Authentication Required",
            "Proxy-Authenticate: Basic realm=\"Pelorix\" charset=\"UTF-8\"\r\n", true);
        (void)co_await WriteText(*p.conn, resp);
        co_return kit::Fail(user.error());
      }
      metadata.user = *user;
    }

    if (req.method == "CONNECT") {
      auto target = ParseTarget(req.target, true);
      if (target && target->has_port && target->port == 0) {
        target = kit::Fail(kit::Error("http: CONNECT to port 0"));
      }
      if (!target) {
        co_await AnswerAndClose(*p.conn, SimpleResponse(req, 400, "Bad Request", "", true));
        co_return kit::Fail(target.error());
      }
      metadata.destination = kit::net::Socksaddr::FromHost(
          target->host, target->has_port ? target->port : DefaultPort(target->scheme));
      // The answer waits for the outbound side; bytes already buffered past the request come
      // first on the handed-on connection.
      auto conn = std::make_shared<ConnectConn>(p.conn, req.major, req.minor);
      p.handed_on.emplace(p.handler.connection(p.ctx, conn, std::move(metadata)));
      co_return kit::Ok();
    }

    auto target = ParseTarget(req.target, false);
    if (!target || target->host.empty()) {
      KIT_CO_TRY(co_await WriteText(*p.conn, SimpleResponse(req, 400, "Bad Request", "", false)));
      continue;
    }
    if (auto framing = CheckRequestFraming(req.header); !framing) {
      co_await AnswerAndClose(*p.conn, SimpleResponse(req, 400, "Bad Request", "", true));
      co_return kit::Fail(framing.error());
    }
    if (target->scheme != "http" &&
        !(target->scheme == "ws" && IsUpgrade(req.header))) {
      std::string resp = SimpleResponse(req, 502, "Bad Gateway", "", true);
      co_await AnswerAndClose(*p.conn, std::move(resp));
      co_return kit::Fail(kit::Errorf("http: unsupported protocol scheme {:?}", target->scheme));
    }
    if (IsUpgrade(req.header)) {
      kit::net::Socksaddr dest = kit::net::Socksaddr::FromHost(
          target->host, target->has_port ? target->port : DefaultPort(target->scheme));
      co_return co_await ServeUpgrade(p, req, dest, metadata);
    }
    bool keep_alive = !(req.major == 1 && req.minor == 0) &&
                      kit::text::ToLowerAscii(kit::text::TrimSpace(
                          req.header.Get("Proxy-Connection"))) == "keep-alive";
    auto res = co_await Forward(p, std::move(req), std::move(*target), keep_alive, metadata);
    if (!res) co_return kit::Fail(res.error());
    if (!res->keep_going) {
      (void)p.conn->CloseWrite();
      p.conn->Close();
      co_return kit::Ok();
    }
  }
}

}  // namespace pelorix::common::httpproxy
