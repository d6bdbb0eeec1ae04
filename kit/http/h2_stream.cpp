#include "kit/http/h2_stream.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/async/semaphore.h"
#include "kit/async/timer.h"
#include "kit/http/h2.h"
#include "kit/http/h2_internal.h"
#include "kit/net/layers.h"

namespace kit::http {

namespace {

using internal::H2Error;
using Clock = std::chrono::steady_clock;

// The connection's receive window. It is given back as bytes arrive (what is held unread is
// bounded per stream), so it only needs to keep a fast link busy.
constexpr int32_t kSharedConnectionWindow = 16 << 20;
// Body bytes of one stream queued ahead of the peer's window before its writer waits.
constexpr size_t kMaxQueued = 256 * 1024;
// Body bytes of one stream kept, until the server answers, so that a request the server never
// acted on can be sent again in full on another connection. A request with more body than this
// before its answer cannot be.
constexpr size_t kMaxReplay = 256 * 1024;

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

// One request of a connection. Guarded by the session's lock, except the channels.
struct StreamState {
  H2StreamRequest req;
  int32_t id = -1;
  // Request body waiting for the peer's window; `body_end` once the writer half-closed.
  std::deque<std::byte> out;
  bool body_end = false;
  bool body_deferred = false;
  // Response.
  bool head_done = false;
  bool checked = false;
  int status = 0;
  Fields head, trailers;
  std::deque<std::byte> in;
  bool ended = false;   // the response is complete or failed
  bool gone = false;    // the session no longer knows the stream
  bool closed = false;  // closed by our side
  Error err;
  // The request's HEADERS were handed to the connection: the server may have it.
  bool wired = false;
  // Something of the response came: the server acted on the request.
  bool answered = false;
  // The server provably did not act on the request: it never left this side, or the server
  // refused it (REFUSED_STREAM, or a GOAWAY naming an earlier stream as its last).
  bool unprocessed = false;
  // Body bytes handed to the session while the request may still be sent again (until
  // `answered`, at most kMaxReplay; `replay_lost` once more went out).
  std::deque<std::byte> sent;
  bool replay_lost = false;
  // Wake readers and writers waiting for progress.
  async::Channel<int> readable{1};
  async::Channel<int> writable{1};

  void Notify() {
    readable.TryPush(1);
    writable.TryPush(1);
  }
  void Fail(Error e) {
    if (err.Empty()) err = std::move(e);
    ended = true;
    Notify();
  }
  void Answered() {
    answered = true;
    sent.clear();
    replay_lost = true;
  }
  // May go out again, whole, on another connection.
  bool Replayable() const { return unprocessed && !answered && !replay_lost && !closed; }
};
using StreamPtr = std::shared_ptr<StreamState>;

// One HTTP/2 connection with its streams. The socket is read and written on the home loop; the
// nghttp2 session and the stream states are guarded by `mu_`, so streams may be used from any
// loop. The read, write and health loops hold the session until it dies.
class Session final : public H2Session, public std::enable_shared_from_this<Session> {
 public:
  Session(net::ConnPtr conn, async::Executor home, const H2StreamPoolOptions& options)
      : conn_(std::move(conn)),
        home_(std::move(home)),
        idle_timeout_(options.idle_timeout),
        ping_timeout_(options.ping_timeout > Clock::duration::zero()
                          ? options.ping_timeout
                          : Clock::duration(kDefaultPingTimeout)) {}
  ~Session() override {
    if (session_) nghttp2_session_del(session_);
  }

  // On the home loop.
  Status Start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) {
      return kit::Fail(H2Error("setup", rv));
    }
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
    nghttp2_session_callbacks_set_before_frame_send_callback(cbs, &BeforeFrameSend);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Stream window updates follow what each reader has taken, so a slow reader slows its own
    // stream; the connection's window is given back on arrival (OnData).
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return kit::Fail(H2Error("setup", rv));
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)}};
    rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (rv == 0) {
      rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                 kSharedConnectionWindow);
    }
    if (rv != 0) return kit::Fail(H2Error("setup", rv));
    socket_ = net::SocketOf(conn_.get());
    auto self = shared_from_this();
    async::Spawn(home_, ReadLoop(self));
    async::Spawn(home_, WriteLoop(self));
    if (idle_timeout_ > Clock::duration::zero()) async::Spawn(home_, HealthLoop(self));
    Kick();
    return Ok();
  }

  // Takes new streams.
  bool Usable() const {
    return !dead_.load() && !goaway_.load() && !retired_.load() && !peer_ended_.load();
  }
  // Usable, and the server has not ended the connection, though the reader may not have come to
  // that end yet: a request sent there would go unanswered. Any thread.
  bool Takes() {
    if (!Usable()) return false;
    // (Once the session died its descriptor may be reused; then this answers for another
    // socket, and Submit still finds the session dead.)
    if (net::PeerEnded(socket_)) peer_ended_ = true;
    return !peer_ended_.load();
  }
  bool Failed() const { return dead_.load(); }

  // H2Session.
  Result<net::ConnPtr> Open(H2StreamRequest request) override;
  bool Dead() const override { return !Usable(); }
  size_t Streams() const override {
    std::lock_guard lock(mu_);
    return streams_.size();
  }
  // Ends the session at once, from whichever thread: the read, write and health loops and the
  // streams' readers and writers are woken now, not by a task that a stopping loop might never
  // run.
  void Close() override { Die(ErrClosed); }

  // `body` and `body_end`: what a request sent again had written already.
  Result<StreamPtr> Submit(H2StreamRequest req, std::deque<std::byte> body = {},
                           bool body_end = false) {
    auto st = std::make_shared<StreamState>();
    st->req = std::move(req);
    st->out = std::move(body);
    st->body_end = body_end;
    {
      std::lock_guard lock(mu_);
      if (!Usable()) return kit::Fail(Error("http2: connection takes no more streams"));
      std::vector<std::string> keep;
      keep.reserve(8 + 2 * st->req.header.size());
      std::vector<nghttp2_nv> nva;
      auto add = [&](std::string n, std::string v) {
        keep.push_back(std::move(n));
        keep.push_back(std::move(v));
        nva.push_back(NV(keep[keep.size() - 2], keep.back()));
      };
      // CONNECT names only the authority.
      const bool connect = st->req.method == "CONNECT";
      add(":method", st->req.method);
      if (!connect) add(":scheme", st->req.scheme);
      add(":authority", st->req.authority);
      if (!connect) add(":path", st->req.path);
      for (const auto& [n, v] : st->req.header) {
        std::string name = Lower(n);
        // Connection-specific fields have no place in HTTP/2.
        if (name == "host" || name == "connection" || name == "keep-alive" || name == "upgrade" ||
            name == "proxy-connection" || name == "transfer-encoding") {
          continue;
        }
        add(std::move(name), v);
      }
      nghttp2_data_provider dp;
      dp.source.ptr = st.get();
      dp.read_callback = &ReadBody;
      const int32_t id =
          nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &dp, nullptr);
      if (id < 0) {
        goaway_ = true;
        return kit::Fail(H2Error("submit request", id));
      }
      st->id = id;
      streams_[id] = st;
    }
    Kick();
    return st;
  }

  // No new streams; the connection closes once no stream is open (at once when none is).
  void Retire() {
    bool idle;
    {
      std::lock_guard lock(mu_);
      retired_ = true;
      idle = streams_.empty();
    }
    if (idle) Die(Error("http2: connection closed"));
  }

  Task<Result<size_t>> Read(StreamPtr st, std::span<std::byte> buf) {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (st->head_done && !st->checked) {
          st->checked = true;
          Status ok = Ok();
          if (st->req.check) {
            ok = st->req.check(st->status, StatusText(st->status), st->head);
          } else if (st->status != 200) {
            ok = kit::Fail(Errorf("unexpected status: {} {}", st->status, StatusText(st->status)));
          }
          if (!ok) {
            st->err = ok.error();
            st->ended = true;
            st->in.clear();
            Cancel(*st);
          }
        }
        // Body bytes that arrived go out before an error the trailers brought.
        if (st->checked && !st->in.empty()) {
          const size_t n = std::min(buf.size(), st->in.size());
          std::copy_n(st->in.begin(), n, buf.begin());
          st->in.erase(st->in.begin(), st->in.begin() + static_cast<std::ptrdiff_t>(n));
          if (!dead_.load()) nghttp2_session_consume_stream(session_, st->id, n);
          Kick();
          co_return n;
        }
        if (st->closed) co_return kit::Fail(ErrClosed);
        if (st->ended) co_return kit::Fail(st->err.Empty() ? ErrEOF : st->err);
      }
      auto p = co_await st->readable.Pop();
      if (!p) co_return kit::Fail(ErrClosed);
    }
  }

  // The request of `st` again, with the body written so far, when the server never acted on it.
  struct Replay {
    H2StreamRequest req;
    std::deque<std::byte> body;
    bool body_end = false;
  };
  std::optional<Replay> ReplayOf(const StreamState& st) const {
    std::lock_guard lock(mu_);
    if (!st.Replayable()) return std::nullopt;
    Replay r{st.req, st.sent, st.body_end};
    r.body.insert(r.body.end(), st.out.begin(), st.out.end());
    return r;
  }

  // Queues `buf` as body bytes; `queued` counts those taken, also when it fails part-way.
  Task<Status> Write(StreamPtr st, std::span<const std::byte> buf, size_t& queued) {
    while (!buf.empty()) {
      bool wait = false;
      {
        std::lock_guard lock(mu_);
        if (st->closed || st->body_end) co_return kit::Fail(ErrClosed);
        if (!st->err.Empty()) co_return kit::Fail(st->err);
        if (st->gone) co_return kit::Fail(ErrClosed);
        if (st->out.size() >= kMaxQueued) {
          wait = true;
        } else {
          const size_t n = std::min(buf.size(), kMaxQueued - st->out.size());
          st->out.insert(st->out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
          buf = buf.subspan(n);
          queued += n;
          Resume(*st);
        }
      }
      if (wait) {
        auto p = co_await st->writable.Pop();
        if (!p) co_return kit::Fail(ErrClosed);
      } else {
        Kick();
      }
    }
    co_return Ok();
  }

  Status CloseWrite(StreamState& st) {
    {
      std::lock_guard lock(mu_);
      if (st.closed) return kit::Fail(ErrClosed);
      st.body_end = true;
      Resume(st);
    }
    Kick();
    return Ok();
  }

  void CloseStream(StreamState& st) {
    {
      std::lock_guard lock(mu_);
      if (st.closed) return;
      st.closed = true;
      Cancel(st);
    }
    st.readable.Close();
    st.writable.Close();
    Kick();
  }

 private:
  void Kick() { kick_.TryPush(1); }

  // Under the lock: resets a stream the session still has.
  void Cancel(StreamState& st) {
    if (!st.gone && !dead_.load()) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    }
  }
  // Under the lock: lets the session take more body bytes.
  void Resume(StreamState& st) {
    if (st.body_deferred && !st.gone && !dead_.load()) {
      st.body_deferred = false;
      nghttp2_session_resume_data(session_, st.id);
    }
  }

  // Fails the open streams with `err`, closes the connection and wakes the loops; any thread
  // (the session's state is under the lock, the connection closes from anywhere, the channels
  // and the context are thread-safe).
  void Die(const Error& err) {
    {
      std::lock_guard lock(mu_);
      if (dead_.exchange(true)) return;
      for (auto& [id, st] : streams_) {
        st->gone = true;
        if (!st->wired) st->unprocessed = true;
        if (!st->ended) st->Fail(err);
        st->Notify();
      }
      streams_.clear();
    }
    life_->Cancel();
    conn_->Close();
    kick_.Close();
  }

  static Task<void> ReadLoop(std::shared_ptr<Session> self) {
    std::vector<std::byte> buf(32 * 1024);
    while (!self->dead_.load()) {
      auto n = co_await self->conn_->Read(buf);
      if (!n) {
        self->Die(n.error());
        co_return;
      }
      self->last_recv_ = Clock::now().time_since_epoch().count();
      ssize_t rv = 0;
      {
        std::lock_guard lock(self->mu_);
        if (self->dead_.load()) co_return;
        rv = nghttp2_session_mem_recv(self->session_, reinterpret_cast<const uint8_t*>(buf.data()),
                                      *n);
      }
      if (rv < 0) {
        self->Die(H2Error("receive", static_cast<int>(rv)));
        co_return;
      }
      self->Kick();
    }
  }

  static Task<void> WriteLoop(std::shared_ptr<Session> self) {
    std::vector<std::byte> out;
    async::ContextPtr none;
    while (!self->dead_.load()) {
      auto kicked = co_await self->kick_.Pop(none);
      if (!kicked || self->dead_.load()) co_return;
      for (;;) {
        out.clear();
        bool idle_retired = false;
        std::vector<int32_t> opening;
        {
          std::lock_guard lock(self->mu_);
          if (self->dead_.load()) co_return;
          while (out.size() < 64 * 1024) {
            const uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(self->session_, &data);
            if (n < 0) {
              out.clear();
              break;
            }
            if (n == 0) break;
            const auto* bytes = reinterpret_cast<const std::byte*>(data);
            out.insert(out.end(), bytes, bytes + n);
          }
          idle_retired = out.empty() && self->retired_.load() && self->streams_.empty();
          opening.swap(self->opening_);
        }
        if (idle_retired) {
          self->Die(Error("http2: connection closed"));
          co_return;
        }
        if (out.empty()) break;
        // Once the server has ended the connection nothing sent reaches it: requests that would
        // start now stay unsent, so that they may go out on another connection, and nothing more
        // is written. The reader ends the session when it comes to the end.
        if (!opening.empty() && !self->peer_ended_.load() && net::PeerEnded(self->socket_)) {
          self->peer_ended_ = true;
        }
        if (self->peer_ended_.load()) {
          std::lock_guard lock(self->mu_);
          for (int32_t id : opening) {
            if (StreamState* s = self->Find(id)) s->wired = false;
          }
          co_return;
        }
        auto st = co_await self->conn_->Write(out);
        if (!st) {
          self->Die(st.error());
          co_return;
        }
      }
    }
  }

  // Sends a PING after each idle period; a PING that nothing answers ends the connection.
  static Task<void> HealthLoop(std::shared_ptr<Session> self) {
    const auto& ctx = self->life_;
    for (;;) {
      const auto wake =
          Clock::time_point(Clock::duration(self->last_recv_.load())) + self->idle_timeout_;
      if (Clock::now() < wake) {
        if (!co_await async::Sleep(ctx, wake - Clock::now())) co_return;
        if (self->dead_.load()) co_return;
        continue;
      }
      const auto sent = Clock::now();
      {
        std::lock_guard lock(self->mu_);
        if (self->dead_.load()) co_return;
        if (nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, nullptr) != 0) co_return;
      }
      self->Kick();
      if (!co_await async::Sleep(ctx, self->ping_timeout_)) co_return;
      if (self->dead_.load()) co_return;
      if (Clock::time_point(Clock::duration(self->last_recv_.load())) < sent) {
        self->Die(Error("http2: health check failed"));
        co_return;
      }
    }
  }

  StreamState* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The callbacks run inside nghttp2 calls made under the lock.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<StreamState*>(source->ptr);
    const size_t n = std::min(length, s->out.size());
    std::copy_n(s->out.begin(), n, reinterpret_cast<std::byte*>(buf));
    if (!s->replay_lost) {
      if (s->sent.size() + n > kMaxReplay) {
        s->sent.clear();
        s->replay_lost = true;
      } else {
        s->sent.insert(s->sent.end(), s->out.begin(),
                       s->out.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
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
    auto* s = static_cast<Session*>(user)->Find(frame->hd.stream_id);
    if (!s) return 0;
    s->Answered();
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
  // Notes the requests that go out in the batch being made.
  static int BeforeFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (StreamState* s = self->Find(frame->hd.stream_id)) {
      s->wired = true;
      self->opening_.push_back(frame->hd.stream_id);
    }
    return 0;
  }
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_ = true;
      return 0;
    }
    auto* s = self->Find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->head_done && s->status >= 200) {
      s->head_done = true;
      s->Notify();
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !s->ended) {
      if (s->req.trailers) {
        if (auto st = s->req.trailers(s->trailers); !st) s->err = st.error();
      }
      s->ended = true;
      s->Notify();
    }
    return 0;
  }
  static int OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                    size_t len, void* user) {
    // The connection's window is given back at once: whether a stream's reader keeps up
    // concerns only that stream's window.
    nghttp2_session_consume_connection(session, len);
    auto* s = static_cast<Session*>(user)->Find(stream_id);
    if (!s || s->ended) return 0;
    s->Answered();
    const auto* b = reinterpret_cast<const std::byte*>(data);
    s->in.insert(s->in.end(), b, b + len);
    s->Notify();
    return 0;
  }
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t code, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    StreamPtr s = std::move(it->second);
    self->streams_.erase(it);
    s->gone = true;
    // A refusal (also that of a GOAWAY for later streams) says the server did not act on it.
    if (code == NGHTTP2_REFUSED_STREAM || !s->wired) s->unprocessed = true;
    if (code != NGHTTP2_NO_ERROR && !s->ended) {
      s->Fail(Errorf("http2: stream closed: {}", nghttp2_http2_strerror(code)));
    }
    s->ended = true;
    s->Notify();
    return 0;
  }

  net::ConnPtr conn_;
  async::Executor home_;
  const Clock::duration idle_timeout_;
  const Clock::duration ping_timeout_;
  mutable std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, StreamPtr> streams_;
  async::Channel<int> kick_{1};
  std::atomic<bool> dead_{false};
  std::atomic<bool> goaway_{false};
  std::atomic<bool> retired_{false};
  // The kernel socket holds the server's end: no new request goes out.
  std::atomic<bool> peer_ended_{false};
  // The kernel socket under the connection (-1: none); set by Start.
  int socket_ = -1;
  // Streams whose HEADERS are in the batch being made (under the lock).
  std::vector<int32_t> opening_;
  // When the last bytes came from the server (the health check's clock).
  std::atomic<Clock::rep> last_recv_{Clock::now().time_since_epoch().count()};
  // Ends the health check's waits when the session dies.
  async::ContextPtr life_ = async::WithCancel(async::Context::Background());
};

}  // namespace

struct H2StreamPool::Impl {
  H2StreamPoolOptions options;
  mutable std::mutex mu;
  std::shared_ptr<Session> current;
  std::vector<std::weak_ptr<Session>> all;
  async::Semaphore dialing{1};

  std::shared_ptr<Session> Usable() {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu);
      s = current;
    }
    return s && s->Takes() ? s : nullptr;
  }
  void RetireAll() {
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(mu);
      current.reset();
      for (auto& w : all) {
        if (auto s = w.lock()) sessions.push_back(std::move(s));
      }
      all.clear();
    }
    for (auto& s : sessions) s->Retire();
  }

  // The current connection when it takes streams, else a new one (one dial at a time: the
  // callers that wait for it then share its connection). Its loop is the caller's.
  static Task<Result<std::shared_ptr<Session>>> Acquire(std::shared_ptr<Impl> impl,
                                                        async::ContextPtr ctx) {
    if (auto s = impl->Usable()) co_return s;
    KIT_CO_TRY(co_await impl->dialing.Acquire(ctx));
    if (auto s = impl->Usable()) {
      impl->dialing.Release();
      co_return s;
    }
    auto conn = co_await impl->options.dial(ctx);
    if (!conn || !*conn) {
      impl->dialing.Release();
      if (!conn) co_return kit::Fail(conn.error());
      co_return kit::Fail(Error("http2: dial returned no connection"));
    }
    auto ex = co_await boost::asio::this_coro::executor;
    auto s = std::make_shared<Session>(std::move(*conn), ex, impl->options);
    if (auto st = s->Start(); !st) {
      impl->dialing.Release();
      co_return kit::Fail(st.error());
    }
    {
      std::lock_guard lock(impl->mu);
      std::erase_if(impl->all, [](const std::weak_ptr<Session>& w) {
        auto l = w.lock();
        return !l || l->Failed();
      });
      impl->current = s;
      impl->all.push_back(s);
    }
    impl->dialing.Release();
    co_return s;
  }
};

namespace {

// A request as a byte stream. One of a pool whose server never acted on it (the connection had
// ended before it went out, or the server refused it) goes out again, once, on another
// connection of the pool, with the body written so far; its reader and writer carry on there.
class StreamConn final : public net::Conn {
 public:
  StreamConn(std::shared_ptr<Session> session, StreamPtr stream,
             std::shared_ptr<H2StreamPool::Impl> pool = nullptr, async::ContextPtr ctx = nullptr)
      : pool_(pool),
        ctx_(std::move(ctx)),
        session_(std::move(session)),
        stream_(std::move(stream)) {}
  ~StreamConn() override { Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    for (;;) {
      auto [s, st] = Current();
      auto n = co_await s->Read(st, buf);
      if (n || !co_await Reopen(s, st)) co_return n;
    }
  }
  Task<Status> Write(std::span<const std::byte> buf) override {
    for (;;) {
      auto [s, st] = Current();
      size_t queued = 0;
      auto w = co_await s->Write(st, buf, queued);
      buf = buf.subspan(queued);
      if (w || !co_await Reopen(s, st)) co_return w;
    }
  }
  Status CloseWrite() override {
    std::lock_guard lock(mu_);
    return session_->CloseWrite(*stream_);
  }
  void Close() override {
    std::shared_ptr<Session> s;
    StreamPtr st;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      s = session_;
      st = stream_;
    }
    s->CloseStream(*st);
  }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  // The connection is shared: a stream has no deadlines of its own.
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  std::pair<std::shared_ptr<Session>, StreamPtr> Current() {
    std::lock_guard lock(mu_);
    return {session_, stream_};
  }

  // After `old` of `was` failed: true when the request now goes on (again) as another stream.
  Task<bool> Reopen(std::shared_ptr<Session> was, StreamPtr old) {
    auto pool = pool_.lock();
    if (!pool) co_return false;
    // The reader and the writer may both come here; one moves the request, the other follows.
    if (!co_await moving_.Acquire()) co_return false;
    const bool moved = co_await Move(std::move(pool), std::move(was), std::move(old));
    moving_.Release();
    co_return moved;
  }
  Task<bool> Move(std::shared_ptr<H2StreamPool::Impl> pool, std::shared_ptr<Session> was,
                  StreamPtr old) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      if (stream_ != old) co_return true;
      if (moved_) co_return false;
      moved_ = true;
    }
    if (!was->ReplayOf(*old)) co_return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto s = co_await H2StreamPool::Impl::Acquire(pool, ctx_);
      if (!s) co_return false;
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      // Under the lock a CloseWrite cannot fall between the copy and the new stream.
      auto replay = was->ReplayOf(*old);
      if (!replay) co_return false;
      auto fresh = (*s)->Submit(std::move(replay->req), std::move(replay->body), replay->body_end);
      if (!fresh) continue;
      session_ = std::move(*s);
      stream_ = std::move(*fresh);
      co_return true;
    }
    co_return false;
  }

  const std::weak_ptr<H2StreamPool::Impl> pool_;
  const async::ContextPtr ctx_;
  async::Semaphore moving_{1};
  std::mutex mu_;
  std::shared_ptr<Session> session_;
  StreamPtr stream_;
  bool moved_ = false;
  bool closed_ = false;
};

}  // namespace

Result<net::ConnPtr> Session::Open(H2StreamRequest request) {
  KIT_ASSIGN_OR_RETURN(auto stream, Submit(std::move(request)));
  return net::ConnPtr(std::make_shared<StreamConn>(shared_from_this(), std::move(stream)));
}

H2StreamPool::H2StreamPool(H2StreamPoolOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

H2StreamPool::~H2StreamPool() { impl_->RetireAll(); }

void H2StreamPool::Close() { impl_->RetireAll(); }

size_t H2StreamPool::Connections() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& w : impl_->all) {
    if (auto s = w.lock(); s && !s->Failed()) ++n;
  }
  return n;
}

Task<Result<net::ConnPtr>> H2StreamPool::Open(async::ContextPtr ctx, H2StreamRequest request) {
  if (!ctx) ctx = async::Context::Background();
  auto impl = impl_;
  if (!impl->options.dial) co_return kit::Fail(Error("http2: no dial function"));
  for (int attempt = 0;; ++attempt) {
    KIT_CO_ASSIGN_OR_RETURN(auto s, co_await Impl::Acquire(impl, ctx));
    auto stream = s->Submit(request);
    if (stream) {
      co_return net::ConnPtr(std::make_shared<StreamConn>(s, std::move(*stream), impl, ctx));
    }
    if (attempt >= 2) co_return kit::Fail(stream.error());
  }
}

Task<Result<H2SessionPtr>> NewH2Session(net::ConnPtr conn) {
  if (!conn) co_return kit::Fail(Error("http2: no connection"));
  auto s = std::make_shared<Session>(std::move(conn), co_await boost::asio::this_coro::executor,
                                     H2StreamPoolOptions{});
  KIT_CO_TRY(s->Start());
  co_return H2SessionPtr(std::move(s));
}

}  // namespace kit::http
