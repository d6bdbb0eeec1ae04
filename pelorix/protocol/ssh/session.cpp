#include "pelorix/protocol/ssh/session.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kit/async/blocking_pool.h"
#include "kit/async/notify.h"
#include "kit/async/runtime.h"
#include "kit/net/internal/loop_bound.h"
#include "kit/text/base64.h"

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
using kit::net::internal::kTuple;

namespace {

// Bytes handed to the library per channel write: the library encrypts them into packets at once,
// so this bounds what one writer queues ahead of the socket.
constexpr size_t kWriteChunk = 256 * 1024;
// A read takes up to this much of what the library holds for a channel (beyond what the
// caller's buffer takes) into the channel's own buffer, so that readers on other loops hop to
// the session's loop once per piece this size rather than once per small read, and the
// library's channel buffer empties (it moves what is left to its front before it grows). The
// channel's buffer grows only to what was held: an idle or lightly used channel keeps none.
// Handing pooled buffers to a copier instead (no copy out of this buffer) costs more than the
// copy: the buffers are taken on the session's loop and freed on the copier's, so neither loop's
// pool is reused and every piece is fresh memory (page faults); the download bench went from
// about 3 to 8 CPU seconds per GiB that way.
constexpr size_t kReadAhead = 1 << 20;
// The bridge between a stream that is not a kernel socket and the library's socket pair moves
// pieces of this size; the pair's kernel buffers are asked to hold about as much.
constexpr size_t kBridgeChunk = 256 * 1024;
constexpr int kPairBuffer = 1 << 20;
// Input rounds the pump handles before it lets other tasks on the loop run.
constexpr int kRoundsPerTurn = 64;
// The handshake looks at the library at least this often even without socket events, so that a
// step the library takes without input (there should be none) cannot stall it.
constexpr auto kHandshakeTick = std::chrono::milliseconds(100);

// Algorithm lists in our preference order: AES-GCM first (AES instructions make it the cheapest
// per byte on the machines we run on), ChaCha20-Poly1305 for servers without it, then the CTR
// modes with encrypt-then-MAC that old servers offer.
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,"
    "aes192-ctr,aes256-ctr";

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// The error text of a failed library call.
std::string LibError(ssh_session s) {
  const char* msg = ssh_get_error(s);
  return msg && *msg ? std::string(msg) : std::string("unknown error");
}

// The host key algorithms for a configured list: an RSA key ("ssh-rsa") signs with SHA-2 as
// current servers require, and with SHA-1 only when the server offers nothing else.
std::string HostKeyAlgorithms(std::string_view configured) {
  std::string out;
  size_t start = 0;
  while (start <= configured.size()) {
    size_t end = configured.find(',', start);
    if (end == std::string_view::npos) end = configured.size();
    const std::string_view name = configured.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (!out.empty()) out += ',';
    if (name == "ssh-rsa") {
      out += "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
    } else {
      out += name;
    }
  }
  return out;
}

// The kernel socket under `conn` when every layer above it passes the bytes through unchanged
// (reads and writes may bypass it), or null.
kit::net::NativeStream* SocketUnder(kit::net::Conn* conn) {
  for (kit::net::Conn* c = conn; c;) {
    const kit::net::Capabilities& caps = c->Caps();
    if (caps.native) return caps.native->NativeHandle() >= 0 ? caps.native : nullptr;
    if (!caps.reader_replaceable || !caps.writer_replaceable) return nullptr;
    c = caps.upstream;
  }
  return nullptr;
}

class SessionImpl;

class ChannelConn final : public kit::net::Conn, public std::enable_shared_from_this<ChannelConn> {
 public:
  ChannelConn(std::shared_ptr<SessionImpl> session, ssh_channel channel,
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
  ssh_channel ch_;
  kit::net::Socksaddr destination_;
  // Bytes read ahead and not yet handed out; touched by the one reader only.
  std::vector<std::byte> ahead_;
  size_t ahead_pos_ = 0;
  size_t ahead_len_ = 0;
  // Touched on the session's loop only.
  bool closed_ = false;
  bool writing_ = false;
  TimePoint rd_deadline_{};
  TimePoint wr_deadline_{};
};

// The library runs in non-blocking mode on the session's home loop and never waits: every call
// does what the socket allows at once and says "again" otherwise. Two pumps wait for the socket
// on the loop (readable; writable while the library holds output) and let the library handle it;
// channel operations that must wait do so on Notify objects the pumps wake. So no loop thread is
// ever held by the library, and no blocking-pool thread is needed for it.
//
// The library reads and writes its own descriptor: a duplicate of the stream's socket when the
// stream is a plain kernel socket, else one end of a socket pair whose other end two coroutines
// bridge to the stream.
class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(Executor ex, ConnPtr conn, SessionConfig config)
      : ex_(ex), conn_(std::move(conn)), config_(std::move(config)), watch_(ex), pair_(ex) {}

  ~SessionImpl() override {
    if (ev_) {
      ssh_event_remove_session(ev_, s_);
      ssh_event_free(ev_);
    }
    // Frees the channels still open and closes the library's descriptor when it owns it.
    if (s_) ssh_free(s_);
    if (lib_fd_ >= 0 && !lib_owns_fd_) ::close(lib_fd_);
  }

  Status Init() {
    InitLibrary();
    int fd = -1;
    if (kit::net::NativeStream* native = SocketUnder(conn_.get())) {
      fd = native->Duplicate();
      if (fd < 0) return Fail(SysError("ssh: dup"));
    } else {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
        return Fail(SysError("ssh: socketpair"));
      }
      for (int end : sv) {
        ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &kPairBuffer, sizeof(kPairBuffer));
        ::setsockopt(end, SOL_SOCKET, SO_RCVBUF, &kPairBuffer, sizeof(kPairBuffer));
      }
      fd = sv[0];
      boost::system::error_code ec;
      pair_.assign(sv[1], ec);
      if (ec) {
        ::close(sv[0]);
        ::close(sv[1]);
        return Fail(kit::Error("ssh: socketpair: " + ec.message()));
      }
      bridged_ = true;
    }
    lib_fd_ = fd;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      return Fail(SysError("ssh: non-blocking"));
    }
    // The pumps wait on a descriptor of their own: the library closes its one when it fails.
    const int watch = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watch < 0) return Fail(SysError("ssh: dup"));
    boost::system::error_code ec;
    watch_.assign(watch, ec);
    if (ec) {
      ::close(watch);
      return Fail(kit::Error("ssh: watch: " + ec.message()));
    }

    s_ = ssh_new();
    if (!s_) return Fail("ssh: cannot create a session");
    ssh_set_blocking(s_, 0);
    ssh_set_counters(s_, &socket_count_, &packet_count_);
    const int off = 0;
    const int on = 1;
    const int verbosity = SSH_LOG_NOLOG;
    // Only what is set here counts: no configuration files, no agent, no known-hosts file.
    bool ok = ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &off) == 0 &&
              ssh_options_set(s_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == 0 &&
              ssh_options_set(s_, SSH_OPTIONS_FD, &lib_fd_) == 0 &&
              ssh_options_set(s_, SSH_OPTIONS_USER, config_.user.c_str()) == 0 &&
              ssh_options_set(s_, SSH_OPTIONS_CIPHERS_C_S, kCiphers) == 0 &&
              ssh_options_set(s_, SSH_OPTIONS_CIPHERS_S_C, kCiphers) == 0 &&
              ssh_options_set(s_, SSH_OPTIONS_COMPRESSION, "no") == 0 &&
              ssh_options_set(s_, SSH_OPTIONS_NODELAY, &on) == 0 &&
              ssh_options_set(s_, SSH_OPTIONS_STRICTHOSTKEYCHECK, &off) == 0 &&
              ssh_options_set(s_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == 0 &&
              ssh_options_set(s_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == 0;
    if (!ok) return Fail(kit::Error("ssh: options: " + LibError(s_)));
    if (!config_.host_key_algorithms.empty()) {
      const std::string algorithms = HostKeyAlgorithms(config_.host_key_algorithms);
      if (ssh_options_set(s_, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) != 0) {
        return Fail(kit::Error("ssh: host key algorithms: " + LibError(s_)));
      }
    }
    if (bridged_) {
      kit::async::Spawn(ex_, BridgeDown(shared_from_this()));
      kit::async::Spawn(ex_, BridgeUp(shared_from_this()));
    }
    return kit::Ok();
  }

  Task<Status> Establish(TimePoint deadline) {
    int rc = co_await Drive([this] { return ssh_connect(s_); }, SSH_AGAIN, deadline);
    // From the first call on, the library has taken its descriptor.
    lib_owns_fd_ = ssh_get_fd(s_) == lib_fd_;
    if (rc != SSH_OK) co_return Fail(Failure(rc));
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s_, &key) != SSH_OK || !key) {
      co_return Fail(kit::Error("ssh: handshake failed: no host key"));
    }
    char* b64 = nullptr;
    rc = ssh_pki_export_pubkey_base64(key, &b64);
    ssh_key_free(key);
    if (rc != SSH_OK || !b64) co_return Fail(kit::Error("ssh: handshake failed: bad host key"));
    auto blob = kit::text::base64::Std.Decode(b64);
    ssh_string_free_char(b64);
    if (!blob) co_return Fail(kit::Error("ssh: handshake failed: bad host key"));
    auto parsed = KeyFromBlob(*blob);
    if (!parsed) co_return Fail(kit::Error::Wrap(parsed.error(), "ssh: handshake failed"));
    server_key_ = std::move(*parsed);
    KIT_CO_TRY(CheckHostKey());
    KIT_CO_TRY(co_await Authenticate(deadline));
    ev_ = ssh_event_new();
    if (!ev_ || ssh_event_add_session(ev_, s_) != SSH_OK) {
      co_return Fail(kit::Error("ssh: handshake failed: cannot watch the session"));
    }
    kit::async::Spawn(ex_, ReadPump(shared_from_this()));
    kit::async::Spawn(ex_, WritePump(shared_from_this()));
    co_return kit::Ok();
  }

  Task<Result<ConnPtr>> OpenChannel(std::string host, uint16_t port) override {
    if (!OnLoop(ex_)) {
      co_return co_await kit::async::RunOn(ex_, OpenChannel(std::move(host), port));
    }
    auto self = shared_from_this();
    if (dead_) co_return Fail(err_);
    ssh_channel ch = ssh_channel_new(s_);
    if (!ch) co_return Fail(kit::Error("ssh: open channel: " + LibError(s_)));
    for (;;) {
      if (dead_) {
        ssh_channel_free(ch);
        co_return Fail(err_);
      }
      Step step(*this);
      const int rc = ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0);
      step.Done();
      if (rc == SSH_OK) break;
      if (rc != SSH_AGAIN) {
        const bool refused = ssh_get_error_code(s_) == SSH_REQUEST_DENIED;
        std::string msg = LibError(s_);
        ssh_channel_free(ch);
        co_return Fail(kit::Error((refused ? "ssh: rejected: " : "ssh: open channel: ") + msg));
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
  bool Bridged() const override { return bridged_; }

  // ---- used by the channels, on the home loop ----

  const Executor& Loop() const { return ex_; }
  bool Dead() const { return dead_; }
  const kit::Error& Err() const { return err_; }
  Notify& Progress() { return progress_; }
  Notify& Drained() { return drained_; }
  bool OutputPending() const { return ssh_get_poll_flags(s_) & SSH_WRITE_PENDING; }
  kit::net::Socksaddr LocalAddr() const { return conn_->LocalAddr(); }
  std::string LastError() const { return LibError(s_); }

  // Wraps one library call: packets it handled may concern other channels, which then look
  // again; output it left behind is handed to the write pump, and output it flushed (any call
  // may) lets writers go on.
  class Step {
   public:
    explicit Step(SessionImpl& s) : s_(s), packets_(s.packet_count_.in_packets) {}
    void Done() {
      if (s_.packet_count_.in_packets != packets_) s_.progress_.Wake();
      if (s_.OutputPending()) {
        s_.out_ready_.Wake();
      } else {
        s_.drained_.Wake();
      }
    }

   private:
    SessionImpl& s_;
    uint64_t packets_;
  };

  // Frees a channel its user is done with. The library closes it and forgets it once the
  // server's close arrives (or with the session); nothing here waits.
  void ReleaseChannel(ssh_channel ch) {
    Step step(*this);
    ssh_channel_free(ch);
    step.Done();
  }

 private:
  static kit::Error SysError(const char* what) {
    return kit::Error(what, std::error_code(errno, std::system_category()));
  }

  // Calls `f` until it stops answering `again`, waiting for the socket in between.
  template <class F>
  Task<int> Drive(F f, int again, TimePoint deadline) {
    for (;;) {
      Step step(*this);
      const int rc = f();
      step.Done();
      if (rc != again) co_return rc;
      if (dead_) co_return SSH_ERROR;
      if (Passed(deadline)) {
        timed_out_ = true;
        co_return SSH_ERROR;
      }
      // Waits for the socket, at most one tick and never past the deadline.
      asio::steady_timer tick(ex_);
      tick.expires_after(kHandshakeTick);
      if (deadline != TimePoint{} && deadline < tick.expiry()) tick.expires_at(deadline);
      auto self = shared_from_this();
      tick.async_wait([self](boost::system::error_code ec) {
        if (!ec) self->watch_.cancel();
      });
      co_await watch_.async_wait(OutputPending() ? asio::posix::stream_descriptor::wait_write
                                                 : asio::posix::stream_descriptor::wait_read,
                                 kTuple);
      tick.cancel();
    }
  }

  kit::Error Failure(int) {
    if (timed_out_) return kit::Error("ssh: handshake failed: timed out");
    if (dead_ && !kit::Is(err_, kit::ErrClosed)) {
      return kit::Error::Wrap(err_, "ssh: handshake failed");
    }
    return kit::Error("ssh: handshake failed: " + LibError(s_));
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
    std::string tried = "none";
    if (!config_.password.empty()) {
      tried += " password";
      const int rc = co_await Drive(
          [this] { return ssh_userauth_password(s_, nullptr, config_.password.c_str()); },
          SSH_AUTH_AGAIN, deadline);
      if (rc == SSH_AUTH_SUCCESS) co_return kit::Ok();
      if (rc == SSH_AUTH_ERROR) co_return Fail(Failure(rc));
    }
    if (!config_.private_key.empty()) {
      tried += " publickey";
      // Decrypted on the blocking pool: a passphrase's key derivation takes a long while for a
      // loop thread.
      auto key = co_await kit::async::RunBlocking(
          [pem = config_.private_key,
           passphrase = config_.passphrase]() -> Result<std::shared_ptr<ssh_key_struct>> {
            ssh_key k = nullptr;
            if (ssh_pki_import_privkey_base64(pem.c_str(),
                                              passphrase.empty() ? nullptr : passphrase.c_str(),
                                              nullptr, nullptr, &k) != SSH_OK ||
                !k) {
              if (k) ssh_key_free(k);
              return Fail("cannot use the private key");
            }
            return std::shared_ptr<ssh_key_struct>(k, ssh_key_free);
          });
      if (!key)
        co_return Fail(kit::Error("ssh: handshake failed: ssh: cannot use the private key"));
      if (dead_) co_return Fail(Failure(SSH_ERROR));
      const int rc =
          co_await Drive([this, k = *key] { return ssh_userauth_publickey(s_, nullptr, k.get()); },
                         SSH_AUTH_AGAIN, deadline);
      if (rc == SSH_AUTH_SUCCESS) co_return kit::Ok();
      if (rc == SSH_AUTH_ERROR) co_return Fail(Failure(rc));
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
    // Ends the connection for the library too (its descriptor shares the socket or the pair).
    if (watch_.is_open()) ::shutdown(watch_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    watch_.cancel(ec);
    if (pair_.is_open()) {
      ::shutdown(pair_.native_handle(), SHUT_RDWR);
      pair_.cancel(ec);
    }
    progress_.Wake();
    drained_.Wake();
    out_ready_.Wake();
    conn_->Close();
  }

  // The end of the session as the library saw it, or none while it lives.
  bool LibraryFailed() {
    if (ssh_is_connected(s_) && !(ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      return false;
    }
    Die(kit::Error("ssh: " + LibError(s_)));
    return true;
  }

  // Handles input as it arrives: packets for the channels, window changes, the server's
  // requests and key re-exchange.
  static Task<void> ReadPump(std::shared_ptr<SessionImpl> self) {
    for (;;) {
      auto [ec] =
          co_await self->watch_.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
      if (self->dead_) co_return;
      (void)ec;
      for (int round = 0; round < kRoundsPerTurn; ++round) {
        const uint64_t before = self->socket_count_.in_bytes;
        Step step(*self);
        const int rc = ssh_event_dopoll(self->ev_, 0);
        step.Done();
        if (rc == SSH_ERROR || self->LibraryFailed()) {
          self->Die(kit::Error("ssh: " + self->LastError()));
          co_return;
        }
        if (self->socket_count_.in_bytes == before) break;
      }
      if (self->dead_) co_return;
      self->progress_.Wake();
    }
  }

  // Lets the library write what it holds whenever the socket takes more.
  static Task<void> WritePump(std::shared_ptr<SessionImpl> self) {
    for (;;) {
      while (!self->dead_ && !self->OutputPending()) co_await self->out_ready_.Wait();
      if (self->dead_) co_return;
      auto [ec] =
          co_await self->watch_.async_wait(asio::posix::stream_descriptor::wait_write, kTuple);
      if (self->dead_) co_return;
      (void)ec;
      Step step(*self);
      const int rc = ssh_event_dopoll(self->ev_, 0);
      step.Done();
      if (rc == SSH_ERROR || self->LibraryFailed()) {
        self->Die(kit::Error("ssh: " + self->LastError()));
        co_return;
      }
      self->drained_.Wake();
    }
  }

  // Bridge: the stream's bytes into the pair, for the library.
  static Task<void> BridgeDown(std::shared_ptr<SessionImpl> self) {
    std::vector<std::byte> buf(kBridgeChunk);
    for (;;) {
      auto n = co_await self->conn_->Read(buf);
      if (!n) {
        self->Die(n.error());
        co_return;
      }
      if (self->dead_) co_return;
      auto [ec, written] =
          co_await asio::async_write(self->pair_, asio::buffer(buf.data(), *n), kTuple);
      if (ec) {
        self->Die(kit::Error("ssh: bridge: " + ec.message()));
        co_return;
      }
    }
  }

  // Bridge: the library's bytes from the pair to the stream.
  static Task<void> BridgeUp(std::shared_ptr<SessionImpl> self) {
    std::vector<std::byte> buf(kBridgeChunk);
    for (;;) {
      auto [ec, n] = co_await self->pair_.async_read_some(asio::buffer(buf), kTuple);
      if (self->dead_) co_return;
      if (ec) {
        self->Die(ec == asio::error::eof ? kit::ErrEOF
                                         : kit::Error("ssh: bridge: " + ec.message()));
        co_return;
      }
      auto st = co_await self->conn_->Write(std::span<const std::byte>(buf.data(), n));
      if (!st) {
        self->Die(st.error());
        co_return;
      }
    }
  }

  Executor ex_;
  ConnPtr conn_;
  SessionConfig config_;
  ssh_session s_ = nullptr;
  ssh_event ev_ = nullptr;
  int lib_fd_ = -1;
  bool lib_owns_fd_ = false;
  bool bridged_ = false;
  bool timed_out_ = false;
  asio::posix::stream_descriptor watch_;  // the library's socket, for readiness
  asio::posix::stream_descriptor pair_;   // the bridge's end of the pair
  ssh_counter_struct socket_count_{};
  ssh_counter_struct packet_count_{};
  PublicKey server_key_;
  bool dead_ = false;
  std::atomic<bool> alive_{true};
  kit::Error err_;
  Notify progress_;   // packets were handled: look again
  Notify out_ready_;  // the library holds output
  Notify drained_;    // the library's output went out
};

ChannelConn::~ChannelConn() {
  if (!closed_) {
    // The last owner may go on any thread; the library is used on the session's loop only.
    asio::post(session_->Loop(), [s = session_, ch = ch_] { s->ReleaseChannel(ch); });
  }
}

const Executor& ChannelConn::Home() const { return session_->Loop(); }

Task<Result<size_t>> ChannelConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  if (ahead_pos_ < ahead_len_) {
    const size_t n = std::min(buf.size(), ahead_len_ - ahead_pos_);
    std::memcpy(buf.data(), ahead_.data() + ahead_pos_, n);
    ahead_pos_ += n;
    co_return n;
  }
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
    SessionImpl::Step step(*session_);
    // What the library holds for the channel: more than `buf` takes is read ahead, into a
    // buffer only as large as that was (a channel that gets little never holds a large one).
    const int held = ssh_channel_poll(ch_, 0);
    std::span<std::byte> into = buf;
    if (held > 0 && static_cast<size_t>(held) > buf.size()) {
      const size_t want = std::min(static_cast<size_t>(held), kReadAhead);
      if (ahead_.size() < want) ahead_.resize(want);
      into = std::span<std::byte>(ahead_.data(), want);
    }
    const int n = held == SSH_ERROR
                      ? SSH_ERROR
                      : ssh_channel_read_nonblocking(
                            ch_, into.data(),
                            static_cast<uint32_t>(std::min<size_t>(into.size(), 1u << 30)), 0);
    step.Done();
    if (n > 0) {
      if (into.data() == buf.data()) co_return static_cast<size_t>(n);
      const size_t given = std::min(buf.size(), static_cast<size_t>(n));
      std::memcpy(buf.data(), ahead_.data(), given);
      ahead_pos_ = given;
      ahead_len_ = static_cast<size_t>(n);
      co_return given;
    }
    if (n == SSH_EOF || ssh_channel_is_eof(ch_)) co_return Fail(kit::ErrEOF);
    if (n < 0) co_return Fail(kit::Error("ssh: channel read: " + session_->LastError()));
    if (ssh_channel_is_closed(ch_)) co_return Fail(kit::ErrEOF);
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
    if (session_->OutputPending()) {
      // The socket has not taken the last write yet: wait rather than queue without bound.
      co_await session_->Drained().Wait(wr_deadline_);
      if (session_->OutputPending() && !session_->Dead() && !closed_) continue;
    }
    const uint32_t chunk = static_cast<uint32_t>(std::min(buf.size(), kWriteChunk));
    SessionImpl::Step step(*session_);
    const int n = ssh_channel_write(ch_, buf.data(), chunk);
    step.Done();
    if (n > 0) {
      buf = buf.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0) {
      result = Fail(kit::Error("ssh: channel write: " + session_->LastError()));
      break;
    }
    // The server's window is full (or a key exchange runs): its answer arrives as input.
    co_await session_->Progress().Wait(wr_deadline_);
  }
  writing_ = false;
  session_->Drained().Wake();
  co_return result;
}

Status ChannelConn::CloseWrite() {
  kit::net::internal::RunOnOwnLoop(Home(), shared_from_this(), [](ChannelConn& c) {
    if (c.closed_ || c.session_->Dead()) return;
    // Sending never waits here (what the socket does not take stays with the library).
    SessionImpl::Step step(*c.session_);
    (void)ssh_channel_send_eof(c.ch_);
    step.Done();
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
    session->Close();
    co_return Fail(st.error());
  }
  if (auto st = co_await session->Establish(deadline); !st) {
    session->Close();
    co_return Fail(st.error());
  }
  co_return SessionPtr(std::move(session));
}

}  // namespace pelorix::protocol::ssh
