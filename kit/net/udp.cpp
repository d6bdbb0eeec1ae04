#include "kit/net/udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "kit/net/endpoint.h"
#include "kit/net/internal/loop_bound.h"
#include "kit/net/internal/op_queue.h"
#include "kit/net/listen_error.h"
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
// Batches read at once in a row before one goes through the loop.
constexpr int kQuickBatches = 8;
// Datagrams per system call in a batch: the kernel's limit for one segmented send.
constexpr size_t kMaxBatch = 64;
// Bytes of one segmented send: all its datagrams travel as one UDP payload until they are cut.
constexpr size_t kMaxSegmentedBytes = 65507;

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
// Messages taken per receive once the kernel hands over datagrams together (UDP GRO): each
// needs a buffer as large as a UDP payload can be.
constexpr size_t kRunBuffers = 16;
constexpr size_t kRunBufferSize = 65536;

std::error_code Errno(int e) { return std::error_code(e, std::system_category()); }

class UdpConn final : public PacketConn,
                      public PacketBatch,
                      public std::enable_shared_from_this<UdpConn> {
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
    caps_.batch = this;
    internal::CountConnection(1);
  }
  ~UdpConn() override {
    CloseNow();
    internal::CountConnection(-1);
  }

  Task<Result<Packet>> ReadFrom(std::span<std::byte> buf) override {
    if (gro_ && !buf.empty()) {
      // Datagrams may come from the kernel together: one at a time from there.
      Packet one[1];
      auto n = co_await ReadBatch(buf, buf.size(), one);
      if (!n) co_return Fail(n.error());
      co_return one[0];
    }
    if (closed_) co_return Fail(Error::Wrap(ErrClosed, "read"));
    if (rd_->Expired()) co_return Fail(Error::Wrap(ErrTimeout, "read"));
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
    Pending pending(readers_);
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

  int NativeHandle() { return sock_.native_handle(); }

  Task<Result<size_t>> NextPacketSize() {
    // Datagrams taken from the kernel together are handed out by ReadFrom from its own buffers.
    if (gro_) co_return kMaxPacketSize;
    for (;;) {
      if (closed_) co_return Fail(Error::Wrap(ErrClosed, "read"));
      if (rd_->Expired()) co_return Fail(Error::Wrap(ErrTimeout, "read"));
      // With MSG_TRUNC the kernel tells a datagram's whole length, however little is taken.
      const ssize_t n =
          ::recv(sock_.native_handle(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (n >= 0) co_return static_cast<size_t>(n);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return Fail(FromCode(Errno(errno), "read"));
      }
      OpQueue::Op op(*rd_);
      Pending pending(readers_);
      auto [ec] = co_await sock_.async_wait(udp::socket::wait_read,
                                            asio::bind_cancellation_slot(op.Slot(), kTuple));
      if (ec) co_return Fail(rd_->OpError(ec, op, "read"));
    }
  }

  Task<Status> WriteTo(std::span<const std::byte> buf, const Socksaddr& to) override {
    if (closed_) co_return Fail(Error::Wrap(ErrClosed, "write"));
    if (wr_->Expired()) co_return Fail(Error::Wrap(ErrTimeout, "write"));
    udp::endpoint ep;
    if (!connected_) {
      KIT_CO_ASSIGN_OR_RETURN(ep, Destination(to));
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
    Pending pending(writers_);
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

  Task<Status> WriteBatch(std::span<const std::byte> data, size_t segment,
                          const Socksaddr& to) override {
    if (segment == 0 || data.size() <= segment) co_return co_await WriteTo(data, to);
    if (closed_) co_return Fail(Error::Wrap(ErrClosed, "write"));
    if (wr_->Expired()) co_return Fail(Error::Wrap(ErrTimeout, "write"));
    udp::endpoint ep;
    if (!connected_) {
      KIT_CO_ASSIGN_OR_RETURN(ep, Destination(to));
    }
    while (!data.empty()) {
      if (closed_) co_return Fail(Error::Wrap(ErrClosed, "write"));
      const ssize_t n = SendSome(data, segment, ep);
      if (n > 0) {
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      if (n != -EAGAIN && n != -EWOULDBLOCK)
        co_return Fail(FromCode(Errno(static_cast<int>(-n)), "write"));
      OpQueue::Op op(*wr_);
      Pending pending(writers_);
      auto [ec] = co_await sock_.async_wait(udp::socket::wait_write,
                                            asio::bind_cancellation_slot(op.Slot(), kTuple));
      if (ec) co_return Fail(wr_->OpError(ec, op, "write"));
    }
    co_return Ok();
  }

  Task<Result<size_t>> ReadBatch(std::span<std::byte> buf, size_t slot,
                                 std::span<Packet> out) override {
    if (slot == 0 || buf.size() < slot || out.empty()) {
      co_return Fail(Error("read: no room for a datagram"));
    }
    const size_t count = std::min({out.size(), buf.size() / slot, kMaxBatch});
    // As for single reads: while batches keep coming, one now and then goes through the loop.
    if (++quick_batches_ >= kQuickBatches) {
      quick_batches_ = 0;
      co_await asio::post(sock_.get_executor(), asio::use_awaitable);
    }
    for (;;) {
      if (closed_) co_return Fail(Error::Wrap(ErrClosed, "read"));
      if (rd_->Expired()) co_return Fail(Error::Wrap(ErrTimeout, "read"));
      const int n = ReceiveSome(buf, slot, out.first(count));
      if (n > 0) co_return static_cast<size_t>(n);
      if (n != -EAGAIN && n != -EWOULDBLOCK) co_return Fail(FromCode(Errno(-n), "read"));
      // Nothing is there: wait for the next datagram (the socket was read until empty, so its
      // arrival wakes the wait).
      quick_batches_ = 0;
      OpQueue::Op op(*rd_);
      Pending pending(readers_);
      auto [ec] = co_await sock_.async_wait(udp::socket::wait_read,
                                            asio::bind_cancellation_slot(op.Slot(), kTuple));
      if (ec) co_return Fail(rd_->OpError(ec, op, "read"));
    }
  }

  const Capabilities& Caps() const override { return caps_; }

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
  struct Pending {
    int& n;
    explicit Pending(int& c) : n(c) { ++n; }
    ~Pending() { --n; }
  };

  Result<udp::endpoint> Destination(const Socksaddr& to) const {
    if (!to.IsIp()) return Fail(Errorf("write to {}: not an IP address", to.ToString()));
    auto dest = to.Unwrap();
    // An IPv6 socket reaches IPv4 peers through mapped addresses.
    if (local_.Addr().Is6() && dest.Addr().Is4()) {
      return udp::endpoint(
          asio::ip::make_address_v6(asio::ip::v4_mapped, dest.Addr().Asio().to_v4()), dest.Port());
    }
    return UdpEndpoint(dest);
  }

  // Sends the first datagrams of `data` without waiting: the bytes sent (whole datagrams), or
  // minus the error number.
  ssize_t SendSome(std::span<const std::byte> data, size_t segment, const udp::endpoint& ep) {
    const int fd = sock_.native_handle();
    if (gso_ == Gso::kUnknown) {
      int v = 0;
      socklen_t len = sizeof v;
      gso_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &len) == 0 ? Gso::kOn : Gso::kOff;
    }
    const size_t per_send = std::min(kMaxBatch, kMaxSegmentedBytes / segment);
    if (gso_ == Gso::kOn && per_send >= 2 && segment <= 0xffff) {
      const size_t len = std::min(data.size(), per_send * segment);
      iovec iov{const_cast<std::byte*>(data.data()), len};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      if (!connected_) {
        m.msg_name = const_cast<sockaddr*>(ep.data());
        m.msg_namelen = static_cast<socklen_t>(ep.size());
      }
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
      if (len > segment) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto size = static_cast<uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      const ssize_t n = ::sendmsg(fd, &m, MSG_DONTWAIT);
      if (n >= 0) return static_cast<ssize_t>(len);
      const int e = errno;
      // The device cannot cut datagrams (EIO) or not these (EINVAL, EMSGSIZE): one at a time
      // below, and for good after EIO.
      if (e == EIO) gso_ = Gso::kOff;
      if (e != EIO && e != EINVAL && e != EMSGSIZE && e != EOPNOTSUPP) return -e;
    }
    const size_t count = std::min(kMaxBatch, (data.size() + segment - 1) / segment);
    mmsghdr msgs[kMaxBatch];
    iovec iovs[kMaxBatch];
    for (size_t i = 0; i < count; ++i) {
      const size_t off = i * segment;
      iovs[i] = {const_cast<std::byte*>(data.data() + off), std::min(segment, data.size() - off)};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (!connected_) {
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(ep.data());
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(ep.size());
      }
    }
    const int n = ::sendmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n < 0) return -errno;
    return static_cast<ssize_t>(std::min(data.size(), static_cast<size_t>(n) * segment));
  }

  // Receives what has arrived without waiting: the number of datagrams, or minus the error
  // number.
  int ReceiveSome(std::span<std::byte> buf, size_t slot, std::span<Packet> out) {
    if (!gro_tried_) {
      // Batches read large messages: the kernel may then keep datagrams it received together
      // as one (saving their separate trips through the stack), and they are cut here.
      gro_tried_ = true;
      int one = 1;
      if (::setsockopt(sock_.native_handle(), SOL_UDP, UDP_GRO, &one, sizeof one) == 0) {
        gro_ = true;
        run_bufs_.assign(kRunBuffers, std::vector<std::byte>(kRunBufferSize));
      }
    }
    if (!gro_) return ReceiveEach(buf, slot, out);
    if (runs_.empty()) {
      const int n = ReceiveRuns(std::min(out.size(), kRunBuffers));
      if (n <= 0) return n;
    }
    size_t i = 0;
    for (; i < out.size() && !runs_.empty(); ++i) {
      Run& r = runs_.front();
      const size_t len = std::min(r.segment, r.end - r.off);
      const size_t take = std::min(len, slot);
      std::memcpy(buf.data() + i * slot, run_bufs_[r.buf].data() + r.off, take);
      out[i].size = take;
      out[i].from = r.from;
      r.off += len;
      if (r.off >= r.end) runs_.pop_front();
    }
    return static_cast<int>(i);
  }

  // Receives up to `count` messages into the run buffers, each one datagram or several of one
  // size (the last may be shorter), and queues them as runs: their number, or minus the error
  // number.
  int ReceiveRuns(size_t count) {
    mmsghdr msgs[kRunBuffers];
    iovec iovs[kRunBuffers];
    sockaddr_storage names[kRunBuffers];
    alignas(cmsghdr) char control[kRunBuffers][CMSG_SPACE(sizeof(int))];
    for (size_t i = 0; i < count; ++i) {
      iovs[i] = {run_bufs_[i].data(), run_bufs_[i].size()};
      PrepareReceive(msgs[i], iovs[i], names[i]);
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int n = ::recvmmsg(sock_.native_handle(), msgs, static_cast<unsigned>(count),
                             MSG_DONTWAIT, nullptr);
    if (n < 0) return -errno;
    for (int i = 0; i < n; ++i) {
      Run r;
      r.buf = static_cast<size_t>(i);
      r.end = msgs[i].msg_len;
      r.segment = r.end;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) r.segment = static_cast<size_t>(size);
        }
      }
      r.from = connected_ ? remote_ : FromName(names[i], msgs[i].msg_hdr.msg_namelen);
      runs_.push_back(std::move(r));
    }
    return n;
  }

  // Points `m` at one buffer and, unless the socket is connected, at `name` for the sender.
  void PrepareReceive(mmsghdr& m, iovec& iov, sockaddr_storage& name) const {
    m = {};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
    if (!connected_) {
      m.msg_hdr.msg_name = &name;
      m.msg_hdr.msg_namelen = sizeof name;
    }
  }

  Socksaddr FromName(const sockaddr_storage& name, socklen_t len) const {
    udp::endpoint from;
    const size_t n = std::min<size_t>(len, from.capacity());
    std::memcpy(from.data(), &name, n);
    from.resize(n);
    return FromEndpoint(from).Unwrap();
  }

  // One datagram per message.
  int ReceiveEach(std::span<std::byte> buf, size_t slot, std::span<Packet> out) {
    const size_t count = out.size();
    mmsghdr msgs[kMaxBatch];
    iovec iovs[kMaxBatch];
    sockaddr_storage names[kMaxBatch];
    for (size_t i = 0; i < count; ++i) {
      iovs[i] = {buf.data() + i * slot, slot};
      PrepareReceive(msgs[i], iovs[i], names[i]);
    }
    const int n = ::recvmmsg(sock_.native_handle(), msgs, static_cast<unsigned>(count),
                             MSG_DONTWAIT, nullptr);
    if (n < 0) return -errno;
    for (int i = 0; i < n; ++i) {
      out[i].size = msgs[i].msg_len;
      out[i].from = connected_ ? remote_ : FromName(names[i], msgs[i].msg_hdr.msg_namelen);
    }
    return n;
  }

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
  int quick_batches_ = 0;
  // Datagrams received together (UDP GRO), once batches are read: the messages' buffers, and
  // what is left of them to hand out. Receiving again waits until none is left.
  struct Run {
    size_t buf = 0, off = 0, end = 0, segment = 0;
    Socksaddr from;
  };
  bool gro_tried_ = false, gro_ = false;
  std::vector<std::vector<std::byte>> run_bufs_;
  std::deque<Run> runs_;
  // Whether the kernel cuts one send into datagrams (UDP_SEGMENT); asked at the first batch.
  enum class Gso : uint8_t { kUnknown, kOn, kOff } gso_ = Gso::kUnknown;
  Capabilities caps_;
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
  if (ec) {
    return Fail(
        MarkListenFailure(FromCode(ec, fmt::format("listen udp {}", addr.ToString())), addr));
  }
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

int GrowReceiveBuffer(PacketConn& conn, int bytes) {
  auto* udp = dynamic_cast<UdpConn*>(conn.Caps().batch);
  if (udp == nullptr) return 0;
  const int fd = udp->NativeHandle();
  auto current = [fd] {
    int v = 0;
    socklen_t len = sizeof v;
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len) == 0 ? v : 0;
  };
  // The kernel doubles what it is asked for (its own overhead) and reports the doubled size.
  if (current() / 2 < bytes &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    // Without CAP_NET_ADMIN: as far as net.core.rmem_max lets it.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return current();
}

Task<Result<size_t>> NextPacketSize(PacketConn& conn) {
  // A socket of ours is its own batch reader.
  if (auto* udp = dynamic_cast<UdpConn*>(conn.Caps().batch))
    co_return co_await udp->NextPacketSize();
  co_return kMaxPacketSize;
}

}  // namespace kit::net
