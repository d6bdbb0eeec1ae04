#include "pelorix/protocol/ssh/session.h"

#include <libssh2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/net/internal/loop_bound.h"

namespace pelorix::protocol::ssh {

namespace asio = boost::asio;
using kit::Fail;
using kit::Result;
using kit::Status;
using kit::async::Executor;
using kit::async::Notify;
using kit::async::OnLoop;
using kit::async::Passed;
using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::TimePoint;

namespace {

// Bytes the library may have queued for the server before channel writers wait for the stream
// to take them: the server's channel windows bound this already, this bounds it per session.
constexpr size_t kMaxQueuedOut = 1 << 20;
// The stream is read in pieces of this size.
constexpr size_t kReadChunk = 64 * 1024;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

class SessionImpl;

class ChannelConn final : public kit::net::Conn, public std::enable_shared_from_this<ChannelConn> {
 public:
  ChannelConn(std::shared_ptr<SessionImpl> session, LIBSSH2_CHANNEL* channel,
              kit::net::Socksaddr destination)
      : session_(std::move(session)), ch_(channel), destination_(std::move(destination)) {}
  ~ChannelConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Status> Write(std::span<const std::byte> buf) override;
  Status CloseWrite() override;
  void Close() override;
  kit::net::Socksaddr LocalAddr() const override;
  kit::net::Socksaddr RemoteAddr() const override { return destination_; }
  void SetReadDeadline(TimePoint t) override;
  void SetWriteDeadline(TimePoint t) override;

 private:
  Task<Result<size_t>> ReadHere(std::span<std::byte> buf);
  Task<Status> WriteHere(std::span<const std::byte> buf);
  const Executor& Home() const;

  std::shared_ptr<SessionImpl> session_;
  LIBSSH2_CHANNEL* ch_;
  kit::net::Socksaddr destination_;
  // Touched on the session's loop only.
  bool closed_ = false;
  bool writing_ = false;
  TimePoint rd_deadline_{};
  TimePoint wr_deadline_{};
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(Executor ex, ConnPtr conn, SessionConfig config)
      : ex_(std::move(ex)), conn_(std::move(conn)), config_(std::move(config)) {}

  ~SessionImpl() override {
    if (s_) libssh2_session_free(s_);
    if (fd_ >= 0) ::close(fd_);
  }

  Status Init() {
    InitLibrary();
    // The library insists on a descriptor (it only switches it to non-blocking mode); the bytes
    // go through the callbacks below.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
      return Fail(kit::Error("ssh: socket", std::error_code(errno, std::system_category())));
    s_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (!s_) return Fail("ssh: cannot create a session");
    libssh2_session_set_blocking(s_, 0);
    libssh2_session_callback_set(s_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&SendCb));
    libssh2_session_callback_set(s_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&RecvCb));
    if (!config_.client_version.empty()) {
      libssh2_session_banner_set(s_, config_.client_version.c_str());
    }
    if (!config_.host_key_algorithms.empty() &&
        libssh2_session_method_pref(s_, LIBSSH2_METHOD_HOSTKEY,
                                    config_.host_key_algorithms.c_str()) != 0) {
      return Fail(kit::Error("ssh: host key algorithms: " + LastError()));
    }
    return kit::Ok();
  }

  void Start() {
    kit::async::Spawn(ex_, ReadLoop(shared_from_this()));
    kit::async::Spawn(ex_, WriteLoop(shared_from_this()));
  }

  Task<Status> Establish(TimePoint deadline) {
    int rc = static_cast<int>(
        co_await Call([this] { return libssh2_session_handshake(s_, fd_); }, deadline));
    if (rc != 0) co_return Fail(Failure(rc));
    size_t len = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(s_, &len, &type);
    if (!key) co_return Fail(kit::Error("ssh: handshake failed: no host key"));
    auto parsed = KeyFromBlob(std::string_view(key, len));
    if (!parsed) co_return Fail(kit::Error::Wrap(parsed.error(), "ssh: handshake failed"));
    server_key_ = std::move(*parsed);
    KIT_CO_TRY(CheckHostKey());
    co_return co_await Authenticate(deadline);
  }

  Task<Result<ConnPtr>> OpenChannel(std::string host, uint16_t port) override {
    if (!OnLoop(ex_)) {
      co_return co_await kit::async::RunOn(ex_, OpenChannel(std::move(host), port));
    }
    auto self = shared_from_this();
    LIBSSH2_CHANNEL* ch = nullptr;
    for (;;) {
      if (dead_) co_return Fail(err_);
      Consumed guard(*this);
      ch = libssh2_channel_direct_tcpip_ex(s_, host.c_str(), port, "127.0.0.1", 0);
      guard.Done();
      if (ch) break;
      const int rc = libssh2_session_last_errno(s_);
      if (rc != LIBSSH2_ERROR_EAGAIN) {
        co_return Fail(kit::Error(rc == LIBSSH2_ERROR_CHANNEL_FAILURE
                                      ? "ssh: rejected: " + LastError()
                                      : "ssh: open channel: " + LastError()));
      }
      co_await progress_.Wait();
    }
    co_return ConnPtr(std::make_shared<ChannelConn>(std::move(self), ch,
                                                    kit::net::Socksaddr::FromHost(host, port)));
  }

  bool Alive() const override { return alive_.load(std::memory_order_acquire); }

  void Close() override {
    kit::net::internal::RunOnOwnLoop(ex_, shared_from_this(),
                                     [](SessionImpl& s) { s.Die(kit::ErrClosed); });
  }

  const PublicKey& ServerKey() const override { return server_key_; }

  // ---- used by the channels, on the home loop ----

  const Executor& Loop() const { return ex_; }
  LIBSSH2_SESSION* Raw() const { return s_; }
  bool Dead() const { return dead_; }
  const kit::Error& Err() const { return err_; }
  Notify& Progress() { return progress_; }
  Notify& Drained() { return drained_; }
  size_t QueuedOut() const { return out_.size(); }
  kit::net::Socksaddr LocalAddr() const { return conn_->LocalAddr(); }
  std::string LastError() const {
    char* msg = nullptr;
    int len = 0;
    libssh2_session_last_error(s_, &msg, &len, 0);
    return msg ? std::string(msg, static_cast<size_t>(len)) : std::string("unknown error");
  }

  // Marks whether a library call took bytes from the stream: other coroutines may then find
  // their data in the library's queues and must look again.
  class Consumed {
   public:
    explicit Consumed(SessionImpl& s) : s_(s) { s_.consumed_ = false; }
    void Done() {
      if (s_.consumed_) s_.progress_.Wake();
      s_.consumed_ = false;
    }

   private:
    SessionImpl& s_;
  };

  // Frees a channel the user closed; the library waits for the server's close, so this may take
  // a round trip. The session stays alive until it is done.
  void ReleaseChannel(LIBSSH2_CHANNEL* ch) {
    kit::async::Spawn(
        ex_, [](std::shared_ptr<SessionImpl> self, LIBSSH2_CHANNEL* ch) -> Task<void> {
          const TimePoint deadline = kit::net::Clock::now() + std::chrono::seconds(10);
          for (;;) {
            if (self->dead_) co_return;  // freed with the session
            Consumed guard(*self);
            const int rc = libssh2_channel_free(ch);
            guard.Done();
            if (rc != LIBSSH2_ERROR_EAGAIN) co_return;
            // A server that never answers the close: the session frees the channel at its end.
            if (!co_await self->progress_.Wait(deadline)) co_return;
          }
        }(shared_from_this(), ch));
  }

 private:
  template <class F>
  Task<long> Call(F f, TimePoint deadline) {
    for (;;) {
      Consumed guard(*this);
      const long rc = static_cast<long>(f());
      guard.Done();
      if (rc != LIBSSH2_ERROR_EAGAIN) co_return rc;
      if (dead_) co_return LIBSSH2_ERROR_SOCKET_DISCONNECT;
      if (Passed(deadline)) co_return LIBSSH2_ERROR_TIMEOUT;
      co_await progress_.Wait(deadline);
    }
  }

  kit::Error Failure(long rc) {
    if (rc == LIBSSH2_ERROR_TIMEOUT) return kit::Error("ssh: handshake failed: timed out");
    if (dead_ && !kit::Is(err_, kit::ErrClosed)) {
      return kit::Error::Wrap(err_, "ssh: handshake failed");
    }
    return kit::Error("ssh: handshake failed: " + LastError());
  }

  static Result<PublicKey> KeyFromBlob(std::string_view blob) {
    if (blob.size() < 4) return Fail("short host key");
    const uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
                       (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
    if (blob.size() - 4 < n) return Fail("short host key");
    return PublicKey{std::string(blob.substr(4, n)), std::string(blob)};
  }

  Status CheckHostKey() const {
    for (const auto& k : config_.host_keys) {
      if (k.blob == server_key_.blob) return kit::Ok();
    }
    if (config_.host_keys.empty()) {
      if (config_.accept_any_host_key) return kit::Ok();
      return Fail(kit::Error("ssh: handshake failed: no host key is configured, server send " +
                             Describe(server_key_)));
    }
    return Fail(kit::Error("ssh: handshake failed: host key mismatch, server send " +
                           Describe(server_key_)));
  }

  Task<Status> Authenticate(TimePoint deadline) {
    const std::string& user = config_.user;
    std::string tried = "none";
    if (!config_.password.empty()) {
      tried += " password";
      const long rc = co_await Call(
          [&] {
            return libssh2_userauth_password_ex(
                s_, user.data(), static_cast<unsigned>(user.size()), config_.password.data(),
                static_cast<unsigned>(config_.password.size()), nullptr);
          },
          deadline);
      if (rc == 0) co_return kit::Ok();
      if (rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED && rc != LIBSSH2_ERROR_PASSWORD_EXPIRED) {
        co_return Fail(Failure(rc));
      }
    }
    if (!config_.private_key.empty()) {
      tried += " publickey";
      const long rc = co_await Call(
          [&] {
            return libssh2_userauth_publickey_frommemory(
                s_, user.data(), user.size(), nullptr, 0, config_.private_key.data(),
                config_.private_key.size(),
                config_.passphrase.empty() ? nullptr : config_.passphrase.c_str());
          },
          deadline);
      if (rc == 0) co_return kit::Ok();
      if (rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED && rc != LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) {
        co_return Fail(Failure(rc));
      }
    }
    co_return Fail(
        kit::Error("ssh: handshake failed: ssh: unable to authenticate, attempted methods [" +
                   tried + "], no supported methods remain"));
  }

  void Die(const kit::Error& e) {
    if (dead_) return;
    dead_ = true;
    alive_.store(false, std::memory_order_release);
    err_ = e;
    progress_.Wake();
    drained_.Wake();
    out_ready_.Wake();
    conn_->Close();
  }

  static LIBSSH2_SEND_FUNC(SendCb) {
    (void)socket;
    (void)flags;
    auto* self = static_cast<SessionImpl*>(*abstract);
    if (self->dead_) return -ECONNRESET;
    self->out_.append(static_cast<const char*>(buffer), length);
    self->out_ready_.Wake();
    return static_cast<ssize_t>(length);
  }

  static LIBSSH2_RECV_FUNC(RecvCb) {
    (void)socket;
    (void)flags;
    auto* self = static_cast<SessionImpl*>(*abstract);
    const size_t avail = self->in_.size() - self->in_head_;
    if (avail == 0) return self->dead_ ? -ECONNRESET : -EAGAIN;
    const size_t n = std::min(avail, length);
    std::memcpy(buffer, self->in_.data() + self->in_head_, n);
    self->in_head_ += n;
    if (self->in_head_ == self->in_.size()) {
      self->in_.clear();
      self->in_head_ = 0;
    }
    self->consumed_ = true;
    return static_cast<ssize_t>(n);
  }

  static Task<void> ReadLoop(std::shared_ptr<SessionImpl> self) {
    std::vector<std::byte> buf(kReadChunk);
    for (;;) {
      auto n = co_await self->conn_->Read(buf);
      if (!n) {
        self->Die(n.error());
        co_return;
      }
      self->in_.append(reinterpret_cast<const char*>(buf.data()), *n);
      self->progress_.Wake();
    }
  }

  static Task<void> WriteLoop(std::shared_ptr<SessionImpl> self) {
    std::string chunk;
    for (;;) {
      while (self->out_.empty() && !self->dead_) co_await self->out_ready_.Wait();
      if (self->dead_) co_return;
      chunk.swap(self->out_);
      auto st = co_await self->conn_->Write(std::as_bytes(std::span(chunk)));
      chunk.clear();
      if (!st) {
        self->Die(st.error());
        co_return;
      }
      self->drained_.Wake();
    }
  }

  Executor ex_;
  ConnPtr conn_;
  SessionConfig config_;
  LIBSSH2_SESSION* s_ = nullptr;
  int fd_ = -1;
  PublicKey server_key_;
  // The stream's bytes not yet taken by the library, and the library's bytes not yet written.
  std::string in_;
  size_t in_head_ = 0;
  std::string out_;
  bool consumed_ = false;
  bool dead_ = false;
  std::atomic<bool> alive_{true};
  kit::Error err_;
  Notify progress_;   // bytes arrived or the library took some: look again
  Notify out_ready_;  // bytes to write
  Notify drained_;    // the queue to the server shrank
};

ChannelConn::~ChannelConn() {
  if (!closed_) {
    // The last owner may go on any thread; the library is used on the session's loop only.
    asio::post(session_->Loop(), [s = session_, ch = ch_] { s->ReleaseChannel(ch); });
  }
}

const Executor& ChannelConn::Home() const { return session_->Loop(); }

Task<Result<size_t>> ChannelConn::Read(std::span<std::byte> buf) {
  if (!OnLoop(Home())) {
    co_return co_await kit::async::RunOn(Home(), ReadHere(buf));
  }
  co_return co_await ReadHere(buf);
}

Task<Result<size_t>> ChannelConn::ReadHere(std::span<std::byte> buf) {
  auto self = shared_from_this();
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (closed_) co_return Fail(kit::ErrClosed);
    if (session_->Dead()) co_return Fail(session_->Err());
    SessionImpl::Consumed guard(*session_);
    const ssize_t n = libssh2_channel_read(ch_, reinterpret_cast<char*>(buf.data()), buf.size());
    guard.Done();
    if (n > 0) co_return static_cast<size_t>(n);
    if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
      co_return Fail(kit::Error("ssh: channel read: " + session_->LastError()));
    }
    if (libssh2_channel_eof(ch_)) co_return Fail(kit::ErrEOF);
    if (Passed(rd_deadline_)) co_return Fail(kit::ErrTimeout);
    co_await session_->Progress().Wait(rd_deadline_);
  }
}

Task<Status> ChannelConn::Write(std::span<const std::byte> buf) {
  if (!OnLoop(Home())) {
    co_return co_await kit::async::RunOn(Home(), WriteHere(buf));
  }
  co_return co_await WriteHere(buf);
}

Task<Status> ChannelConn::WriteHere(std::span<const std::byte> buf) {
  auto self = shared_from_this();
  // One writer at a time, so that concurrent writes stay whole.
  while (writing_ && !closed_) co_await session_->Drained().Wait(wr_deadline_);
  writing_ = true;
  Status result = kit::Ok();
  while (!buf.empty()) {
    if (closed_) {
      result = Fail(kit::ErrClosed);
      break;
    }
    if (session_->Dead()) {
      result = Fail(session_->Err());
      break;
    }
    if (Passed(wr_deadline_)) {
      result = Fail(kit::ErrTimeout);
      break;
    }
    if (session_->QueuedOut() >= kMaxQueuedOut) {
      co_await session_->Drained().Wait(wr_deadline_);
      continue;
    }
    SessionImpl::Consumed guard(*session_);
    const ssize_t n =
        libssh2_channel_write(ch_, reinterpret_cast<const char*>(buf.data()), buf.size());
    guard.Done();
    if (n > 0) {
      buf = buf.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n != LIBSSH2_ERROR_EAGAIN && n != 0) {
      result = Fail(kit::Error("ssh: channel write: " + session_->LastError()));
      break;
    }
    // The server's window is full: its adjustment arrives as input.
    co_await session_->Progress().Wait(wr_deadline_);
  }
  writing_ = false;
  session_->Drained().Wake();
  co_return result;
}

Status ChannelConn::CloseWrite() {
  kit::net::internal::RunOnOwnLoop(Home(), shared_from_this(), [](ChannelConn& c) {
    if (c.closed_ || c.session_->Dead()) return;
    // Sending never waits here (the library's bytes go to a buffer).
    SessionImpl::Consumed guard(*c.session_);
    (void)libssh2_channel_send_eof(c.ch_);
    guard.Done();
  });
  return kit::Ok();
}

void ChannelConn::Close() {
  kit::net::internal::RunOnOwnLoop(Home(), shared_from_this(), [](ChannelConn& c) {
    if (c.closed_) return;
    c.closed_ = true;
    c.session_->Progress().Wake();
    c.session_->Drained().Wake();
    c.session_->ReleaseChannel(c.ch_);
  });
}

kit::net::Socksaddr ChannelConn::LocalAddr() const { return session_->LocalAddr(); }

void ChannelConn::SetReadDeadline(TimePoint t) {
  kit::net::internal::RunOnOwnLoop(Home(), shared_from_this(), [t](ChannelConn& c) {
    c.rd_deadline_ = t;
    c.session_->Progress().Wake();
  });
}

void ChannelConn::SetWriteDeadline(TimePoint t) {
  kit::net::internal::RunOnOwnLoop(Home(), shared_from_this(), [t](ChannelConn& c) {
    c.wr_deadline_ = t;
    c.session_->Progress().Wake();
    c.session_->Drained().Wake();
  });
}

}  // namespace

Task<Result<SessionPtr>> Handshake(ConnPtr conn, SessionConfig config, TimePoint deadline) {
  const Executor ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<SessionImpl>(ex, conn, std::move(config));
  if (auto st = session->Init(); !st) {
    conn->Close();
    co_return Fail(st.error());
  }
  session->Start();
  if (auto st = co_await session->Establish(deadline); !st) {
    session->Close();
    co_return Fail(st.error());
  }
  co_return SessionPtr(std::move(session));
}

}  // namespace pelorix::protocol::ssh
