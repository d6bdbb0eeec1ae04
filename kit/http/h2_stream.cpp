#include "kit/http/h2_stream.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <deque>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/http/h2.h"
#include "kit/http/h2_internal.h"

namespace kit::http {

namespace {

using internal::H2Error;

constexpr int32_t kWindow = 4 << 20;
// Body bytes queued ahead of the peer's window before writers wait.
constexpr size_t kMaxQueued = 256 * 1024;

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

nghttp2_nv NV(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The shared state of the stream; the connection object and the pump tasks hold it.
struct State : std::enable_shared_from_this<State> {
  net::ConnPtr conn;
  H2StreamRequest req;
  nghttp2_session* session = nullptr;
  int32_t stream_id = -1;

  // Request body waiting for the peer's window; `body_end` once the writer half-closed.
  std::deque<std::byte> out;
  bool body_end = false;
  bool body_deferred = false;

  // Response.
  bool head_done = false;
  int status = 0;
  Fields head, trailers;
  bool in_trailers = false;
  std::deque<std::byte> in;
  bool ended = false;
  Error err;

  bool closed = false;
  // When the last bytes came from the server (the health check's clock).
  std::chrono::steady_clock::time_point last_recv = std::chrono::steady_clock::now();
  // Ends the health check's waits when the stream closes.
  async::ContextPtr life = async::WithCancel(async::Context::Background());
  // Wakes the writer pump, and readers and writers waiting for progress.
  async::Channel<int> kick{1};
  async::Channel<int> readable{1};
  async::Channel<int> writable{1};

  ~State() {
    if (session) nghttp2_session_del(session);
  }

  void Fail(Error e) {
    if (err.Empty()) err = std::move(e);
    ended = true;
    life->Cancel();
    Notify();
  }
  void Notify() {
    readable.TryPush(1);
    writable.TryPush(1);
  }
  void Kick() { kick.TryPush(1); }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* s = static_cast<State*>(user);
    const size_t n = std::min(length, s->out.size());
    std::copy_n(s->out.begin(), n, reinterpret_cast<std::byte*>(buf));
    s->out.erase(s->out.begin(), s->out.begin() + static_cast<std::ptrdiff_t>(n));
    if (n > 0) s->Notify();
    if (s->out.empty() && s->body_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      s->body_deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* s = static_cast<State*>(user);
    if (frame->hd.stream_id != s->stream_id) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      s->status = std::atoi(v.c_str());
    } else if (s->head_done) {
      s->trailers.emplace_back(std::move(n), std::move(v));
    } else {
      s->head.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<State*>(user);
    if (frame->hd.stream_id != s->stream_id) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->head_done && s->status >= 200) {
      s->head_done = true;
      s->Notify();
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (s->req.trailers) {
        if (auto st = s->req.trailers(s->trailers); !st) s->err = st.error();
      }
      s->ended = true;
      s->Notify();
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                    void* user) {
    auto* s = static_cast<State*>(user);
    if (stream_id != s->stream_id) return 0;
    const auto* b = reinterpret_cast<const std::byte*>(data);
    s->in.insert(s->in.end(), b, b + len);
    s->Notify();
    return 0;
  }
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t code, void* user) {
    auto* s = static_cast<State*>(user);
    if (stream_id != s->stream_id) return 0;
    if (code != NGHTTP2_NO_ERROR && !s->ended) {
      s->Fail(Errorf("http2: stream closed: {}", nghttp2_http2_strerror(code)));
    }
    s->ended = true;
    s->Notify();
    return 0;
  }

  Status Start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) return kit::Fail(H2Error("setup", rv));
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Window updates follow what the reader has taken, so a slow reader slows the sender.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_client_new2(&session, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return kit::Fail(H2Error("setup", rv));
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kWindow)}};
    rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (rv == 0) rv = nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindow);
    if (rv != 0) return kit::Fail(H2Error("setup", rv));
    std::vector<std::string> keep;
    keep.reserve(8 + 2 * req.header.size());
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string n, std::string v) {
      keep.push_back(std::move(n));
      keep.push_back(std::move(v));
      nva.push_back(NV(keep[keep.size() - 2], keep.back()));
    };
    add(":method", req.method);
    add(":scheme", req.scheme);
    add(":authority", req.authority);
    add(":path", req.path);
    for (const auto& [n, v] : req.header) {
      std::string name = Lower(n);
      // Connection-specific fields have no place in HTTP/2.
      if (name == "host" || name == "connection" || name == "keep-alive" || name == "upgrade" ||
          name == "proxy-connection" || name == "transfer-encoding") {
        continue;
      }
      add(std::move(name), v);
    }
    nghttp2_data_provider dp;
    dp.source.ptr = nullptr;
    dp.read_callback = &ReadBody;
    stream_id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &dp, nullptr);
    if (stream_id < 0) return kit::Fail(H2Error("submit request", stream_id));
    return kit::Ok();
  }

  // Sends what the session has to send.
  Task<Status> Flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) co_return kit::Fail(H2Error("send", static_cast<int>(n)));
      if (n == 0) co_return kit::Ok();
      std::vector<std::byte> copy(reinterpret_cast<const std::byte*>(data),
                                  reinterpret_cast<const std::byte*>(data) + n);
      KIT_CO_TRY(co_await conn->Write(copy));
    }
  }

  static Task<void> WritePump(std::shared_ptr<State> s) {
    for (;;) {
      auto st = co_await s->Flush();
      if (!st) {
        s->Fail(st.error());
        s->conn->Close();
        co_return;
      }
      if (s->closed) co_return;
      auto k = co_await s->kick.Pop();
      if (!k) co_return;
    }
  }

  static Task<void> ReadPump(std::shared_ptr<State> s) {
    std::vector<std::byte> buf(32 * 1024);
    for (;;) {
      auto n = co_await s->conn->Read(buf);
      if (!n) {
        s->Fail(s->ended ? s->err : n.error());
        s->ended = true;
        s->Notify();
        s->kick.Close();
        co_return;
      }
      s->last_recv = std::chrono::steady_clock::now();
      ssize_t rv = nghttp2_session_mem_recv(s->session, reinterpret_cast<uint8_t*>(buf.data()), *n);
      if (rv < 0) {
        s->Fail(H2Error("receive", static_cast<int>(rv)));
        s->conn->Close();
        s->kick.Close();
        co_return;
      }
      s->Kick();
    }
  }

  // Sends a PING after each idle period; a PING that nothing answers ends the connection.
  static Task<void> HealthPump(std::shared_ptr<State> s) {
    using Clock = std::chrono::steady_clock;
    const auto idle = s->req.idle_timeout;
    const auto timeout =
        s->req.ping_timeout > Clock::duration::zero() ? s->req.ping_timeout
                                                      : Clock::duration(kDefaultPingTimeout);
    const auto& ctx = s->life;
    for (;;) {
      const auto wake = s->last_recv + idle;
      if (Clock::now() < wake) {
        if (!co_await async::Sleep(ctx, wake - Clock::now())) co_return;
        if (s->closed || s->ended) co_return;
        continue;
      }
      if (s->closed || s->ended) co_return;
      const auto sent = Clock::now();
      if (nghttp2_submit_ping(s->session, NGHTTP2_FLAG_NONE, nullptr) != 0) co_return;
      s->Kick();
      if (!co_await async::Sleep(ctx, timeout)) co_return;
      if (s->closed || s->ended) co_return;
      if (s->last_recv < sent) {
        s->Fail(Error("http2: health check failed"));
        s->conn->Close();
        s->kick.Close();
        co_return;
      }
    }
  }
};

class H2StreamConn final : public net::Conn {
 public:
  explicit H2StreamConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~H2StreamConn() override { Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      if (s_->head_done && !checked_) {
        checked_ = true;
        Status st = Ok();
        if (s_->req.check) {
          st = s_->req.check(s_->status, StatusText(s_->status), s_->head);
        } else if (s_->status != 200) {
          st = kit::Fail(Errorf("unexpected status: {} {}", s_->status, StatusText(s_->status)));
        }
        if (!st) {
          s_->err = st.error();
          s_->ended = true;
          s_->in.clear();
        }
      }
      // Body bytes that arrived go out before an error the trailers brought.
      if (checked_ && !s_->in.empty()) {
        const size_t n = std::min(buf.size(), s_->in.size());
        std::copy_n(s_->in.begin(), n, buf.begin());
        s_->in.erase(s_->in.begin(), s_->in.begin() + static_cast<std::ptrdiff_t>(n));
        nghttp2_session_consume(s_->session, s_->stream_id, n);
        s_->Kick();
        co_return n;
      }
      if (s_->ended || s_->closed) {
        if (!s_->err.Empty()) co_return kit::Fail(s_->err);
        co_return kit::Fail(s_->closed ? ErrClosed : ErrEOF);
      }
      auto p = co_await s_->readable.Pop();
      if (!p) co_return kit::Fail(ErrClosed);
    }
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    while (!buf.empty()) {
      if (s_->closed) co_return kit::Fail(ErrClosed);
      if (s_->ended && !s_->err.Empty()) co_return kit::Fail(s_->err);
      if (s_->body_end) co_return kit::Fail(ErrClosed);
      if (s_->out.size() >= kMaxQueued) {
        auto p = co_await s_->writable.Pop();
        if (!p) co_return kit::Fail(ErrClosed);
        continue;
      }
      const size_t n = std::min(buf.size(), kMaxQueued - s_->out.size());
      s_->out.insert(s_->out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      buf = buf.subspan(n);
      Resume();
    }
    co_return Ok();
  }

  Status CloseWrite() override {
    if (s_->closed) return kit::Fail(ErrClosed);
    s_->body_end = true;
    Resume();
    return Ok();
  }

  void Close() override {
    if (s_->closed) return;
    s_->closed = true;
    s_->life->Cancel();
    s_->conn->Close();
    s_->kick.Close();
    s_->readable.Close();
    s_->writable.Close();
  }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint t) override { s_->conn->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { s_->conn->SetWriteDeadline(t); }

 private:
  void Resume() {
    if (s_->body_deferred) {
      s_->body_deferred = false;
      nghttp2_session_resume_data(s_->session, s_->stream_id);
    }
    s_->Kick();
  }
  std::shared_ptr<State> s_;
  bool checked_ = false;
};

}  // namespace

Task<Result<net::ConnPtr>> NewH2Stream(net::ConnPtr conn, H2StreamRequest request) {
  auto s = std::make_shared<State>();
  s->conn = std::move(conn);
  s->req = std::move(request);
  if (auto st = s->Start(); !st) {
    s->conn->Close();
    co_return kit::Fail(st.error());
  }
  auto ex = co_await boost::asio::this_coro::executor;
  async::Spawn(ex, State::ReadPump(s));
  async::Spawn(ex, State::WritePump(s));
  if (s->req.idle_timeout > std::chrono::steady_clock::duration::zero()) {
    async::Spawn(ex, State::HealthPump(s));
  }
  co_return std::make_shared<H2StreamConn>(s);
}

}  // namespace kit::http
