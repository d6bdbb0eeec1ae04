/*
 * Multiplexes byte streams over one HTTP/2 connection, handing each out as a net::Conn whose
 * writes form the request body and whose reads return the response body. Open submits the request
 * and returns a StreamConn at once; the response status is judged in the first Read that finds the
 * headers complete. StreamConn and the nghttp2 callbacks exchange bytes through the queues of a
 * shared StreamState, while WritePump and ReadPump move frames between nghttp2 and the socket. No
 * lock or atomic guards this state, so Open, the stream calls and both pumps have to run on one
 * loop.
 */
#include "kit/http/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/http/h2.h"
#include "kit/http/h2_internal.h"

namespace kit::http {

namespace session_detail {

using internal::H2Error;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Each stream may have this much unread; the connection the sum of a few such streams.
constexpr int32_t kStreamWindow = 4 << 20;
// Eight full stream windows of 4 MiB; bytes count against it until a reader takes them or the
// stream is dropped.
constexpr int32_t kSessionWindow = 32 << 20;
// Body bytes queued ahead of the peer's window before writers wait.
constexpr size_t kMaxQueued = 256 * 1024;

struct StreamState {
  int32_t id = -1;
  H2StreamRequest req;
  std::deque<std::byte> out;
  bool body_end = false;
  // True while nghttp2 has put this stream's body aside because `out` was empty. It does not ask
  // again until Resume clears this.
  bool deferred = false;
  bool head_done = false;
  int status = 0;
  Fields head, trailers;
  std::deque<std::byte> in;
  // No more response bytes will come; what is left in `in` may still be read. `closed`, by
  // contrast, means that the local StreamConn is done with the stream.
  bool ended = false;
  bool closed = false;
  Error err;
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
};

class Session final : public H2Session, public std::enable_shared_from_this<Session> {
 public:
  explicit Session(net::ConnPtr conn) : conn_(std::move(conn)) {}
  ~Session() override {
    if (session_) nghttp2_session_del(session_);
  }

  Status Init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0)
      return kit::Fail(H2Error("setup", rv));
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Window updates follow what each reader has taken.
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
      rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kSessionWindow);
    }
    if (rv != 0) return kit::Fail(H2Error("setup", rv));
    return kit::Ok();
  }

  void Run(const boost::asio::any_io_executor& ex) {
    async::Spawn(ex, ReadPump(shared_from_this()));
    async::Spawn(ex, WritePump(shared_from_this()));
  }

  Result<net::ConnPtr> Open(H2StreamRequest req) override;
  bool Dead() const override {
    // nghttp2 also refuses new requests after a GOAWAY or when stream ids run out, while open
    // streams carry on; Failed tells only of a broken or closed session.
    return dead_ || nghttp2_session_check_request_allowed(session_) == 0;
  }
  size_t Streams() const override { return streams_.size(); }
  bool Failed() const { return dead_; }
  void Close() override {
    Fail(ErrClosed);
    conn_->Close();
  }

  // Called by the stream connections.
  void Kick() { kick_.TryPush(1); }
  void Resume(StreamState& s) {
    if (s.deferred && !dead_) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
    Kick();
  }
  void Consumed(StreamState& s, size_t n) {
    if (dead_) return;
    // Frees window on both the stream and the connection, which lets the peer send n more bytes;
    // the kick sends any WINDOW_UPDATE that results.
    nghttp2_session_consume(session_, s.id, n);
    Kick();
  }
  // The stream's reader is gone: a stream still open is reset, its unread bytes given back.
  void Drop(StreamState& s) {
    if (dead_) return;
    // Only the connection's window is refilled, as the stream itself is ending. Without this the
    // unread bytes would shrink the window shared by the other streams for good.
    if (!s.in.empty()) nghttp2_session_consume_connection(session_, s.in.size());
    s.in.clear();
    if (streams_.count(s.id) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    }
    Kick();
  }

 private:
  static Session* Of(void* user) { return static_cast<Session*>(user); }
  StreamState* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void Fail(Error e) {
    if (dead_) return;
    dead_ = true;
    for (auto& [id, s] : streams_) s->Fail(e);
    kick_.Close();
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    StreamState* s = Of(user)->Find(id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const size_t n = std::min(length, s->out.size());
    std::copy_n(s->out.begin(), n, reinterpret_cast<std::byte*>(buf));
    s->out.erase(s->out.begin(), s->out.begin() + static_cast<std::ptrdiff_t>(n));
    if (n > 0) s->writable.TryPush(1);
    // The end flag goes with the last bytes, or on an empty frame if CloseWrite came after the
    // queue had drained. With bytes sent but the body still open, nghttp2 calls again and gets the
    // deferral below.
    if (s->out.empty() && s->body_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    StreamState* s = Of(user)->Find(frame->hd.stream_id);
    if (!s) return 0;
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
    StreamState* s = Of(user)->Find(frame->hd.stream_id);
    if (!s) return 0;
    // A 1xx block leaves head_done unset, so the reader keeps waiting for the final status.
    if (frame->hd.type == NGHTTP2_HEADERS && !s->head_done && s->status >= 200) {
      s->head_done = true;
      s->Notify();
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      // Runs when the response ends, with an empty list if no trailers came. Its error is seen by
      // Read after the bytes already queued.
      if (s->req.trailers) {
        if (auto st = s->req.trailers(s->trailers); !st) s->err = st.error();
      }
      s->ended = true;
      s->Notify();
    }
    return 0;
  }
  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    StreamState* s = Of(user)->Find(id);
    if (!s || s->closed) {
      // These bytes will have no reader to report them as consumed, so they are given back here.
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    const auto* b = reinterpret_cast<const std::byte*>(data);
    s->in.insert(s->in.end(), b, b + len);
    s->readable.TryPush(1);
    return 0;
  }
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    Session* self = Of(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto s = it->second;
    self->streams_.erase(it);
    // A reset that arrives after the complete response is not an error; the reader still gets a
    // normal end.
    if (code != NGHTTP2_NO_ERROR && !s->ended) {
      s->Fail(Errorf("http2: stream closed: {}", nghttp2_http2_strerror(code)));
    }
    s->ended = true;
    s->Notify();
    return 0;
  }

  Task<Status> Flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) co_return kit::Fail(H2Error("send", static_cast<int>(n)));
      if (n == 0) co_return kit::Ok();
      // nghttp2's buffer is valid only until its next mem_send, so a copy is what stays put while
      // the write is suspended.
      std::vector<std::byte> copy(reinterpret_cast<const std::byte*>(data),
                                  reinterpret_cast<const std::byte*>(data) + n);
      KIT_CO_TRY(co_await conn_->Write(copy));
    }
  }

  static Task<void> WritePump(std::shared_ptr<Session> self) {
    for (;;) {
      if (self->dead_) co_return;
      // Flushes before the first wait, which sends the settings queued by Init without any kick. A
      // kick that arrives during a flush stays in the channel and causes another round.
      auto st = co_await self->Flush();
      if (!st) {
        self->Fail(st.error());
        self->conn_->Close();
        co_return;
      }
      if (!co_await self->kick_.Pop()) co_return;
    }
  }

  static Task<void> ReadPump(std::shared_ptr<Session> self) {
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      auto n = co_await self->conn_->Read(buf);
      if (!n) {
        self->Fail(n.error());
        co_return;
      }
      if (self->dead_) co_return;
      ssize_t rv =
          nghttp2_session_mem_recv(self->session_, reinterpret_cast<uint8_t*>(buf.data()), *n);
      if (rv < 0) {
        self->Fail(H2Error("receive", static_cast<int>(rv)));
        self->conn_->Close();
        co_return;
      }
      self->Kick();
    }
  }

  net::ConnPtr conn_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
  bool dead_ = false;
  async::Channel<int> kick_{1};
};

class StreamConn final : public net::Conn {
 public:
  StreamConn(std::shared_ptr<Session> session, std::shared_ptr<StreamState> s)
      : session_(std::move(session)), s_(std::move(s)) {}
  ~StreamConn() override { Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      // The head is judged once, before any body byte is handed out. After a failed check, Drop
      // has emptied `in`, so the loop falls through to the stored error.
      if (s_->head_done && !checked_) {
        checked_ = true;
        Status st = Ok();
        if (s_->req.check) {
          st = s_->req.check(s_->status, StatusText(s_->status), s_->head);
        } else if (s_->status != 200) {
          st = kit::Fail(Errorf("unexpected status: {} {}", s_->status, StatusText(s_->status)));
        }
        if (!st) {
          s_->Fail(st.error());
          session_->Drop(*s_);
        }
      }
      // Queued bytes come before the end or an error, so data that arrived before a failure is not
      // lost.
      if (checked_ && !s_->in.empty()) {
        const size_t n = std::min(buf.size(), s_->in.size());
        std::copy_n(s_->in.begin(), n, buf.begin());
        s_->in.erase(s_->in.begin(), s_->in.begin() + static_cast<std::ptrdiff_t>(n));
        session_->Consumed(*s_, n);
        co_return n;
      }
      if (s_->closed) co_return kit::Fail(ErrClosed);
      if (s_->ended) co_return kit::Fail(s_->err.Empty() ? ErrEOF : s_->err);
      if (!co_await s_->readable.Pop()) co_return kit::Fail(ErrClosed);
    }
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    while (!buf.empty()) {
      if (s_->closed || s_->body_end) co_return kit::Fail(ErrClosed);
      if (!s_->err.Empty()) co_return kit::Fail(s_->err);
      if (session_->Failed()) co_return kit::Fail(ErrClosed);
      if (s_->out.size() >= kMaxQueued) {
        if (!co_await s_->writable.Pop()) co_return kit::Fail(ErrClosed);
        continue;
      }
      // With 200 KiB queued, a 100 KiB write adds 56 KiB, waits until ReadBody has taken some,
      // then goes on with the other 44 KiB. Success means queued, not sent.
      const size_t n = std::min(buf.size(), kMaxQueued - s_->out.size());
      s_->out.insert(s_->out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      buf = buf.subspan(n);
      session_->Resume(*s_);
    }
    co_return Ok();
  }

  Status CloseWrite() override {
    if (s_->closed) return kit::Fail(ErrClosed);
    // Ends the request body only; reading goes on. Resume is needed because nghttp2 may have
    // deferred the stream and would not notice the end.
    s_->body_end = true;
    session_->Resume(*s_);
    return Ok();
  }

  void Close() override {
    if (s_->closed) return;
    // Set first, so that a second Close, such as the destructor's, does nothing. The two channels
    // are closed last to release a waiting Read or Write.
    s_->closed = true;
    session_->Drop(*s_);
    s_->readable.Close();
    s_->writable.Close();
  }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> s_;
  bool checked_ = false;
};

nghttp2_nv NV(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

Result<net::ConnPtr> Session::Open(H2StreamRequest req) {
  if (Dead()) return kit::Fail(ErrClosed);
  auto s = std::make_shared<StreamState>();
  s->req = std::move(req);
  std::vector<std::string> keep;
  // The NV entries point into these strings, so the vector must not grow past this capacity. Four
  // pseudo-headers need 8 strings and each header two: with three headers that is 14.
  keep.reserve(8 + 2 * s->req.header.size());
  std::vector<nghttp2_nv> nva;
  auto add = [&](std::string n, std::string v) {
    keep.push_back(std::move(n));
    keep.push_back(std::move(v));
    nva.push_back(NV(keep[keep.size() - 2], keep.back()));
  };
  const bool connect = s->req.method == "CONNECT";
  add(":method", s->req.method);
  // A CONNECT request carries neither :scheme nor :path in HTTP/2.
  if (!connect) add(":scheme", s->req.scheme);
  add(":authority", s->req.authority);
  if (!connect) add(":path", s->req.path);
  for (const auto& [n, v] : s->req.header) {
    std::string name = n;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    // Unlike RoundTrip, this lets te and content-length through, so the caller is responsible for
    // them.
    if (name == "host" || name == "connection" || name == "keep-alive" || name == "upgrade" ||
        name == "proxy-connection" || name == "transfer-encoding") {
      continue;
    }
    add(std::move(name), v);
  }
  nghttp2_data_provider dp;
  dp.source.ptr = nullptr;
  dp.read_callback = &ReadBody;
  // A body provider is given every time, so the request stays open for writing until CloseWrite.
  const int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &dp, nullptr);
  if (id < 0) return kit::Fail(H2Error("submit request", id));
  s->id = id;
  streams_[id] = s;
  Kick();
  return net::ConnPtr(std::make_shared<StreamConn>(shared_from_this(), std::move(s)));
}

}  // namespace session_detail

Task<Result<H2SessionPtr>> NewH2Session(net::ConnPtr conn) {
  auto s = std::make_shared<session_detail::Session>(std::move(conn));
  // Run comes after Init, since the pumps use session_ from their first step.
  if (auto st = s->Init(); !st) co_return kit::Fail(st.error());
  s->Run(co_await boost::asio::this_coro::executor);
  co_return H2SessionPtr(s);
}

}  // namespace kit::http
