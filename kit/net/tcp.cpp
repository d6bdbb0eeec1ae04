#include "kit/net/tcp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "kit/async/after_func.h"
#include "kit/async/loop_work.h"
#include "kit/async/runtime.h"
#include "kit/net/endpoint.h"
#include "kit/net/internal/loop_bound.h"
#include "kit/net/internal/op_queue.h"
#include "kit/net/listen_error.h"
#include "kit/net/memory_trim.h"

namespace kit::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using internal::kTuple;
using internal::OnLoop;
using internal::OpQueue;

namespace {

Error Errno(int e, std::string_view what) {
  return FromCode(std::error_code(e, std::system_category()), what);
}

// Asio's own view of a socket, which it otherwise completes with system calls of its own.
struct SocketState : tcp::socket {
  static auto& Of(tcp::socket& s) { return (s.*&SocketState::impl_).get_implementation(); }
};

// Tells Asio what is already true of a descriptor this file made with SOCK_NONBLOCK: it is in
// non-blocking mode (Asio would switch it with an ioctl), and, unless `shared` (handed to
// another process or duplicated), nobody holds a duplicate of it, so that closing it takes it
// out of the loop's epoll set without an explicit removal, as for the sockets Asio opens itself.
// A socket marked shared keeps the explicit removal: the epoll set keeps a descriptor's entry
// for as long as any duplicate keeps the kernel's socket open.
void MarkOwnSocket(tcp::socket& s, bool shared) {
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  namespace ops = asio::detail::socket_ops;
  auto& impl = SocketState::Of(s);
  impl.state_ |= ops::internal_non_blocking;
  if (shared) {
    impl.state_ |= ops::possible_dup;
  } else {
    impl.state_ &= static_cast<ops::state_type>(~ops::possible_dup);
  }
#else
  (void)shared;
  boost::system::error_code ec;
  s.native_non_blocking(true, ec);
#endif
}

// What the maker of a connection already knows of its socket; each item spares a system call.
struct Known {
  const tcp::endpoint* remote = nullptr;  // the peer (from accept or connect)
  const Socksaddr* local = nullptr;       // the local address (from accept)
  bool non_blocking = false;              // made non-blocking, and marked so (MarkOwnSocket)
  bool readable = false;                  // may have bytes waiting already (a fresh accept)
};

class TcpConn final : public Conn,
                      public NativeStream,
                      public std::enable_shared_from_this<TcpConn> {
 public:
  // Asio offers the executor of a non-const socket only; reading it changes nothing.
  async::Executor Loop() const override { return const_cast<tcp::socket&>(sock_).get_executor(); }
  explicit TcpConn(tcp::socket s, Known known = {})
      : sock_(std::move(s)),
        rd_(std::make_shared<OpQueue>(sock_.get_executor())),
        wr_(std::make_shared<OpQueue>(sock_.get_executor())),
        maybe_readable_(known.readable) {
    boost::system::error_code ec;
    if (known.local) {
      local_ = *known.local;
      local_known_.store(true, std::memory_order_release);
    }
    if (known.remote) {
      remote_ = FromEndpoint(*known.remote);
    } else if (auto ep = sock_.remote_endpoint(ec); !ec) {
      remote_ = FromEndpoint(ep);
    }
    if (!known.non_blocking) sock_.native_non_blocking(true, ec);
    fd_ = sock_.native_handle();
    caps_.native = this;
    internal::CountConnection(1);
    setup_->fetch_add(1, std::memory_order_relaxed);
  }
  ~TcpConn() override {
    CloseNow();
    internal::CountConnection(-1);
    SetupDone();
  }

  void SetupDone() override {
    if (!setup_done_.exchange(true, std::memory_order_relaxed)) {
      setup_->fetch_sub(1, std::memory_order_relaxed);
    }
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (closed_) co_return Fail(Error::Wrap(ErrClosed, "read"));
    if (buf.empty()) co_return size_t{0};
    // The end of the stream stays the end: the reactor would otherwise wait for a readiness
    // edge that never comes again.
    if (eof_) co_return Fail(Error::Wrap(ErrEOF, "read"));
    if (rd_->Expired()) co_return Fail(Error::Wrap(ErrTimeout, "read"));
    // Bytes that may be waiting already are taken without a turn of the loop, and so are those
    // of a read with a deadline (a handshake's), whose timer would otherwise be armed first;
    // any other read of a socket last seen drained is left to the loop.
    if (maybe_readable_ || rd_->HasDeadline()) {
      for (;;) {
        const ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
        if (got > 0) {
          maybe_readable_ = static_cast<size_t>(got) == buf.size();
          co_return static_cast<size_t>(got);
        }
        if (got == 0) {
          eof_ = true;
          co_return Fail(Error::Wrap(ErrEOF, "read"));
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Fail(Errno(errno, "read"));
        maybe_readable_ = false;
        break;
      }
    }
    OpQueue::Op op(*rd_);
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::bind_cancellation_slot(op.Slot(), kTuple));
    if (ec == asio::error::eof) eof_ = true;
    if (ec) co_return Fail(rd_->OpError(ec, op, "read"));
    maybe_readable_ = n == buf.size();
    co_return n;
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (closed_) co_return Fail(Error::Wrap(ErrClosed, "write"));
    if (wr_->Expired()) co_return Fail(Error::Wrap(ErrTimeout, "write"));
    // The deadline's timer is armed only for a write that waits (for the lock or for room).
    std::optional<OpQueue::Op> op;
    if (!wr_->TryLock()) {
      op.emplace(*wr_);
      if (!co_await wr_->Lock(*op)) {
        co_return Fail(wr_->OpError(asio::error::operation_aborted, *op, "write"));
      }
    }
    struct Unlock {
      OpQueue* q;
      ~Unlock() { q->Unlock(); }
    } unlock{wr_.get()};
    if (closed_) co_return Fail(Error::Wrap(ErrClosed, "write"));
    // What the socket's buffer takes goes at once, without a turn of the loop; the loop waits
    // only for room for the rest.
    while (!buf.empty()) {
      const ssize_t sent = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
      if (sent >= 0) {
        buf = buf.subspan(static_cast<size_t>(sent));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      co_return Fail(Errno(errno, "write"));
    }
    if (buf.empty()) co_return Ok();
    if (!op) op.emplace(*wr_);
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(buf.data(), buf.size()),
                                              asio::bind_cancellation_slot(op->Slot(), kTuple));
    if (ec) co_return Fail(wr_->OpError(ec, *op, "write"));
    co_return Ok();
  }

  Status CloseWrite() override {
    if (closed_) return Fail(Error::Wrap(ErrClosed, "close write"));
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) return Fail(FromCode(ec, "close write"));
    return Ok();
  }

  void Close() override {
    if (!OnLoop(sock_.get_executor())) {
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
      return;
    }
    CloseNow();
  }

  // Asked of the kernel on first use (many connections never need it); empty when first asked
  // after the close.
  Socksaddr LocalAddr() const override {
    if (local_known_.load(std::memory_order_acquire)) return local_;
    // Any thread may ask: the lock keeps the close from reusing the descriptor meanwhile.
    std::lock_guard lock(local_mu_);
    if (local_known_.load(std::memory_order_relaxed) || fd_closed_) return local_;
    sockaddr_storage raw{};
    socklen_t len = sizeof(raw);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&raw), &len) == 0) {
      tcp::endpoint ep;
      const size_t size = std::min<size_t>(len, ep.capacity());
      std::memcpy(ep.data(), &raw, size);
      ep.resize(size);
      local_ = FromEndpoint(ep);
      local_known_.store(true, std::memory_order_release);
    }
    return local_;
  }
  Socksaddr RemoteAddr() const override { return remote_; }

  void SetReadDeadline(TimePoint t) override {
    OnOwnLoop([t](TcpConn& c) { c.rd_->SetDeadline(t); });
  }
  void SetWriteDeadline(TimePoint t) override {
    OnOwnLoop([t](TcpConn& c) { c.wr_->SetDeadline(t); });
  }

  const Capabilities& Caps() const override { return caps_; }

  int NativeHandle() const override { return closed_ ? -1 : fd_; }
  int Duplicate() override {
    if (closed_) {
      errno = EBADF;
      return -1;
    }
    MarkOwnSocket(sock_, true);
    return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  }

  Task<Status> WaitReadable() override { return Wait(tcp::socket::wait_read, *rd_, "read"); }
  Task<Status> WaitWritable() override { return Wait(tcp::socket::wait_write, *wr_, "write"); }

  bool TryLockWriter() override { return !closed_ && wr_->TryLock(); }

  Task<Status> LockWriter() override {
    if (closed_) co_return Fail(Error::Wrap(ErrClosed, "write"));
    if (wr_->Expired()) co_return Fail(Error::Wrap(ErrTimeout, "write"));
    OpQueue::Op op(*wr_);
    if (!wr_->TryLock() && !co_await wr_->Lock(op)) {
      co_return Fail(wr_->OpError(asio::error::operation_aborted, op, "write"));
    }
    co_return Ok();
  }

  void UnlockWriter() override { wr_->Unlock(); }

  Result<size_t> TryRead(std::span<std::byte> buf) override {
    if (closed_) return Fail(Error::Wrap(ErrClosed, "read"));
    if (rd_->Expired()) return Fail(Error::Wrap(ErrTimeout, "read"));
    if (buf.empty()) return 0;
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(Error::Wrap(ErrEOF, "read"));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return Fail(FromCode(std::error_code(errno, std::system_category()), "read"));
    }
  }

 private:
  Task<Status> Wait(tcp::socket::wait_type type, OpQueue& q, const char* what) {
    if (closed_) co_return Fail(Error::Wrap(ErrClosed, what));
    if (q.Expired()) co_return Fail(Error::Wrap(ErrTimeout, what));
    OpQueue::Op op(q);
    auto [ec] = co_await sock_.async_wait(type, asio::bind_cancellation_slot(op.Slot(), kTuple));
    if (ec) co_return Fail(q.OpError(ec, op, what));
    co_return Ok();
  }

  template <class Fn>
  void OnOwnLoop(Fn fn) {
    internal::RunOnOwnLoop(sock_.get_executor(), shared_from_this(), fn);
  }

  void CloseNow() {
    if (closed_) return;
    std::lock_guard lock(local_mu_);
    fd_closed_ = true;
    internal::CloseOnce(closed_, *rd_, *wr_, sock_);
  }

  tcp::socket sock_;
  std::shared_ptr<OpQueue> rd_, wr_;
  bool closed_ = false;
  bool eof_ = false;
  // Bytes may be waiting: none was seen missing since the socket was made or a read filled
  // the whole buffer.
  bool maybe_readable_ = false;
  int fd_ = -1;
  // Written once, under local_mu_, before local_known_ is set.
  mutable Socksaddr local_;
  mutable std::atomic<bool> local_known_{false};
  mutable std::mutex local_mu_;
  bool fd_closed_ = false;  // under local_mu_
  Socksaddr remote_;
  Capabilities caps_;
  const async::SetupCount setup_ = async::SetupCounter(Loop());
  std::atomic<bool> setup_done_{false};
};

class TcpListenerImpl final : public TcpListener,
                              public std::enable_shared_from_this<TcpListenerImpl> {
 public:
  explicit TcpListenerImpl(tcp::acceptor a) : acc_(std::move(a)) {
    boost::system::error_code ec;
    if (auto ep = acc_.local_endpoint(ec); !ec) {
      addr_ = FromEndpoint(ep);
      protocol_ = ep.protocol();
      // Bound to one address, the listener gives its accepted sockets that local address.
      specific_ = !ep.address().is_unspecified();
    }
    // New connections are work its loop should not keep waiting behind a bulk copy.
    watched_fd_ = acc_.native_handle();
    async::Watch(acc_.get_executor(), watched_fd_);
  }
  ~TcpListenerImpl() override { CloseNow(); }

  Task<Result<ConnPtr>> Accept() override { return Accept(acc_.get_executor()); }

  Task<Result<ConnPtr>> Accept(asio::any_io_executor loop) override {
    if (!OnLoop(acc_.get_executor())) {
      // The socket is only touched from its own loop.
      co_return co_await async::RunOn(acc_.get_executor(), AcceptOnLoop(std::move(loop)));
    }
    co_return co_await AcceptOnLoop(std::move(loop));
  }

  Result<ConnPtr> TryAccept(asio::any_io_executor loop) override {
    if (closed_.load() || !OnLoop(acc_.get_executor())) return ConnPtr();
    return AcceptNow(loop);
  }

  Socksaddr Addr() const override { return addr_; }

  void Close() override {
    if (!OnLoop(acc_.get_executor())) {
      asio::post(acc_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
      return;
    }
    CloseNow();
  }

 private:
  // Takes a waiting connection; waits for one only once the queue was seen empty, so that a
  // wave taken with TryAccept costs no failed accept more than the one that ended it.
  Task<Result<ConnPtr>> AcceptOnLoop(asio::any_io_executor loop) {
    for (;;) {
      if (closed_.load()) co_return Fail(Error::Wrap(ErrClosed, "accept"));
      if (!drained_) {
        auto c = AcceptNow(loop);
        if (!c || *c) co_return c;
      }
      auto [ec] = co_await acc_.async_wait(tcp::acceptor::wait_read, kTuple);
      if (closed_.load()) co_return Fail(Error::Wrap(ErrClosed, "accept"));
      if (ec) co_return Fail(FromCode(ec, "accept"));
      drained_ = false;
    }
  }

  // A connection waiting to be accepted, made non-blocking by the accept itself, onto `loop`;
  // null when none is (and the queue is then known to be drained).
  Result<ConnPtr> AcceptNow(const asio::any_io_executor& loop) {
    sockaddr_storage peer{};
    for (;;) {
      socklen_t len = sizeof(peer);
      const int fd = ::accept4(acc_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int e = errno;
        // A connection reset while it waited is passed over, as Asio's accept does.
        if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          drained_ = true;
          return ConnPtr();
        }
        return Fail(Errno(e, "accept"));
      }
      tcp::endpoint remote;
      const size_t size = std::min<size_t>(len, remote.capacity());
      std::memcpy(remote.data(), &peer, size);
      remote.resize(size);
      tcp::socket s(loop);
      boost::system::error_code ec;
      s.assign(protocol_, fd, ec);
      if (ec) {
        ::close(fd);
        return Fail(FromCode(ec, "accept"));
      }
      MarkOwnSocket(s, false);
      Known known;
      known.remote = &remote;
      // Known now, for whoever serves the connection from this loop.
      Socksaddr local = addr_;
      if (!specific_) {
        if (auto ep = s.local_endpoint(ec); !ec) local = FromEndpoint(ep);
      }
      known.local = &local;
      known.non_blocking = true;
      known.readable = true;
      return std::make_shared<TcpConn>(std::move(s), known);
    }
  }

  void CloseNow() {
    if (closed_.exchange(true)) return;
    async::Unwatch(acc_.get_executor(), watched_fd_);
    boost::system::error_code ec;
    acc_.close(ec);
  }

  tcp::acceptor acc_;
  Socksaddr addr_;
  tcp protocol_ = tcp::v4();
  bool specific_ = false;
  // The accept queue was found empty: the next accept waits for readiness first. On the loop.
  bool drained_ = false;
  int watched_fd_ = -1;
  // Set on the loop; read by Accept and the destructor.
  std::atomic<bool> closed_{false};
};

// Connects one socket to one endpoint, ending early with the context.
Task<Result<tcp::socket>> ConnectOne(const async::ContextPtr& ctx, const tcp::endpoint& ep,
                                     const SocketOptions& o) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  // Non-blocking from the start, for the connect and for the connection after it.
  KIT_CO_ASSIGN_OR_RETURN(
      int fd, internal::OpenSocket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK, o));
  s.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Fail(FromCode(ec, "open socket"));
  }
  MarkOwnSocket(s, o.control_shares_descriptor);
  KIT_CO_TRY(internal::ApplyPreConnect(s.native_handle(), ep.address().is_v6(), true, o,
                                       IpAddr(ep.address())));
  if (o.bind_address.IsValid() || o.bind_port != 0) {
    auto local = o.bind_address.IsValid()
                     ? o.bind_address.Asio()
                     : (ep.address().is_v6() ? IpAddr::Any6().Asio() : IpAddr::Any4().Asio());
    s.bind(tcp::endpoint(local, o.bind_port), ec);
    if (ec) co_return Fail(FromCode(ec, "bind"));
  }
  // Connected here rather than by Asio's connect, which polls the socket once more before it
  // asks for the outcome.
  // The endpoint as the user knows it: address and port, an IPv6 address in brackets.
  const auto dialed = [&ep] {
    return fmt::format("dial tcp {}", Socksaddr(IpAddr(ep.address()), ep.port()).Unwrap());
  };
  const auto dial_error = [&dialed](int e) { return Errno(e, dialed()); };
  bool connected = ::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0;
  if (!connected && errno != EINPROGRESS && errno != EINTR) co_return Fail(dial_error(errno));
  if (!connected && ep.address().is_loopback()) {
    // The loopback device has usually completed the handshake by the time the call returns:
    // asking again spares the wait, and with it the write interest that would otherwise stay
    // in the loop's poll set and wake it for nothing whenever the socket is waited on.
    if (::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0 ||
        errno == EISCONN) {
      connected = true;
    } else if (errno != EALREADY && errno != EINPROGRESS && errno != EINTR) {
      co_return Fail(dial_error(errno));
    }
  }
  if (!connected) {
    // The wait ends early when the context ends (from whichever thread ends it, through this
    // loop) or the caller is cancelled; no task of its own, so a connect that completes at
    // once costs no extra turns of the loop.
    struct Waiting {
      tcp::socket* socket;  // null once the wait is over; read and written on the loop only
    };
    auto waiting = std::make_shared<Waiting>(Waiting{&s});
    // Withdrawn with this frame, which the loop's end may destroy while it waits.
    async::ScopedAfterFunc stop(ctx->AfterFunc([ex, weak = std::weak_ptr(waiting)] {
      asio::post(ex, [weak] {
        boost::system::error_code ignored;
        if (auto w = weak.lock(); w && w->socket) w->socket->cancel(ignored);
      });
    }));
    auto [wait_ec] = co_await s.async_wait(tcp::socket::wait_write, kTuple);
    waiting->socket = nullptr;
    stop.Stop();
    if (ctx->Done()) co_return Fail(Error::Wrap(ctx->Err(), "dial"));
    if (wait_ec) {
      co_return Fail(FromCode(wait_ec, dialed()));
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) co_return Fail(dial_error(err));
  }
  KIT_CO_TRY(internal::ApplyConnected(s.native_handle(), o));
  co_return std::move(s);
}

}  // namespace

ConnPtr NewTcpConn(tcp::socket socket) {
  boost::system::error_code ec;
  Socksaddr local;
  Known known;
  if (auto ep = socket.local_endpoint(ec); !ec) {
    local = FromEndpoint(ep);
    known.local = &local;
  }
  return std::make_shared<TcpConn>(std::move(socket), known);
}

Result<TcpListenerPtr> ListenTcp(asio::any_io_executor loop, const Socksaddr& addr,
                                 const SocketOptions& o) {
  if (!addr.IsIp()) return Fail(Errorf("listen: {} is not an IP address", addr.ToString()));
  tcp::endpoint ep = TcpEndpoint(addr);
  tcp::acceptor acc(loop);
  boost::system::error_code ec;
  KIT_ASSIGN_OR_RETURN(int fd, internal::OpenSocket(ep.protocol().family(), SOCK_STREAM, o));
  acc.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(FromCode(ec, "listen"));
  }
  SocketOptions pre = o;
  pre.reuse_address = true;  // a restarted listener must not wait for TIME_WAIT to clear
  pre.tcp_fast_open = false;
  KIT_TRY(internal::ApplyPreConnect(acc.native_handle(), ep.address().is_v6(), true, pre, {}));
  if (o.tcp_fast_open) {
    int qlen = 256;
    if (::setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen)) != 0) {
      return Fail(Error("set TCP_FASTOPEN", std::error_code(errno, std::system_category())));
    }
  }
  // Set once here rather than on every accepted socket: Linux copies TCP_NODELAY and the
  // keep-alive settings of a listening socket to the sockets it accepts.
  KIT_TRY(internal::ApplyConnected(acc.native_handle(), o));
  acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  // Accepts return at once when nobody waits; the loop waits for readiness instead.
  if (!ec) acc.non_blocking(true, ec);
  if (ec) {
    return Fail(
        MarkListenFailure(FromCode(ec, fmt::format("listen tcp {}", addr.ToString())), addr));
  }
  return std::make_shared<TcpListenerImpl>(std::move(acc));
}

Task<Result<ConnPtr>> DialTcp(async::ContextPtr ctx, Socksaddr dest) {
  return DialTcp(std::move(ctx), std::move(dest), SocketOptions{});
}

Task<Result<ConnPtr>> DialTcp(async::ContextPtr ctx, Socksaddr dest, SocketOptions o) {
  if (!ctx) ctx = async::Context::Background();
  if (!dest.IsValid()) co_return Fail(Errorf("dial: invalid address \"{}\"", dest.ToString()));
  if (ctx->Done()) co_return Fail(Error::Wrap(ctx->Err(), "dial"));
  std::vector<tcp::endpoint> eps;
  if (dest.IsIp()) {
    eps.push_back(TcpEndpoint(dest.Unwrap()));
  } else {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto r = co_await (resolver.async_resolve(dest.Fqdn(), std::to_string(dest.Port()), kTuple) ||
                       ctx->Wait());
    if (r.index() == 1) co_return Fail(Error::Wrap(ctx->Err(), "dial"));
    auto& [ec, results] = std::get<0>(r);
    if (ec) co_return Fail(FromCode(ec, fmt::format("lookup {}", dest.Fqdn())));
    for (const auto& e : results) eps.push_back(e.endpoint());
  }
  std::vector<Error> errors;
  for (const auto& ep : eps) {
    auto s = co_await ConnectOne(ctx, ep, o);
    // A connect to the unspecified address reaches a local one: only the kernel knows which.
    if (s) {
      Known known;
      known.remote = ep.address().is_unspecified() ? nullptr : &ep;
      known.non_blocking = true;
      co_return std::make_shared<TcpConn>(std::move(*s), known);
    }
    errors.push_back(s.error());
    if (ctx->Done()) break;
  }
  co_return Fail(Join(std::move(errors)));
}

}  // namespace kit::net
