/*
 * Sends HTTP requests over pooled connections, follows redirects, and decodes gzip bodies that it
 * asked for itself. Do checks the request and loops over redirects, calling RoundTrip for each
 * hop. RoundTrip tries HTTP/2 first for https when that is enabled, and otherwise takes or dials a
 * connection through Connect, runs Exchange on it, and then pools or closes it. Exchange writes
 * the request and feeds what it reads to a ResponseParser, which fills the Response under the body
 * limits. The idle pool, the list of hosts known to speak HTTP/1.1, the shared TLS context and the
 * redirect policy are guarded by one mutex, which is not held across a dial, a handshake or an
 * exchange.
 */
#include "kit/http/client.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <utility>

#include "kit/http/h2.h"
#include "kit/net/tcp.h"

namespace kit::http {

// Allocated once and never freed, so the references remain usable even while other static objects
// are being destroyed.
const Error& ErrBodyTooLarge = *new Error("http: response body too large");
const Error& ErrTooManyRedirects = *new Error("http: stopped after 10 redirects");
// The server chose HTTP/1.1 where HTTP/2 was offered (internal to the client).
static const Error& ErrNotHttp2 = *new Error("http: server did not choose h2");

namespace {

namespace bhttp = boost::beast::http;
using Steady = std::chrono::steady_clock;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Methods whose repetition has the same effect as a single request. RoundTrip may resend these
// even after the request went out in full.
bool IsIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

// Streams a gzip body (one or more members) into `out`, refusing output beyond `limit`.
class Gunzip {
 public:
  Gunzip() = default;
  ~Gunzip() {
    if (init_) inflateEnd(&zs_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  Status Feed(std::string_view in, std::string& out, uint64_t limit) {
    if (!init_) {
      // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its
      // own format.
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Fail(Error("gzip: cannot start"));
      init_ = true;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    std::array<char, 16 * 1024> chunk;
    // One call may see only part of the body. The zlib state lives in zs_ between calls, while the
    // input pointer is set anew each time because `in` belongs to the caller.
    while (zs_.avail_in > 0) {
      if (ended_) {
        // Another member follows.
        if (inflateReset(&zs_) != Z_OK) return Fail(Error("gzip: invalid data"));
        ended_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(chunk.data());
      zs_.avail_out = static_cast<uInt>(chunk.size());
      int r = inflate(&zs_, Z_NO_FLUSH);
      size_t produced = chunk.size() - zs_.avail_out;
      // Checked before appending, so `out` never grows past `limit`, and a small input that
      // expands enormously is stopped after at most one extra 16 KiB chunk.
      if (out.size() + produced > limit) return Fail(ErrBodyTooLarge);
      out.append(chunk.data(), produced);
      if (r == Z_STREAM_END) {
        // Input left after the end of a member makes the loop reset and read it as another member,
        // so trailing bytes that are not gzip are an error.
        ended_ = true;
      } else if (r == Z_BUF_ERROR && produced == 0) {
        break;  // needs more input
      } else if (r != Z_OK) {
        return Fail(Errorf("gzip: invalid data{}", zs_.msg ? fmt::format(" ({})", zs_.msg) : ""));
      }
    }
    return Ok();
  }
  // Stays false until the first Feed, which lets the parser tell an empty body from one that was
  // cut off.
  bool Started() const { return init_; }
  bool Ended() const { return ended_; }

 private:
  z_stream zs_{};
  bool init_ = false;
  bool ended_ = false;
};

// Parses one response into `resp`, decoding gzip when asked for, under the body limit.
class ResponseParser final : public bhttp::basic_parser<false> {
 public:
  ResponseParser(Response& resp, uint64_t limit, bool may_gunzip, uint32_t header_limit)
      : resp_(resp), limit_(limit), may_gunzip_(may_gunzip) {
    // Beast's own limit is off because this class counts both raw and decoded bytes. Eager mode
    // lets one put call go on from the header into the body.
    body_limit(boost::none);
    this->header_limit(header_limit);
    eager(true);
  }
  const Error& Failure() const { return fail_; }
  bool Gunzipped() const { return gunzip_ != nullptr; }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int,
                        boost::beast::error_code&) override {
    resp_.status = code;
    resp_.reason = std::string(reason);
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    resp_.header.Add(std::string_view(name.data(), name.size()), std::string(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  // Runs once the header fields are in, so Content-Encoding can be consulted. A declared length
  // that is too large fails here, before any body is read.
  void on_body_init_impl(boost::optional<uint64_t> const& length,
                         boost::beast::error_code& ec) override {
    if (may_gunzip_ && EqualFold(resp_.header.Get("Content-Encoding"), "gzip")) {
      gunzip_ = std::make_unique<Gunzip>();
      // Room for incompressible data stored in gzip.
      raw_limit_ = limit_ + limit_ / 64 + 64 * 1024;
    } else {
      raw_limit_ = limit_;
    }
    if (length && *length > raw_limit_) Refuse(ErrBodyTooLarge, ec);
  }
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    Append(std::string_view(body.data(), body.size()), ec);
    return body.size();
  }
  void on_chunk_header_impl(uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, boost::beast::string_view body,
                            boost::beast::error_code& ec) override {
    Append(std::string_view(body.data(), body.size()), ec);
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code& ec) override {
    // A body that began but never reached the end of a gzip member was truncated. An empty body
    // never started the decoder and is accepted.
    if (gunzip_ && gunzip_->Started() && !gunzip_->Ended()) {
      Refuse(Error("gzip: unexpected EOF"), ec);
    }
  }

  void Append(std::string_view data, boost::beast::error_code& ec) {
    // Counts bytes as they arrive, which covers chunked bodies and those that run until the
    // connection closes, where no length was declared.
    raw_ += data.size();
    if (raw_ > raw_limit_) return Refuse(ErrBodyTooLarge, ec);
    if (!gunzip_) {
      resp_.body.append(data);
      return;
    }
    if (Status st = gunzip_->Feed(data, resp_.body, limit_); !st) Refuse(st.error(), ec);
  }
  // Beast can carry only an error code, so body_limit merely stops the parser, whatever the cause.
  // The real reason waits in `fail_`, and Exchange must look there first.
  void Refuse(Error err, boost::beast::error_code& ec) {
    fail_ = std::move(err);
    ec = bhttp::error::body_limit;
  }

  Response& resp_;
  uint64_t limit_;
  bool may_gunzip_;
  uint64_t raw_limit_ = 0;
  uint64_t raw_ = 0;
  std::unique_ptr<Gunzip> gunzip_;
  Error fail_;
};

// What RoundTrip needs to know beyond the response itself: `got_byte` and `wrote` decide whether a
// failed request may be sent again, and `reusable` decides between pooling and closing.
struct ExchangeResult {
  Result<Response> response;
  bool got_byte = false;  // any response byte arrived
  bool wrote = false;     // the request went out completely
  bool reusable = false;  // the connection may carry another request
};

Result<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number from 1 to 65535, so "80x", "0" and "65536" all fail.
  if (ec != std::errc() || p != text.data() + text.size() || v == 0 || v > 65535) {
    return Fail(Errorf("http: invalid port {:?}", text));
  }
  return static_cast<uint16_t>(v);
}

// Methods and header names follow the same token grammar in HTTP, so one check serves both.
bool IsToken(std::string_view s) { return ValidHeaderName(s); }

// Removes "." and ".." segments from an absolute path.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  bool trailing = false;
  // The bound includes path.size() so that a path ending in '/' yields a last, empty segment.
  // Keeping that segment preserves the slash: "/a/" stays "/a/".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    trailing = false;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      // A path that ends in a dot segment names a directory, so "/a/b/.." becomes "/a/" and not
      // "/a". ".." at the root has nothing to pop and is ignored.
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else if (!seg.empty() || j == path.size()) {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string s;
  for (auto seg : out) {
    s += '/';
    s += seg;
  }
  if (trailing || s.empty()) s += '/';
  return s;
}

}  // namespace

// Handles the forms of a reference from most to least complete: absolute, with its own host,
// empty, query only, and path. For base path "/a/b" and reference "../c?x=1", the directory is
// "/a/", the joined path "/a/../c", and the result ends in "/c?x=1".
Result<std::string> ResolveReference(const url::URL& base, std::string_view ref) {
  KIT_ASSIGN_OR_RETURN(url::URL r, url::Parse(ref));
  if (r.IsAbs()) return r.String();
  std::string origin = base.scheme + "://" + base.host;
  if (ref.starts_with("//")) return base.scheme + ":" + std::string(ref);
  // The fragment is cut off first, so a reference that is only a fragment resolves to the base
  // itself.
  std::string rest = std::string(ref.substr(0, ref.find('#')));
  if (rest.empty()) return base.String();
  if (rest.starts_with("?")) return origin + base.EscapedPath() + rest;
  std::string query;
  // The query is set aside before dot segments are removed, because slashes and dots inside it are
  // not path segments.
  if (size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q);
    rest.resize(q);
  }
  if (!rest.starts_with("/")) {
    std::string dir = base.EscapedPath();
    dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    rest = dir + rest;
  }
  return origin + RemoveDotSegments(rest) + query;
}

RedirectPolicy DefaultRedirectPolicy() {
  return [](const Request&, const Response&, int followed) -> Result<RedirectAction> {
    // `followed` counts redirects already taken, starting at 0, so ten are followed and the
    // eleventh fails.
    if (followed >= 10) return Fail(ErrTooManyRedirects);
    return RedirectAction::kFollow;
  };
}

RedirectPolicy NoRedirects() {
  return [](const Request&, const Response&, int) -> Result<RedirectAction> {
    return RedirectAction::kReturn;
  };
}

// A connection together with the executor it was opened on. TakeIdle hands it only to a coroutine
// on the same executor, and `reused` tells RoundTrip that the server may have closed it while it
// lay idle.
struct Client::PooledConn {
  net::ConnPtr conn;
  async::Executor ex;
  Steady::time_point idle_since;
  bool reused = false;
};

struct Client::Target {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  // Scheme, host and port in one string; it indexes both the idle pool and the HTTP/1.1 host list.
  std::string key;
};

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  std::shared_ptr<Client> c(new Client(std::move(options)));
  // With HTTP/2 enabled and no custom TLS dial, the constructor has already filled `alpn`, so the
  // context is built here in that case too.
  if (!c->options_.tls.extra_ca_pem.empty() || !c->options_.tls.alpn.empty() ||
      c->options_.tls.no_system_roots) {
    // Settings given: check them now rather than on the first https request.
    KIT_ASSIGN_OR_RETURN(c->tls_, TlsClientContext::New(c->options_.tls));
  }
  return c;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.dial) {
    options_.dial = [](async::ContextPtr ctx, std::string host,
                       uint16_t port) -> Task<Result<net::ConnPtr>> {
      return net::DialTcp(std::move(ctx), net::Socksaddr::FromHost(host, port));
    };
  }
  redirect_ = options_.redirect ? options_.redirect : DefaultRedirectPolicy();
  // A custom TLS dial does its own handshake, so the client does not set up HTTP/2 when one is
  // given.
  if (options_.http2 && !options_.dial_tls) {
    auto& alpn = options_.tls.alpn;
    // Puts "h2" first exactly once and makes sure another protocol remains to fall back on: both
    // an empty list and {"h2"} become {"h2", "http/1.1"}.
    alpn.erase(std::remove(alpn.begin(), alpn.end(), "h2"), alpn.end());
    if (alpn.empty()) alpn.push_back("http/1.1");
    alpn.insert(alpn.begin(), "h2");
    H2TransportOptions o;
    // The client owns the transport, so it outlives every dial the transport makes.
    o.dial = [this](async::ContextPtr ctx, std::string host, uint16_t port) {
      return DialH2(std::move(ctx), std::move(host), port);
    };
    o.max_body = options_.max_body;
    o.max_header_bytes = options_.max_header_bytes;
    h2_ = std::make_unique<H2Transport>(std::move(o));
  }
}

Client::~Client() {
  CloseIdleConnections();
  // The transport's dial callback uses this client's options, pool and mutex, so the transport
  // goes first, while those members still exist.
  h2_.reset();
}

bool Client::SpeaksHttp1(const std::string& key) const {
  std::lock_guard lock(mu_);
  return std::find(http1_hosts_.begin(), http1_hosts_.end(), key) != http1_hosts_.end();
}

// Dials for the HTTP/2 transport and hands over the connection only if TLS settled on h2.
// Otherwise it records the host as HTTP/1.1, keeps the connection for RoundTrip to pick up, and
// reports ErrNotHttp2, which RoundTrip takes as the signal to fall back.
Task<Result<net::ConnPtr>> Client::DialH2(async::ContextPtr ctx, std::string host, uint16_t port) {
  Target t;
  t.tls = true;
  t.host = std::move(host);
  t.port = port;
  // Must have the same form as the key built in RoundTrip, or neither the recorded host nor the
  // pooled connection would be found there.
  t.key = fmt::format("https://{}", url::JoinHostPort(t.host, std::to_string(port)));
  // Reuse is off because the pool holds HTTP/1.1 connections; the transport needs a freshly
  // negotiated one.
  KIT_CO_ASSIGN_OR_RETURN(auto pc, co_await Connect(ctx, t, Request(), false));
  if (TlsNegotiatedProtocol(*pc->conn) == "h2") co_return pc->conn;
  {
    std::lock_guard lock(mu_);
    // Keeps the list bounded. A forgotten host costs only another negotiation, after which it is
    // recorded again.
    if (http1_hosts_.size() >= 256) http1_hosts_.clear();
    http1_hosts_.push_back(t.key);
  }
  if (options_.keep_alive) {
    PutIdle(t.key, std::move(pc));
  } else {
    pc->conn->Close();
  }
  co_return Fail(ErrNotHttp2);
}

void Client::SetRedirectPolicy(RedirectPolicy policy) {
  std::lock_guard lock(mu_);
  // An empty policy restores the default, so Do always has something to call.
  redirect_ = policy ? std::move(policy) : DefaultRedirectPolicy();
}

void Client::CloseIdleConnections() {
  if (h2_) h2_->CloseIdleConnections();
  std::map<std::string, std::vector<std::shared_ptr<PooledConn>>> idle;
  {
    std::lock_guard lock(mu_);
    // Takes the whole pool under the lock and closes the connections after releasing it, so other
    // requests do not wait on the closing.
    idle.swap(idle_);
  }
  for (auto& [key, conns] : idle) {
    for (auto& pc : conns) pc->conn->Close();
  }
}

size_t Client::IdleConnections() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [key, conns] : idle_) n += conns.size();
  return n;
}

std::shared_ptr<Client::PooledConn> Client::TakeIdle(const std::string& key,
                                                     const async::Executor& ex) {
  std::vector<std::shared_ptr<PooledConn>> expired;
  std::shared_ptr<PooledConn> found;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& conns = it->second;
    const auto now = Steady::now();
    // Walks from the back, so the most recently returned connection wins, and erasing at `i` does
    // not disturb the indexes still to come. The loop goes on after a match in order to collect
    // every expired connection.
    for (size_t i = conns.size(); i-- > 0;) {
      if (now - conns[i]->idle_since > options_.idle_timeout) {
        expired.push_back(conns[i]);
        conns.erase(conns.begin() + static_cast<ptrdiff_t>(i));
      } else if (!found && conns[i]->ex == ex) {
        found = conns[i];
        conns.erase(conns.begin() + static_cast<ptrdiff_t>(i));
      }
    }
    if (conns.empty()) idle_.erase(it);
  }
  // Closed only after the lock is released, as in CloseIdleConnections.
  for (auto& pc : expired) pc->conn->Close();
  if (found) found->reused = true;
  return found;
}

void Client::PutIdle(const std::string& key, std::shared_ptr<PooledConn> pc) {
  pc->idle_since = Steady::now();
  {
    std::lock_guard lock(mu_);
    auto& conns = idle_[key];
    // When the host already has its full number of idle connections, the one being returned is
    // closed and the older ones stay. `pc` is moved from only on the path that returns, so it is
    // still valid below.
    if (conns.size() < options_.max_idle_per_host) {
      conns.push_back(std::move(pc));
      return;
    }
  }
  pc->conn->Close();
}

// Produces a connection ready for a request: an idle one if allowed, else a new one, with TLS
// already done for https targets.
Task<Result<std::shared_ptr<Client::PooledConn>>> Client::Connect(const async::ContextPtr& ctx,
                                                                  const Target& t,
                                                                  const Request& req, bool reuse) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (options_.keep_alive && reuse) {
    if (auto pc = TakeIdle(t.key, ex)) co_return pc;
  }
  // This hook returns a connection with TLS already in place, so the handshake below is skipped.
  if (t.tls && options_.dial_tls) {
    KIT_CO_ASSIGN_OR_RETURN(net::ConnPtr secure, co_await options_.dial_tls(ctx, t.host, t.port));
    if (!secure) co_return Fail(Error("http: dial returned no connection"));
    if (req.trace.tls_handshake_done) req.trace.tls_handshake_done();
    auto pc = std::make_shared<PooledConn>();
    pc->conn = std::move(secure);
    pc->ex = ex;
    co_return pc;
  }
  KIT_CO_ASSIGN_OR_RETURN(net::ConnPtr conn, co_await options_.dial(ctx, t.host, t.port));
  if (!conn) co_return Fail(Error("http: dial returned no connection"));
  if (t.tls) {
    TlsClientContextPtr tls;
    {
      std::lock_guard lock(mu_);
      // The context is built on first use and then shared. If building fails, `tls_` stays empty
      // and the next request tries again.
      if (!tls_) {
        auto made = TlsClientContext::New(options_.tls);
        if (!made) {
          conn->Close();
          co_return Fail(made.error());
        }
        tls_ = *made;
      }
      // Copies the pointer so that the handshake, which suspends the coroutine, runs without
      // holding the mutex.
      tls = tls_;
    }
    const bool timed = options_.tls_handshake_timeout != Steady::duration::zero();
    if (timed) conn->SetDeadline(Steady::now() + options_.tls_handshake_timeout);
    KIT_CO_ASSIGN_OR_RETURN(net::ConnPtr secure,
                            co_await TlsClientHandshake(ctx, tls, conn, t.host));
    // The deadline was meant for the handshake alone; left in place it would cut off a later
    // exchange on this connection.
    if (timed) secure->SetDeadline(net::kNoDeadline);
    if (req.trace.tls_handshake_done) req.trace.tls_handshake_done();
    conn = std::move(secure);
  }
  auto pc = std::make_shared<PooledConn>();
  pc->conn = std::move(conn);
  pc->ex = ex;
  co_return pc;
}

namespace {

// Writes `req` on `conn` and reads the response.
Task<ExchangeResult> Exchange(net::Conn& conn, const Request& req, const std::string& method,
                              const url::URL& u, const ClientOptions& options) {
  ExchangeResult out;
  // The request head.
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", method, u.RequestURI());
  std::string host = req.header.Get("Host");
  head += fmt::format("Host: {}\r\n", host.empty() ? u.host : host);
  for (const auto& [name, value] : req.header.Fields()) {
    // These headers are left out because the client writes them itself: Host is already in the
    // head, the length comes from the actual body, and the body is sent whole rather than in
    // chunks.
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
        EqualFold(name, "Transfer-Encoding") ||
        (EqualFold(name, "Connection") && !options.keep_alive)) {
      continue;
    }
    head += fmt::format("{}: {}\r\n", name, value);
  }
  // Methods that normally carry a body announce a length of 0 when it is empty, so the server does
  // not have to guess whether one follows.
  if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    head += fmt::format("Content-Length: {}\r\n", req.body.size());
  }
  // Gzip is requested, and later decoded, only if the caller did not choose an encoding. With
  // Range, the bytes would be a slice of the encoded data, which cannot be decoded by itself.
  const bool want_gzip =
      !req.header.Has("Accept-Encoding") && !req.header.Has("Range") && method != "HEAD";
  if (want_gzip) head += "Accept-Encoding: gzip\r\n";
  if (!options.keep_alive) head += "Connection: close\r\n";
  head += "\r\n";

  auto as_bytes = [](std::string_view s) {
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(s.data()), s.size());
  };
  // Bodies up to 64 KiB go out in one write together with the head; larger ones get their own
  // write, which avoids copying them.
  if (req.body.size() <= 64 * 1024) {
    head += req.body;
    if (Status st = co_await conn.Write(as_bytes(head)); !st) {
      out.response = Fail(st.error());
      co_return out;
    }
    if (req.trace.wrote_headers) req.trace.wrote_headers();
  } else {
    if (Status st = co_await conn.Write(as_bytes(head)); !st) {
      out.response = Fail(st.error());
      co_return out;
    }
    if (req.trace.wrote_headers) req.trace.wrote_headers();
    if (Status st = co_await conn.Write(as_bytes(req.body)); !st) {
      out.response = Fail(st.error());
      co_return out;
    }
  }
  // Set only after the last write succeeded. RoundTrip relies on it to tell a request the server
  // may have acted on from one that was cut short.
  out.wrote = true;

  const bool header_timed = options.response_header_timeout != Steady::duration::zero();
  // The wait for the header is measured from the end of the request, so a slow upload does not use
  // it up.
  if (header_timed) conn.SetReadDeadline(Steady::now() + options.response_header_timeout);
  const uint64_t limit = req.max_body.value_or(options.max_body);
  // Declared outside the loop because bytes read past an interim response already belong to the
  // next one.
  std::string buf;
  std::array<std::byte, 16 * 1024> chunk;
  Response resp;
  for (;;) {  // one round per response; 1xx interim responses are skipped
    resp = Response();
    ResponseParser parser(resp, limit, want_gzip, options.max_header_bytes);
    // A HEAD response may declare a Content-Length although no body follows; without this the
    // parser would wait for it.
    if (method == "HEAD") parser.skip(true);
    bool header_seen = false;
    for (;;) {
      if (!buf.empty()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
        buf.erase(0, used);
        // need_more only means that the buffered bytes end mid-element; they stay in `buf` until
        // the next read adds to them.
        if (ec && ec != bhttp::error::need_more) {
          out.response =
              Fail(parser.Failure().Empty() ? Errorf("http: malformed response: {}", ec.message())
                                            : parser.Failure());
          co_return out;
        }
        if (parser.is_header_done() && !header_seen) {
          header_seen = true;
          if (header_timed) conn.SetReadDeadline(net::kNoDeadline);
        }
        // With skip_body the header is enough. The unread body then leaves the parser unfinished,
        // which keeps the connection out of the pool.
        if (parser.is_done() || (parser.is_header_done() && req.skip_body &&
                                 !(resp.status >= 100 && resp.status < 200))) {
          break;
        }
        if (!ec && used > 0 && !buf.empty()) continue;
      }
      auto n = co_await conn.Read(chunk);
      if (!n) {
        // A close by the server is a valid end for a body without a declared length, and put_eof
        // decides whether that applies. If no byte ever came, the plain read error is returned
        // below, so that RoundTrip can consider a retry.
        if (Is(n.error(), ErrEOF) && out.got_byte) {
          // The stream may end before the first byte of the response after an interim one.
          boost::beast::error_code ec = bhttp::error::partial_message;
          if (parser.got_some()) parser.put_eof(ec);
          if (!ec) break;
          out.response = Fail(parser.Failure().Empty() ? Error("http: unexpected EOF in response")
                                                       : parser.Failure());
          co_return out;
        }
        if (header_timed && !header_seen && IsTimeout(n.error())) {
          out.response = Fail(Wrapf(n.error(), "http: timeout awaiting response headers"));
        } else {
          out.response = Fail(n.error());
        }
        co_return out;
      }
      if (!out.got_byte) {
        out.got_byte = true;
        if (req.trace.first_response_byte) req.trace.first_response_byte();
      }
      buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    // Interim responses such as 100 are dropped and the loop reads on. 101 is final, because after
    // it the connection no longer speaks HTTP/1.1.
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) continue;
    if (parser.Gunzipped()) {
      // Both headers describe the compressed bytes and would contradict the decoded body.
      resp.header.Del("Content-Encoding");
      resp.header.Del("Content-Length");
      resp.uncompressed = true;
    }
    // The response must have been read to its end with nothing left over; stray bytes would be
    // taken for the start of the next response.
    out.reusable = parser.is_done() && parser.keep_alive() && buf.empty() && options.keep_alive &&
                   resp.status != 101;
    break;
  }
  out.response = std::move(resp);
  co_return out;
}

}  // namespace

Task<Result<Response>> Client::RoundTrip(const async::ContextPtr& ctx, const Request& req,
                                         const url::URL& u) {
  Target t;
  t.tls = u.scheme == "https";
  t.host = u.Hostname();
  if (t.host.empty()) co_return Fail(Error("http: no host in request URL"));
  std::string port = u.Port();
  if (port.empty()) {
    t.port = t.tls ? 443 : 80;
  } else {
    KIT_CO_ASSIGN_OR_RETURN(t.port, ParsePort(port));
  }
  t.key = fmt::format("{}://{}", u.scheme, url::JoinHostPort(t.host, std::to_string(t.port)));
  const std::string method = req.method.empty() ? "GET" : req.method;

  // Hosts that turned down h2 before go straight to HTTP/1.1. The copy gets the resolved method
  // and URL because the transport receives only the request and not `u`.
  if (t.tls && h2_ && !SpeaksHttp1(t.key)) {
    Request streamed = req;
    streamed.url = u.String();
    streamed.method = method;
    auto resp = co_await h2_->RoundTrip(ctx, std::move(streamed));
    if (resp) {
      resp->url = u.String();
      co_return resp;
    }
    // A server that chose HTTP/1.1 is asked below, on the connection it chose it on.
    if (!Is(resp.error(), ErrNotHttp2)) co_return resp;
  }

  for (int attempt = 0;; ++attempt) {
    if (ctx->Done()) co_return Fail(ctx->Err());
    KIT_CO_ASSIGN_OR_RETURN(auto pc, co_await Connect(ctx, t, req));
    net::ConnPtr conn = pc->conn;
    // Cancelling the context closes the connection, which makes a pending read or write in
    // Exchange fail. The callback holds its own reference to keep the connection alive.
    auto stop = ctx->AfterFunc([conn] { conn->Close(); });
    ExchangeResult r = co_await Exchange(*conn, req, method, u, options_);
    stop.Stop();
    // Checked even if a response arrived: the callback may already have closed the connection, so
    // it must not go back to the pool.
    if (ctx->Done()) {
      conn->Close();
      co_return Fail(ctx->Err());
    }
    if (!r.response) {
      conn->Close();
      // A kept-alive connection the server closed meanwhile: try once more on a new one.
      if (pc->reused && !r.got_byte && attempt == 0 && (IsIdempotent(method) || !r.wrote) &&
          IsOrdinaryEnding(r.response.error())) {
        continue;
      }
      co_return Fail(r.response.error());
    }
    if (r.reusable) {
      PutIdle(t.key, pc);
    } else {
      conn->Close();
    }
    r.response->url = u.String();
    co_return std::move(r.response);
  }
}

Task<Result<Response>> Client::Do(async::ContextPtr ctx, Request req) {
  if (!ctx) ctx = async::Context::Background();
  if (req.method.empty()) req.method = "GET";
  const std::string first_method = req.method;
  // Errors name the URL without its password.
  const std::string first_url = [&] {
    auto u = url::Parse(req.url);
    return u ? u->Redacted() : req.url;
  }();
  // Errors carry the method and URL of the first request, even when a later hop failed.
  auto wrap = [&](const Error& e) { return Wrapf(e, "{} {:?}", first_method, first_url); };
  if (!IsToken(req.method)) co_return Fail(wrap(Errorf("http: invalid method {:?}", req.method)));
  // Names and values are checked up front because Exchange copies them into the request head as
  // they stand, without escaping.
  for (const auto& [name, value] : req.header.Fields()) {
    if (!ValidHeaderName(name))
      co_return Fail(wrap(Errorf("http: invalid header name {:?}", name)));
    if (!ValidHeaderValue(value)) {
      co_return Fail(wrap(Errorf("http: invalid header value for {:?}", name)));
    }
  }
  RedirectPolicy policy;
  {
    std::lock_guard lock(mu_);
    // The policy is copied once, so a change made by SetRedirectPolicy applies to later calls and
    // not to one in progress.
    policy = redirect_;
  }
  for (int followed = 0;; ++followed) {
    auto parsed = url::Parse(req.url);
    if (!parsed) co_return Fail(wrap(parsed.error()));
    const url::URL u = *parsed;
    // Checked on every hop, so a redirect to another scheme fails as well.
    if (u.scheme != "http" && u.scheme != "https") {
      co_return Fail(wrap(Errorf("http: unsupported protocol scheme {:?}", u.scheme)));
    }
    auto resp = co_await RoundTrip(ctx, req, u);
    if (!resp) co_return Fail(wrap(resp.error()));
    const int code = resp->status;
    // Other 3xx codes, such as 304, are not followed and go to the caller as they are.
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) {
      co_return std::move(resp);
    }
    const std::string location = resp->header.Get("Location");
    if (location.empty()) co_return std::move(resp);
    auto target = ResolveReference(u, location);
    if (!target) {
      co_return Fail(wrap(Wrapf(target.error(), "http: bad redirect location")));
    }
    auto next_url = url::Parse(*target);
    if (!next_url) co_return Fail(wrap(next_url.error()));

    Request next = req;
    next.url = *target;
    // 303 turns every method except HEAD into GET, and 301 and 302 do so only for POST. 307 and
    // 308 repeat the method and body, as does a PUT answered with 302.
    const bool to_get = (code == 303 && req.method != "HEAD") ||
                        ((code == 301 || code == 302) && req.method == "POST");
    if (to_get) {
      next.method = "GET";
      next.body.clear();
      for (const char* h :
           {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"}) {
        next.header.Del(h);
      }
    }
    auto origin = [](const url::URL& x) {
      std::string host = x.Hostname();
      std::transform(host.begin(), host.end(), host.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string port = x.Port();
      if (port.empty()) port = x.scheme == "https" ? "443" : "80";
      return host + " " + port;
    };
    // Hosts are compared without regard to case, with default ports filled in. Moving from http to
    // https on default ports changes 80 to 443, so it counts as a new origin and loses the
    // credentials. Since each hop copies the previous request, they do not return if a later
    // redirect leads back.
    if (origin(u) != origin(*next_url)) {
      for (const char* h : {"Authorization", "WWW-Authenticate", "Cookie", "Cookie2"}) {
        next.header.Del(h);
      }
    }
    // A Host set by the caller was meant for the first URL; without it, Exchange uses the host of
    // the new one.
    next.header.Del("Host");
    // The policy sees the next request in its final form. If it chooses kReturn, the caller gets
    // the redirect response itself.
    auto action = policy(next, *resp, followed);
    if (!action) co_return Fail(wrap(action.error()));
    if (*action == RedirectAction::kReturn) co_return std::move(resp);
    req = std::move(next);
  }
}

}  // namespace kit::http
