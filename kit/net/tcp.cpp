#include "kit/net/tcp.h"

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

class TcpConn final : public Conn,
                      public NativeStream,
                      public std::enable_shared_from_this<TcpConn> {
 public:
  // Asio offers the executor of a non-const socket only; reading it changes nothing.
  async::Executor Loop() const override { return const_cast<tcp::socket&>(sock_).get_executor(); }
  // `remote`: the peer's address when the caller already has it (from accept or connect);
  // `non_blocking`: the descriptor is already in non-blocking mode. Each spares a system call.
  explicit TcpConn(tcp::socket s, const tcp::endpoint* remote = nullptr, bool non_blocking = false)
      : sock_(std::move(s)),
        rd_(std::make_shared<OpQueue>(sock_.get_executor())),
        wr_(std::make_shared<OpQueue>(sock_.get_executor())) {
    boost::system::error_code ec;
    if (auto ep = sock_.local_endpoint(ec); !ec) local_ = FromEndpoint(ep);
    if (remote) {
      remote_ = FromEndpoint(*remote);
    } else if (auto ep = sock_.remote_endpoint(ec); !ec) {
      remote_ = FromEndpoint(ep);
    }
    if (!non_blocking) sock_.native_non_blocking(true, ec);
    fd_ = sock_.native_handle();
    caps_.native = this;
    internal::CountConnection(1);
  }
  ~TcpConn() override {
    CloseNow();
    internal::CountConnection(-1);
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (closed_) co_return Fail(Error::Wrap(ErrClosed, "read"));
    if (buf.empty()) co_return size_t{0};
    // The end of the stream stays the end: the reactor would otherwise wait for a readiness
    // edge that never comes again.
    if (eof_) co_return Fail(Error::Wrap(ErrEOF, "read"));
    if (rd_->Expired()) co_return Fail(Error::Wrap(ErrTimeout, "read"));
    OpQueue::Op op(*rd_);
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::bind_cancellation_slot(op.Slot(), kTuple));
    if (ec == asio::error::eof) eof_ = true;
    if (ec) co_return Fail(rd_->OpError(ec, op, "read"));
    co_return n;
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    if (closed_) co_return Fail(Error::Wrap(ErrClosed, "write"));
    if (wr_->Expired()) co_return Fail(Error::Wrap(ErrTimeout, "write"));
    OpQueue::Op op(*wr_);
    if (!wr_->TryLock() && !co_await wr_->Lock(op)) {
      co_return Fail(wr_->OpError(asio::error::operation_aborted, op, "write"));
    }
    struct Unlock {
      OpQueue* q;
      ~Unlock() { q->Unlock(); }
    } unlock{wr_.get()};
    if (closed_) co_return Fail(Error::Wrap(ErrClosed, "write"));
    if (buf.empty()) co_return Ok();
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(buf.data(), buf.size()),
                                              asio::bind_cancellation_slot(op.Slot(), kTuple));
    if (ec) co_return Fail(wr_->OpError(ec, op, "write"));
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

  Socksaddr LocalAddr() const override { return local_; }
  Socksaddr RemoteAddr() const override { return remote_; }

  void SetReadDeadline(TimePoint t) override {
    OnOwnLoop([t](TcpConn& c) { c.rd_->SetDeadline(t); });
  }
  void SetWriteDeadline(TimePoint t) override {
    OnOwnLoop([t](TcpConn& c) { c.wr_->SetDeadline(t); });
  }

  const Capabilities& Caps() const override { return caps_; }

  int NativeHandle() const override { return closed_ ? -1 : fd_; }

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

  void CloseNow() { internal::CloseOnce(closed_, *rd_, *wr_, sock_); }

  tcp::socket sock_;
  std::shared_ptr<OpQueue> rd_, wr_;
  bool closed_ = false;
  bool eof_ = false;
  int fd_ = -1;
  Socksaddr local_, remote_;
  Capabilities caps_;
};

class TcpListenerImpl final : public TcpListener,
                              public std::enable_shared_from_this<TcpListenerImpl> {
 public:
  explicit TcpListenerImpl(tcp::acceptor a) : acc_(std::move(a)) {
    boost::system::error_code ec;
    if (auto ep = acc_.local_endpoint(ec); !ec) addr_ = FromEndpoint(ep);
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
    boost::system::error_code ec;
    // Non-blocking from here on, so that accept returns at once when nobody waits; the
    // asynchronous accepts work the same in that mode.
    if (!acc_.non_blocking()) acc_.non_blocking(true, ec);
    if (ec) return ConnPtr();
    tcp::socket s(std::move(loop));
    tcp::endpoint peer;
    acc_.accept(s, peer, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return ConnPtr();
    if (ec) return Fail(FromCode(ec, "accept"));
    return std::make_shared<TcpConn>(std::move(s), &peer);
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
  Task<Result<ConnPtr>> AcceptOnLoop(asio::any_io_executor loop) {
    if (closed_.load()) co_return Fail(Error::Wrap(ErrClosed, "accept"));
    tcp::endpoint peer;
    auto [ec, s] = co_await acc_.async_accept(loop, peer, kTuple);
    if (closed_.load()) co_return Fail(Error::Wrap(ErrClosed, "accept"));
    if (ec) co_return Fail(FromCode(ec, "accept"));
    co_return std::make_shared<TcpConn>(std::move(s), &peer);
  }

  void CloseNow() {
    if (closed_.exchange(true)) return;
    boost::system::error_code ec;
    acc_.close(ec);
  }

  tcp::acceptor acc_;
  Socksaddr addr_;
  // Set on the loop; read by Accept and the destructor.
  std::atomic<bool> closed_{false};
};

// Connects one socket to one endpoint, ending early with the context.
Task<Result<tcp::socket>> ConnectOne(const async::ContextPtr& ctx, const tcp::endpoint& ep,
                                     const SocketOptions& o) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  KIT_CO_ASSIGN_OR_RETURN(int fd, internal::OpenSocket(ep.protocol().family(), SOCK_STREAM, o));
  s.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Fail(FromCode(ec, "open socket"));
  }
  // Non-blocking once, for the connect and for the connection after it.
  s.native_non_blocking(true, ec);
  if (ec) co_return Fail(FromCode(ec, "open socket"));
  KIT_CO_TRY(internal::ApplyPreConnect(s.native_handle(), ep.address().is_v6(), true, o,
                                       IpAddr(ep.address())));
  if (o.bind_address.IsValid() || o.bind_port != 0) {
    auto local = o.bind_address.IsValid()
                     ? o.bind_address.Asio()
                     : (ep.address().is_v6() ? IpAddr::Any6().Asio() : IpAddr::Any4().Asio());
    s.bind(tcp::endpoint(local, o.bind_port), ec);
    if (ec) co_return Fail(FromCode(ec, "bind"));
  }
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (s.async_connect(ep, kTuple) || ctx->Wait());
  if (r.index() == 1) co_return Fail(Error::Wrap(ctx->Err(), "dial"));
  ec = std::get<0>(std::get<0>(r));
  if (ec) co_return Fail(FromCode(ec, fmt::format("dial tcp {}", ep.address().to_string())));
  KIT_CO_TRY(internal::ApplyConnected(s.native_handle(), o));
  co_return std::move(s);
}

}  // namespace

ConnPtr NewTcpConn(tcp::socket socket) { return std::make_shared<TcpConn>(std::move(socket)); }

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
      co_return std::make_shared<TcpConn>(std::move(*s),
                                          ep.address().is_unspecified() ? nullptr : &ep, true);
    }
    errors.push_back(s.error());
    if (ctx->Done()) break;
  }
  co_return Fail(Join(std::move(errors)));
}

}  // namespace kit::net
