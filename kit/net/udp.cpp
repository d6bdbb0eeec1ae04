#include "kit/net/udp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/net/endpoint.h"
#include "kit/net/internal/loop_bound.h"
#include "kit/net/internal/op_queue.h"
#include "kit/net/memory_trim.h"

namespace kit::net {

namespace asio = boost::asio;
using asio::ip::udp;
using internal::kTuple;
using internal::OnLoop;
using internal::OpQueue;

namespace {

// Datagrams read or written at once in a row before one goes through the loop.
constexpr int kQuickRun = 32;

class UdpConn final : public PacketConn, public std::enable_shared_from_this<UdpConn> {
 public:
  UdpConn(udp::socket s, bool connected)
      : sock_(std::move(s)),
        connected_(connected),
        rd_(std::make_shared<OpQueue>(sock_.get_executor())),
        wr_(std::make_shared<OpQueue>(sock_.get_executor())) {
    boost::system::error_code ec;
    // Only the synchronous attempts below see this: they must never block the loop.
    sock_.non_blocking(true, ec);
    if (auto ep = sock_.local_endpoint(ec); !ec) local_ = FromEndpoint(ep);
    if (connected_) {
      if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = FromEndpoint(ep);
    }
    internal::CountConnection(1);
  }
  ~UdpConn() override {
    CloseNow();
    internal::CountConnection(-1);
  }

  Task<Result<Packet>> ReadFrom(std::span<std::byte> buf) override {
    if (closed_) co_return Fail(Error::Wrap("read", ErrClosed));
    if (rd_->Expired()) co_return Fail(Error::Wrap("read", ErrTimeout));
    Packet p;
    // What has arrived is taken at once: a datagram costs no trip through the loop while they
    // keep coming. Every so often one goes through the loop anyway, so that a steady stream
    // cannot keep the loop's other work waiting.
    if (readers_ == 0 && ++quick_reads_ < kQuickRun) {
      boost::system::error_code ec;
      size_t n = 0;
      udp::endpoint from;
      if (connected_) {
        n = sock_.receive(asio::buffer(buf.data(), buf.size()), 0, ec);
      } else {
        n = sock_.receive_from(asio::buffer(buf.data(), buf.size()), from, 0, ec);
      }
      if (!ec) {
        p.size = n;
        p.from = connected_ ? remote_ : FromEndpoint(from).Unwrap();
        co_return p;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return Fail(FromCode(ec, "read"));
      }
    }
    quick_reads_ = 0;
    OpQueue::Op op(*rd_);
    struct Pending {
      int& n;
      explicit Pending(int& c) : n(c) { ++n; }
      ~Pending() { --n; }
    } pending(readers_);
    if (connected_) {
      auto [ec, n] = co_await sock_.async_receive(asio::buffer(buf.data(), buf.size()),
                                                  asio::bind_cancellation_slot(op.Slot(), kTuple));
      if (ec) co_return Fail(rd_->OpError(ec, op, "read"));
      p.size = n;
      p.from = remote_;
    } else {
      udp::endpoint from;
      auto [ec, n] =
          co_await sock_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                            asio::bind_cancellation_slot(op.Slot(), kTuple));
      if (ec) co_return Fail(rd_->OpError(ec, op, "read"));
      p.size = n;
      p.from = FromEndpoint(from).Unwrap();
    }
    co_return p;
  }

  Task<Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    if (closed_) co_return Fail(Error::Wrap("write", ErrClosed));
    if (wr_->Expired()) co_return Fail(Error::Wrap("write", ErrTimeout));
    udp::endpoint ep;
    if (!connected_) {
      if (!to.IsIp()) co_return Fail(Errorf("write to {}: not an IP address", to.ToString()));
      auto dest = to.Unwrap();
      ep = UdpEndpoint(dest);
      // An IPv6 socket reaches IPv4 peers through mapped addresses.
      if (local_.Addr().Is6() && dest.Addr().Is4()) {
        ep = udp::endpoint(
            asio::ip::make_address_v6(asio::ip::v4_mapped, dest.Addr().Asio().to_v4()),
            dest.Port());
      }
    }
    boost::system::error_code ec;
    size_t n = 0;
    // Sent at once when the socket takes it and no earlier datagram waits: a datagram costs no
    // trip through the loop (but for one now and then, as for reads).
    if (writers_ == 0 && ++quick_writes_ < kQuickRun) {
      if (connected_) {
        n = sock_.send(asio::buffer(buf.data(), buf.size()), 0, ec);
      } else {
        n = sock_.send_to(asio::buffer(buf.data(), buf.size()), ep, 0, ec);
      }
      if (!ec) {
        if (n != buf.size())
          co_return Fail(Errorf("write: short datagram ({} of {})", n, buf.size()));
        co_return Ok();
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return Fail(FromCode(ec, "write"));
      }
    }
    quick_writes_ = 0;
    OpQueue::Op op(*wr_);
    struct Pending {
      int& n;
      explicit Pending(int& c) : n(c) { ++n; }
      ~Pending() { --n; }
    } pending(writers_);
    if (connected_) {
      std::tie(ec, n) = co_await sock_.async_send(asio::buffer(buf.data(), buf.size()),
                                                  asio::bind_cancellation_slot(op.Slot(), kTuple));
    } else {
      std::tie(ec, n) =
          co_await sock_.async_send_to(asio::buffer(buf.data(), buf.size()), ep,
                                       asio::bind_cancellation_slot(op.Slot(), kTuple));
    }
    if (ec) co_return Fail(wr_->OpError(ec, op, "write"));
    if (n != buf.size()) co_return Fail(Errorf("write: short datagram ({} of {})", n, buf.size()));
    co_return Ok();
  }

  void Close() override {
    if (!OnLoop(sock_.get_executor())) {
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
      return;
    }
    CloseNow();
  }

  Socksaddr LocalAddr() const override { return local_; }

  void SetReadDeadline(TimePoint t) override {
    OnOwnLoop([t](UdpConn& c) { c.rd_->SetDeadline(t); });
  }
  void SetWriteDeadline(TimePoint t) override {
    OnOwnLoop([t](UdpConn& c) { c.wr_->SetDeadline(t); });
  }

 private:
  template <class Fn>
  void OnOwnLoop(Fn fn) {
    internal::RunOnOwnLoop(sock_.get_executor(), shared_from_this(), fn);
  }

  void CloseNow() { internal::CloseOnce(closed_, *rd_, *wr_, sock_); }

  udp::socket sock_;
  bool connected_;
  std::shared_ptr<OpQueue> rd_, wr_;
  bool closed_ = false;
  int readers_ = 0, writers_ = 0;           // operations waiting on the loop
  int quick_reads_ = 0, quick_writes_ = 0;  // done at once since the last wait on the loop
  Socksaddr local_, remote_;
};

Result<udp::socket> Open(asio::any_io_executor loop, bool v6, const SocketOptions& o,
                         const IpAddr& dest) {
  udp::socket s(loop);
  boost::system::error_code ec;
  const udp protocol = v6 ? udp::v6() : udp::v4();
  KIT_ASSIGN_OR_RETURN(int fd, internal::OpenSocket(protocol.family(), SOCK_DGRAM, o));
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(FromCode(ec, "open udp socket"));
  }
  KIT_TRY(internal::ApplyPreConnect(s.native_handle(), v6, false, o, dest));
  return s;
}

}  // namespace

Result<PacketConnPtr> ListenUdp(asio::any_io_executor loop, const Socksaddr& addr,
                                const SocketOptions& o) {
  if (!addr.IsIp()) return Fail(Errorf("listen: {} is not an IP address", addr.ToString()));
  KIT_ASSIGN_OR_RETURN(udp::socket s, Open(loop, addr.Addr().Is6(), o, {}));
  boost::system::error_code ec;
  s.bind(UdpEndpoint(addr), ec);
  if (ec) return Fail(FromCode(ec, fmt::format("listen udp {}", addr.ToString())));
  return std::make_shared<UdpConn>(std::move(s), false);
}

Result<PacketConnPtr> DialUdp(asio::any_io_executor loop, const Socksaddr& dest,
                              const SocketOptions& o) {
  if (!dest.IsIp()) return Fail(Errorf("dial udp: {} is not an IP address", dest.ToString()));
  auto d = dest.Unwrap();
  KIT_ASSIGN_OR_RETURN(udp::socket s, Open(loop, d.Addr().Is6(), o, d.Addr()));
  boost::system::error_code ec;
  if (o.bind_address.IsValid() || o.bind_port != 0) {
    auto local = o.bind_address.IsValid()
                     ? o.bind_address.Asio()
                     : (d.Addr().Is6() ? IpAddr::Any6().Asio() : IpAddr::Any4().Asio());
    s.bind(udp::endpoint(local, o.bind_port), ec);
    if (ec) return Fail(FromCode(ec, "bind"));
  }
  s.connect(UdpEndpoint(d), ec);
  if (ec) return Fail(FromCode(ec, fmt::format("dial udp {}", d.ToString())));
  return std::make_shared<UdpConn>(std::move(s), true);
}

}  // namespace kit::net
