/*
 * Sends HTTP/2 requests over a list of shared connections and gathers each response whole in
 * memory before returning it. RoundTrip takes a connection with a free slot or dials a new one,
 * runs Do on it, and tries again, within a limit, when the outcome is marked retryable. Do submits
 * a stream to nghttp2 and waits on its `done` channel. WriteLoop carries what nghttp2 has queued
 * to the socket, while ReadLoop feeds it received bytes, and the callbacks this triggers fill in
 * the Stream and signal it. A slot is reserved before Do and released after it.
 */
#include "kit/http/h2.h"

#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <climits>
#include <cstring>
#include <map>
#include <optional>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/http/h2_internal.h"
#include "kit/url/url.h"

namespace kit::http {

namespace {

using internal::H2Error;

constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
// Streams per connection before the server's SETTINGS arrive, and at most afterwards.
constexpr int kInitialMaxStreams = 100;
constexpr int kMaxStreamsCap = 1000;
// Sends of one request that the server refused unseen (a connection going away).
constexpr int kMaxAttempts = 4;
// A connection being closed as idle takes no more requests.
constexpr int kRetired = INT_MIN / 2;

// Expects a lower-case name, so Lower has to run first. Host is dropped because Do sends it as
// :authority, and content-length because Do works it out from the body; HTTP/2 forbids connection
// headers such as transfer-encoding.
bool ConnectionSpecific(std::string_view name) {
  static constexpr std::string_view kNames[] = {"host",    "connection",       "keep-alive",
                                                "upgrade", "proxy-connection", "transfer-encoding",
                                                "te",      "content-length"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The result points into both strings, which must stay in place until the submit call returns.
// With no flags set nghttp2 copies them there, and the const_casts only satisfy its field types.
nghttp2_nv MakeNV(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// One request on a connection, from submission to the close of its stream.
struct Stream {
  std::string body;
  size_t sent = 0;
  uint64_t max_body = 0;
  uint32_t max_header_bytes = 0;
  // Runs over all header blocks of the stream, so informational responses use up the same
  // allowance as the final one.
  size_t header_bytes = 0;
  Response response;
  // A 1xx response sets this too, which is why OnStreamClose also looks at the status.
  bool has_status = false;
  bool data_started = false;
  bool headers_sent = false;
  bool closed = false;
  bool retry = false;
  Error err;
  async::Channel<int> done{1};
};

}  // namespace

// One HTTP/2 connection. Every use of the session runs on the connection's home loop; the
// counters that other loops read to choose a connection are atomic.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(net::ConnPtr conn, async::Executor home)
      : conn_(std::move(conn)), home_(std::move(home)) {}
  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  // On the home loop: sets up the session and starts the reader and the writer.
  Status Start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) return Fail(H2Error("setup", rv));
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &OnFrameSend);
    int rv = nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Fail(H2Error("setup", rv));
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)},
    };
    rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (rv == 0) {
      // Stream 0 means the whole connection. SETTINGS only sets the window of streams; the
      // connection's starts at 65535 bytes and has to be raised by a WINDOW_UPDATE, which this
      // call queues.
      rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    }
    if (rv != 0) return Fail(H2Error("setup", rv));
    // Each loop holds a reference, so the connection outlives its removal from the transport's
    // list until both loops have ended.
    auto self = shared_from_this();
    async::Spawn(home_, ReadLoop(self));
    async::Spawn(home_, WriteLoop(self));
    Kick();
    return Ok();
  }

  const async::Executor& Home() const { return home_; }
  bool Dead() const { return dead_.load(); }

  // Claims a stream slot; false when the connection cannot take another request.
  bool Reserve() {
    if (dead_.load() || goaway_.load()) return false;
    int n = active_.load();
    // A failed exchange reloads n, so both limits are tested again on the fresh value. With a
    // maximum of 100, two callers that both read 99 cannot both win: one stores 100, the other
    // then sees 100 and is refused. A negative n means the connection was retired.
    while (true) {
      if (n < 0 || n >= max_streams_.load()) return false;
      if (active_.compare_exchange_weak(n, n + 1)) return true;
    }
  }
  // Exactly one call for each successful Reserve; an extra one would make the count too low and
  // let a busy connection pass as idle.
  void Release() { active_.fetch_sub(1); }

  // Closes the connection when it carries no request; false otherwise.
  bool CloseIfIdle() {
    int zero = 0;
    // The swap from 0 to kRetired is one atomic step, so no Reserve can slip in between the idle
    // test and the close.
    if (!active_.compare_exchange_strong(zero, kRetired)) return false;
    Close();
    return true;
  }
  // Any thread. The writer is woken here and now: the reader that would wake it (once the
  // socket's close reaches it) may never run again when the loops stop next.
  void Close() {
    conn_->Close();
    kick_.Close();
  }

  struct Outcome {
    Result<Response> response = Fail(ErrClosed);
    // The server cannot have acted on the request: it may go again on another connection.
    bool retry = false;
  };

  // On the home loop, with a reserved slot.
  Task<Outcome> Do(async::ContextPtr ctx, Request req, url::URL u, uint64_t max_body,
                   uint32_t max_header_bytes) {
    Outcome out;
    // The connection can die between Reserve and this point, for example when the call had to
    // cross over from another loop. Nothing was submitted, so a retry cannot repeat anything.
    if (dead_.load()) {
      out.response = Fail(err_);
      out.retry = true;
      co_return out;
    }
    const std::string method = req.method.empty() ? "GET" : req.method;
    std::string authority = req.header.Get("Host");
    if (authority.empty()) authority = u.host;
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method},
        {":scheme", u.scheme},
        {":authority", authority},
        {":path", u.RequestURI()},
    };
    for (const auto& [name, value] : req.header.Fields()) {
      std::string lower = Lower(name);
      if (ConnectionSpecific(lower)) continue;
      fields.emplace_back(std::move(lower), value);
    }
    // A POST, PUT or PATCH without a body still says "content-length: 0"; a GET without one sends
    // no length.
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      fields.emplace_back("content-length", std::to_string(req.body.size()));
    }
    // Built only after `fields` is complete: each entry points into its strings, and a later
    // growth of that vector would move them.
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) nva.push_back(MakeNV(name, value));

    auto st = std::make_shared<Stream>();
    st->body = req.body;
    st->max_body = max_body;
    st->max_header_bytes = max_header_bytes;
    nghttp2_data_provider provider{};
    // nghttp2 keeps this raw pointer beyond the submit call. The entry in streams_ keeps the
    // Stream alive until the stream closes, even if Do returns early.
    provider.source.ptr = st.get();
    provider.read_callback = &ReadBody;
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                        req.body.empty() ? nullptr : &provider, nullptr);
    if (id < 0) {
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) goaway_ = true;
      out.response = Fail(H2Error("submit request", id));
      out.retry = true;
      co_return out;
    }
    // There is no suspension since the submit, so neither loop can reach a callback for this id
    // before it is in the map.
    streams_[id] = st;
    Kick();

    auto signalled = co_await st->done.Pop(ctx);
    // A stream that closed just as the context ended counts as finished, and its own outcome is
    // returned below.
    if (!signalled && !st->closed) {
      // The context ended first: the stream is reset and the request fails with its error.
      if (!dead_.load()) {
        // The map entry stays, as nghttp2 may still use the Stream; OnStreamClose removes it once
        // the reset has gone through.
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        Kick();
      }
      out.response = Fail(ctx->Done() ? ctx->Err() : signalled.error());
      co_return out;
    }
    if (!st->err.Empty()) {
      out.response = Fail(st->err);
      out.retry = st->retry;
      co_return out;
    }
    served_ = true;
    out.response = std::move(st->response);
    co_return out;
  }

 private:
  // A token already waiting is enough, because the writer drains everything nghttp2 has queued for
  // each one it takes.
  void Kick() { kick_.TryPush(1); }

  // Marks the connection failed, fails every open stream with `err` and closes the socket.
  void Die(const Error& err) {
    // Only the first caller goes on, so the first error is the one kept. Afterwards nothing may
    // use the session: with streams_ emptied, the body pointers it holds may dangle.
    if (dead_.exchange(true)) return;
    err_ = err;
    conn_->Close();
    kick_.Close();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, st] : streams) {
      if (st->closed) continue;
      st->closed = true;
      if (st->err.Empty()) st->err = err;
      // Unsent, or sent on a connection that had answered before and then went away
      // without a byte of this response: the server has not acted on it.
      st->retry = !st->headers_sent || (served_ && !st->has_status);
      st->done.TryPush(1);
    }
  }

  static Task<void> ReadLoop(std::shared_ptr<H2Connection> self) {
    std::vector<std::byte> buf(32 * 1024);
    while (!self->dead_.load()) {
      auto n = co_await self->conn_->Read(buf);
      if (!n) {
        self->Die(kit::Is(n.error(), ErrEOF) ? Error("http2: server closed the connection")
                                             : n.error());
        co_return;
      }
      if (self->dead_.load()) co_return;
      auto rv = nghttp2_session_mem_recv(self->session_,
                                         reinterpret_cast<const uint8_t*>(buf.data()), *n);
      if (rv < 0) {
        self->Die(H2Error("receive", int(rv)));
        co_return;
      }
      self->Kick();
      if (!nghttp2_session_want_read(self->session_) &&
          !nghttp2_session_want_write(self->session_)) {
        self->Die(Error("http2: connection closed"));
        co_return;
      }
    }
  }

  static Task<void> WriteLoop(std::shared_ptr<H2Connection> self) {
    std::vector<std::byte> out;
    async::ContextPtr none;
    while (!self->dead_.load()) {
      auto kicked = co_await self->kick_.Pop(none);
      if (!kicked || self->dead_.load()) co_return;
      while (!self->dead_.load()) {
        out.clear();
        // Small frames are joined into one write. The size is tested before each chunk, so a batch
        // can pass 64 KiB by up to one chunk: at 65000 bytes another is still added.
        while (out.size() < 64 * 1024) {
          const uint8_t* data = nullptr;
          auto n = nghttp2_session_mem_send(self->session_, &data);
          if (n < 0) {
            self->Die(H2Error("send", int(n)));
            co_return;
          }
          if (n == 0) break;
          const auto* bytes = reinterpret_cast<const std::byte*>(data);
          // Copied at once, as the memory belongs to nghttp2 and is valid only until the next
          // mem_send.
          out.insert(out.end(), bytes, bytes + n);
        }
        if (out.empty()) break;
        auto st = co_await self->conn_->Write(out);
        if (!st) {
          self->Die(st.error());
          co_return;
        }
      }
    }
  }

  std::shared_ptr<Stream> Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    // nghttp2 calls this again for each DATA frame until the end flag is set. A body of 40000
    // bytes, asked for in pieces of 16384, goes out as 16384, 16384 and 7232, the last one with
    // the flag.
    size_t n = std::min(length, st->body.size() - st->sent);
    std::memcpy(buf, st->body.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto st = self->Find(frame->hd.stream_id);
    if (!st || st->data_started) return 0;  // trailers are not kept
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    // Each field costs 32 bytes beyond its text, so ":status" with "200" counts as 7 + 3 + 32 =
    // 42.
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > st->max_header_bytes) {
      st->err = Error("http2: response header too large");
      // Makes nghttp2 reset this stream alone; other requests on the connection go on.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (n == ":status") {
      int code = 0;
      for (char c : v) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1000000;
      if (code < 100 || code > 999) {
        st->err = Error("http2: malformed response status: " + v);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      // An informational response gives way to the final one.
      st->response.header = Header();
      st->response.status = code;
      st->response.reason = StatusText(code);
      st->has_status = true;
      return 0;
    }
    if (!n.empty() && n.front() == ':') return 0;
    st->response.header.Add(n, std::move(v));
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                    size_t len, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto st = self->Find(stream_id);
    if (!st || !st->err.Empty()) return 0;
    st->data_started = true;
    // Tested before the append, so the stored body never exceeds the limit; a body of exactly
    // max_body bytes is accepted.
    if (st->response.body.size() + len > st->max_body) {
      st->err = ErrBodyTooLarge;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
      return 0;
    }
    st->response.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto st = std::move(it->second);
    self->streams_.erase(it);
    st->closed = true;
    if (st->err.Empty()) {
      // HTTP/2 promises that a refused stream was not processed, so sending it again cannot repeat
      // its effect.
      if (error_code == NGHTTP2_REFUSED_STREAM) {
        st->err = Error("http2: stream refused by the server");
        st->retry = true;
      } else if (error_code != NGHTTP2_NO_ERROR) {
        st->err = Errorf("http2: stream reset: {}", nghttp2_http2_strerror(error_code));
      } else if (!st->has_status || st->response.status < 200) {
        st->err = Error("http2: stream closed without a response");
      }
    }
    st->done.TryPush(1);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // Streams above the last id the server names are closed by nghttp2 as refused and so become
      // retryable; the lower ones run on to their end here.
      self->goaway_ = true;
    } else if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      uint32_t max =
          nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
      // The minimum is taken while the value is unsigned: a server without a limit yields
      // 4294967295, which becomes 1000 instead of a negative int.
      self->max_streams_ = int(std::min<uint32_t>(max, kMaxStreamsCap));
    }
    return 0;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS) {
      // Set when nghttp2 passes on the frame, before the socket write is done, so false proves
      // that the request never left.
      if (auto st = self->Find(frame->hd.stream_id)) st->headers_sent = true;
    }
    return 0;
  }

  net::ConnPtr conn_;
  async::Executor home_;
  nghttp2_session* session_ = nullptr;
  async::Channel<int> kick_{1};
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  Error err_;
  bool served_ = false;
  std::atomic<bool> dead_{false};
  std::atomic<bool> goaway_{false};
  std::atomic<int> active_{0};
  std::atomic<int> max_streams_{kInitialMaxStreams};
};

H2Transport::H2Transport(H2TransportOptions options) : options_(std::move(options)) {}

H2Transport::~H2Transport() {
  std::lock_guard lock(mu_);
  // The loops hold their own references, so dropping the list would not end them; closing does.
  for (auto& [key, conn] : conns_) conn->Close();
}

std::shared_ptr<H2Connection> H2Transport::Reuse(const std::string& key) {
  std::lock_guard lock(mu_);
  // The same key may appear several times, as a full connection stays listed beside its successor.
  // The first one with a free slot wins, and that slot is already claimed when it is returned.
  std::erase_if(conns_, [](const auto& e) { return e.second->Dead(); });
  for (auto& [k, conn] : conns_) {
    if (k == key && conn->Reserve()) return conn;
  }
  return nullptr;
}

void H2Transport::Forget(const std::shared_ptr<H2Connection>& conn) {
  std::lock_guard lock(mu_);
  std::erase_if(conns_, [&](const auto& e) { return e.second == conn; });
}

void H2Transport::CloseIdleConnections() {
  std::lock_guard lock(mu_);
  std::erase_if(conns_, [](const auto& e) { return e.second->Dead() || e.second->CloseIfIdle(); });
}

size_t H2Transport::Connections() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [k, conn] : conns_) n += conn->Dead() ? 0 : 1;
  return n;
}

Task<Result<Response>> H2Transport::RoundTrip(async::ContextPtr ctx, Request req) {
  if (!ctx) ctx = async::Context::Background();
  KIT_CO_ASSIGN_OR_RETURN(url::URL u, url::Parse(req.url));
  if (u.scheme != "https") co_return Fail(Errorf("http2: unsupported scheme \"{}\"", u.scheme));
  std::string host = u.Hostname();
  if (host.empty()) co_return Fail(Error("http2: no host in request URL"));
  uint16_t port = 443;
  if (std::string p = u.Port(); !p.empty()) {
    int value = 0;
    for (char c : p) value = c >= '0' && c <= '9' ? value * 10 + (c - '0') : 1 << 20;
    if (value <= 0 || value > 65535) co_return Fail(Errorf("http2: invalid port \"{}\"", p));
    port = uint16_t(value);
  }
  if (!options_.dial) co_return Fail(Error("http2: no dial function"));
  // The port is always part of the key, so a URL without one and the same URL with :443 share
  // connections.
  const std::string key = url::JoinHostPort(host, std::to_string(port));
  const uint64_t max_body = req.max_body.value_or(options_.max_body);
  auto ex = co_await boost::asio::this_coro::executor;

  for (int attempt = 0;; ++attempt) {
    if (ctx->Done()) co_return Fail(ctx->Err());
    auto conn = Reuse(key);
    if (!conn) {
      // Dialled without mu_, since a lock must not be held across a suspension. Two requests that
      // find no free slot at the same time each open a connection.
      KIT_CO_ASSIGN_OR_RETURN(net::ConnPtr raw, co_await options_.dial(ctx, host, port));
      if (!raw) co_return Fail(Error("http2: dial returned no connection"));
      conn = std::make_shared<H2Connection>(std::move(raw), ex);
      if (auto started = conn->Start(); !started) {
        conn->Close();
        co_return Fail(started.error());
      }
      // Claimed before the connection is listed, so that CloseIdleConnections on another loop
      // cannot retire it first.
      conn->Reserve();
      std::lock_guard lock(mu_);
      conns_.emplace_back(key, conn);
    }
    H2Connection::Outcome outcome;
    if (conn->Home() == ex) {
      outcome = co_await conn->Do(ctx, req, u, max_body, options_.max_header_bytes);
    } else {
      // The connection belongs to another loop, and nghttp2 sessions are not thread-safe, so the
      // work is moved there and only the outcome comes back.
      auto task = conn->Do(ctx, req, u, max_body, options_.max_header_bytes);
      outcome = co_await async::RunOn(conn->Home(), std::move(task));
    }
    conn->Release();
    if (conn->Dead()) Forget(conn);
    // `attempt` counts from 0, so the fourth send, with attempt 3, returns its error even if it
    // could be retried.
    if (outcome.response || !outcome.retry || attempt + 1 >= kMaxAttempts) {
      co_return std::move(outcome.response);
    }
  }
}

std::string StatusText(int code) {
  // Built on the first call and only read afterwards, so any thread may call this.
  static const std::map<int, std::string> kTexts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  };
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::string() : it->second;
}

}  // namespace kit::http
