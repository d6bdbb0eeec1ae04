// A small clear-text HTTP/2 server for the gRPC-lite transport, written from RFC 9113 on
// nghttp2's server session: every request is answered 200 and its body is echoed back as the
// response body as it arrives (gun messages are framed the same way both ways). When the request
// body ends, the response ends with the configured trailers.
#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/net/tcp.h"
#include "tests/support/loop_server.h"

namespace qv::testing {

// Connection tasks hold the shared state and not the server object, so they may go on after it is
// destroyed. Stop closes the listener alone; connections already open last until the peer leaves,
// an error occurs or CutAll is called.
class H2EchoServer {
 public:
  struct Request {
    std::map<std::string, std::string> header;  // pseudo-headers included
  };
  // Any status but 200 is answered with headers alone: no echo and no trailers.
  struct Options {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> trailers = {{"grpc-status", "0"}};
  };

  explicit H2EchoServer(Options o) : s_(std::make_shared<Shared>()) { s_->o = std::move(o); }
  ~H2EchoServer() { Stop(); }

  kit::Status Start(boost::asio::any_io_executor ex) {
    return loop_.Start(ex, [s = s_](kit::net::ConnPtr c) { return Serve(s, std::move(c)); });
  }
  void Stop() { loop_.Stop(); }
  uint16_t Port() const { return loop_.Port(); }
  std::vector<Request> Requests() {
    std::lock_guard lock(s_->mu);
    return s_->requests;
  }
  // PING frames received (acknowledgements not counted).
  int Pings() const { return s_->pings; }
  // Connections taken so far, and those still open.
  int Accepted() const { return s_->accepted; }
  int Open() const { return s_->open; }
  // Closes the open connections, as a server going away would.
  void CutAll() {
    // The list holds weak pointers, so connections that have already gone fail to lock and are
    // skipped.
    std::lock_guard lock(s_->mu);
    for (auto& w : s_->conns) {
      if (auto c = w.lock()) c->Close();
    }
  }

 private:
  struct Shared {
    Options o;
    std::mutex mu;
    std::vector<Request> requests;
    std::atomic<int> pings{0};
    std::atomic<int> accepted{0};
    std::atomic<int> open{0};
    std::vector<std::weak_ptr<kit::net::Conn>> conns;
  };

  // `out` holds body bytes received but not yet echoed. `deferred` is set while nghttp2 has
  // stopped asking for this stream's data and must be told to resume.
  struct Stream {
    Request req;
    std::deque<char> out;
    bool body_end = false;
    bool deferred = false;
  };

  // One connection: the session and its streams, used only on the connection's loop.
  struct Session {
    std::shared_ptr<Shared> shared;
    nghttp2_session* session = nullptr;
    std::map<int32_t, Stream> streams;
    ~Session() {
      if (session) nghttp2_session_del(session);
    }

    // nghttp2 calls this from nghttp2_session_mem_send to fill a DATA frame. With 10 bytes queued
    // and room for 4, it hands out 4, 4 and 2; the last call also ends the body if the request has
    // ended.
    static ssize_t Read(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                        nghttp2_data_source*, void* user) {
      auto* c = static_cast<Session*>(user);
      Stream& st = c->streams[id];
      const size_t n = std::min(len, st.out.size());
      std::copy_n(st.out.begin(), n, reinterpret_cast<char*>(buf));
      st.out.erase(st.out.begin(), st.out.begin() + static_cast<std::ptrdiff_t>(n));
      if (st.out.empty() && st.body_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        const auto& t = c->shared->o.trailers;
        // EOF would normally put END_STREAM on this DATA frame, after which no trailers could
        // follow. The extra flag keeps the stream open, and the trailers end it instead.
        if (!t.empty()) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          std::vector<nghttp2_nv> nva;
          for (const auto& [k, v] : t) {
            nva.push_back(
                {(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
          }
          // nghttp2 copies names and values submitted with NGHTTP2_NV_FLAG_NONE, so the local
          // array may go out of scope.
          nghttp2_submit_trailer(c->session, id, nva.data(), nva.size());
        }
        return static_cast<ssize_t>(n);
      }
      if (n == 0) {
        // An empty queue with the body still coming is not the end. Deferring parks the stream
        // until Resume, where returning 0 would not.
        st.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      return static_cast<ssize_t>(n);
    }
    // Runs once per header field, ahead of OnFrame for the same block. A name that comes twice
    // keeps its last value.
    static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl,
                        const uint8_t* value, size_t vl, uint8_t, void* user) {
      auto* c = static_cast<Session*>(user);
      c->streams[f->hd.stream_id].req.header[std::string((const char*)name, nl)] =
          std::string((const char*)value, vl);
      return 0;
    }
    static int OnFrame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
      auto* c = static_cast<Session*>(user);
      if (f->hd.type == NGHTTP2_PING && !(f->hd.flags & NGHTTP2_FLAG_ACK)) ++c->shared->pings;
      // The header block is complete here, so the request can be recorded. The response is
      // submitted at once, before any body, which lets the echo start while the client is still
      // sending.
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        Stream& st = c->streams[f->hd.stream_id];
        {
          std::lock_guard lock(c->shared->mu);
          c->shared->requests.push_back(st.req);
        }
        const std::string status = std::to_string(c->shared->o.status);
        const std::string ct = "application/grpc";
        nghttp2_nv nva[] = {
            {(uint8_t*)":status", (uint8_t*)status.data(), 7, status.size(), NGHTTP2_NV_FLAG_NONE},
            {(uint8_t*)"content-type", (uint8_t*)ct.data(), 12, ct.size(), NGHTTP2_NV_FLAG_NONE}};
        nghttp2_data_provider dp{};
        dp.read_callback = &Read;
        // Without a data provider nghttp2 ends the stream with the response headers.
        nghttp2_submit_response(s, f->hd.stream_id, nva, 2,
                                c->shared->o.status == 200 ? &dp : nullptr);
      }
      // A request without a body carries END_STREAM on its HEADERS frame, so both types are
      // checked. This comes after the response is submitted, and the first Read then finds
      // `body_end` already set.
      if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) &&
          (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        Stream& st = c->streams[f->hd.stream_id];
        st.body_end = true;
        c->Resume(f->hd.stream_id);
      }
      return 0;
    }
    static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n,
                      void* user) {
      auto* c = static_cast<Session*>(user);
      Stream& st = c->streams[id];
      st.out.insert(st.out.end(), d, d + n);
      c->Resume(id);
      return 0;
    }
    // nghttp2 refuses to resume a stream that is not deferred, so the flag guards the call and is
    // cleared with it.
    void Resume(int32_t id) {
      Stream& st = streams[id];
      if (st.deferred) {
        st.deferred = false;
        nghttp2_session_resume_data(session, id);
      }
    }
  };

  static kit::async::Task<void> Serve(std::shared_ptr<Shared> s, kit::net::ConnPtr conn) {
    ++s->accepted;
    ++s->open;
    {
      std::lock_guard lock(s->mu);
      s->conns.push_back(conn);
    }
    // ServeSession has several early returns. Keeping the close and the count here covers them
    // all.
    co_await ServeSession(s, conn);
    conn->Close();
    --s->open;
  }

  static kit::async::Task<void> ServeSession(std::shared_ptr<Shared> s, kit::net::ConnPtr conn) {
    // The session keeps a raw pointer to this object as its callback argument, so the object needs
    // a fixed address and must live as long as the session.
    auto c = std::make_unique<Session>();
    c->shared = s;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::OnData);
    nghttp2_session_server_new(&c->session, cbs, c.get());
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      // Pending output is drained before each read: first the server's SETTINGS, later whatever
      // the last input produced. Reading first could leave both sides waiting.
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(c->session, &data);
        if (n <= 0) break;
        // The bytes belong to the session and hold only until the next nghttp2_session_mem_send,
        // so the write gets its own copy.
        std::vector<std::byte> copy((const std::byte*)data, (const std::byte*)data + n);
        if (!co_await conn->Write(copy)) co_return;
      }
      if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)) break;
      auto n = co_await conn->Read(buf);
      if (!n) break;
      if (nghttp2_session_mem_recv(c->session, (const uint8_t*)buf.data(), *n) < 0) break;
    }
  }

  std::shared_ptr<Shared> s_;
  LoopServer loop_;
};

}  // namespace qv::testing
