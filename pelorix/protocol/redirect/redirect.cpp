#include "pelorix/protocol/redirect/redirect.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>

#include "kit/os/netlink.h"
#include "pelorix/adapter/connections.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/router.h"
#include "pelorix/common/listener/listener.h"
#include "pelorix/common/redir/redir.h"
#include "pelorix/common/udpnat/udpnat.h"

namespace pelorix::protocol::redirect {

namespace {

namespace asio = boost::asio;
using kit::net::Socksaddr;

bool HasNetwork(const std::vector<std::string>& list, std::string_view n) {
  for (const auto& x : list) {
    if (x.substr(0, n.size()) == n) return true;
  }
  return false;
}

sockaddr_storage ToSockaddr(const Socksaddr& a, socklen_t& len) {
  sockaddr_storage ss{};
  kit::net::IpAddr ip = a.Addr().Unmap();
  if (ip.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.Port());
    auto b = ip.Asio().to_v4().to_bytes();
    std::memcpy(&s->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.Port());
    auto b = ip.Asio().to_v6().to_bytes();
    std::memcpy(&s->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

Socksaddr FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a->sin_addr, 4);
    return {kit::net::IpAddr(boost::asio::ip::address_v4(b)), ntohs(a->sin_port)};
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &a->sin6_addr, 16);
  return {kit::net::IpAddr(boost::asio::ip::address_v6(b)).Unmap(), ntohs(a->sin6_port)};
}

// A non-blocking UDP socket with the transparent options, bound to `addr`.
kit::Result<int> TransparentUdp(const Socksaddr& addr) {
  socklen_t len;
  sockaddr_storage ss = ToSockaddr(addr, len);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kit::Fail(kit::os::netlink::SysError("socket", errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before bind, so that it may bind an address that is not this host's.
  const int level = ss.ss_family == AF_INET6 ? SOL_IPV6 : SOL_IP;
  const int name = ss.ss_family == AF_INET6 ? IPV6_TRANSPARENT : IP_TRANSPARENT;
  if (::setsockopt(fd, level, name, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return kit::Fail(kit::os::netlink::SysError("listen tproxy udp", err));
  }
  return fd;
}

class Redirect final : public adapter::inbound::Adapter, public adapter::ConnectionHandlerEx {
 public:
  Redirect(ContextPtr ctx, adapter::ConnectionRouterEx* router, log::ContextLoggerPtr logger,
           std::string tag, option::RedirectInboundOptions options)
      : adapter::inbound::Adapter("redirect", std::move(tag)),
        router_(router),
        registry_(adapter::RegistryOf(ctx)),
        logger_(std::move(logger)) {
    common::listener::Options lo;
    lo.ctx = std::move(ctx);
    lo.logger = logger_;
    lo.network = {"tcp"};
    lo.listen_options = options.listen;
    lo.connection_handler = this;
    listener_ = std::make_unique<common::listener::Listener>(std::move(lo));
  }
  ~Redirect() override { (void)Close(); }

  kit::Status Start(adapter::StartStage stage) override {
    return stage == adapter::StartStage::kStart ? listener_->Start() : kit::Ok();
  }
  kit::Status Close() override { return listener_->Close(); }

  adapter::Task<kit::Error> ServeConnection(ContextPtr ctx, kit::net::ConnPtr conn,
                                            adapter::InboundContext metadata) override {
    auto log_ctx = adapter::LogContextFrom(ctx);
    auto dest = common::redir::GetOriginalDestination(*conn);
    if (!dest) {
      logger_->ErrorContext(log_ctx, "process connection from ", conn->RemoteAddr().ToString(),
                            ": get redirect destination: ", dest.error().Message());
      return adapter::RefuseConnection(std::move(conn),
                                       kit::Error::Wrap(dest.error(), "get redirect destination"));
    }
    metadata.inbound = Tag();
    metadata.inbound_type = "redirect";
    metadata.destination = *dest;
    logger_->InfoContext(log_ctx, "inbound connection to ", dest->ToString());
    auto routed = router_->ServeConnection(std::move(ctx), conn, std::move(metadata));
    return adapter::ServeEntered(registry_, std::move(conn), std::move(routed));
  }

 private:
  adapter::ConnectionRouterEx* router_;
  adapter::ConnectionRegistryPtr registry_;
  log::ContextLoggerPtr logger_;
  std::unique_ptr<common::listener::Listener> listener_;
};

// Replies of one UDP flow, sent from the address each reply claims to come from.
class TProxyWriter final : public common::udpnat::Writer {
 public:
  TProxyWriter(Socksaddr source, Socksaddr destination)
      : source_(std::move(source)), destination_(std::move(destination)) {}
  ~TProxyWriter() override { Close(); }

  kit::Status WritePacket(std::span<const std::byte> data, const Socksaddr& from) override {
    std::lock_guard lock(mu_);
    const bool original = from == destination_;
    int fd = original ? kept_ : -1;
    if (fd < 0) {
      KIT_ASSIGN_OR_RETURN(fd, TransparentUdp(from));
      if (original) kept_ = fd;
    }
    socklen_t len;
    sockaddr_storage to = ToSockaddr(source_, len);
    ssize_t n = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
    const int err = errno;
    if (!original) ::close(fd);
    if (n < 0) {
      if (original) {
        ::close(kept_);
        kept_ = -1;
      }
      return kit::Fail(kit::os::netlink::SysError("write tproxy reply", err));
    }
    return kit::Ok();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (kept_ >= 0) ::close(kept_);
    kept_ = -1;
  }

 private:
  std::mutex mu_;
  Socksaddr source_, destination_;
  int kept_ = -1;
};

class TProxy final : public adapter::inbound::Adapter,
                     public adapter::ConnectionHandlerEx,
                     public common::udpnat::Handler,
                     public std::enable_shared_from_this<TProxy> {
 public:
  TProxy(ContextPtr ctx, adapter::ConnectionRouterEx* router, log::ContextLoggerPtr logger,
         std::string tag, option::TProxyInboundOptions options)
      : adapter::inbound::Adapter("tproxy", std::move(tag)),
        ctx_(ctx),
        router_(router),
        registry_(adapter::RegistryOf(ctx)),
        logger_(std::move(logger)),
        listen_(options.listen),
        networks_(options.network.Build()) {
    auto timeout = listen_.udp_timeout.value.count() > 0
                       ? listen_.udp_timeout.value
                       : std::chrono::nanoseconds(std::chrono::minutes(5));
    loop_ = adapter::RuntimeOf(ctx_).NextExecutor();
    udp_nat_ = std::make_unique<common::udpnat::Service>(
        loop_, this,
        [this](const Socksaddr& source, const Socksaddr& destination) {
          common::udpnat::Prepared p;
          p.accept = true;
          p.ctx = adapter::WithLogContext(ctx_,
                                          log::ContextWithNewID(adapter::LogContextFrom(ctx_)));
          p.writer = std::make_shared<TProxyWriter>(source, destination);
          return p;
        },
        timeout, true);
    common::listener::Options lo;
    lo.ctx = std::move(ctx);
    lo.logger = logger_;
    lo.network = {"tcp"};
    lo.listen_options = listen_;
    lo.connection_handler = this;
    lo.tproxy = true;
    listener_ = std::make_unique<common::listener::Listener>(std::move(lo));
  }
  ~TProxy() override { (void)Close(); }

  kit::Status Start(adapter::StartStage stage) override {
    if (stage != adapter::StartStage::kStart) return kit::Ok();
    if (HasNetwork(networks_, "tcp")) KIT_TRY(listener_->Start());
    if (HasNetwork(networks_, "udp")) {
      kit::net::IpAddr ip = common::listener::ListenAddress(listen_);
      KIT_ASSIGN_OR_RETURN(int fd, TransparentUdp(Socksaddr(ip, listen_.listen_port)));
      if (auto st = common::redir::SetTransparent(fd, true); !st) {
        ::close(fd);
        return st;
      }
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      udp_addr_ = FromSockaddr(ss);
      logger_->Info("udp server started at ", udp_addr_.ToString());
      std::lock_guard lock(mu_);
      udp_ = std::make_shared<asio::posix::stream_descriptor>(loop_, fd);
      kit::async::Spawn(loop_, ReadLoop(shared_from_this(), udp_));
    }
    return kit::Ok();
  }

  kit::Status Close() override {
    std::shared_ptr<asio::posix::stream_descriptor> udp;
    {
      std::lock_guard lock(mu_);
      udp = std::move(udp_);
    }
    if (udp) {
      asio::post(loop_, [udp] {
        boost::system::error_code ec;
        udp->close(ec);
      });
    }
    udp_nat_->Close();
    return listener_->Close();
  }

  adapter::Task<kit::Error> ServeConnection(ContextPtr ctx, kit::net::ConnPtr conn,
                                            adapter::InboundContext metadata) override {
    metadata.inbound = Tag();
    metadata.inbound_type = "tproxy";
    metadata.destination = conn->LocalAddr().Unwrap();
    logger_->InfoContext(adapter::LogContextFrom(ctx), "inbound connection to ",
                         metadata.destination.ToString());
    auto routed = router_->ServeConnection(std::move(ctx), conn, std::move(metadata));
    return adapter::ServeEntered(registry_, std::move(conn), std::move(routed));
  }

  adapter::Task<kit::Error> ServePacketConnection(ContextPtr ctx, kit::net::PacketConnPtr conn,
                                                  Socksaddr source,
                                                  Socksaddr destination) override {
    auto log_ctx = adapter::LogContextFrom(ctx);
    logger_->InfoContext(log_ctx, "inbound packet connection from ", source.ToString());
    logger_->InfoContext(log_ctx, "inbound packet connection to ", destination.ToString());
    adapter::InboundContext md;
    md.inbound = Tag();
    md.inbound_type = "tproxy";
    md.source = source;
    md.destination = destination;
    md.origin_destination = udp_addr_;
    md.inbound_options = listen_.inbound_options;
    auto routed = router_->ServePacketConnection(std::move(ctx), conn, std::move(md));
    return adapter::ServeEntered(registry_, std::move(conn), std::move(routed));
  }

 private:
  static kit::async::Task<void> ReadLoop(std::shared_ptr<TProxy> self,
                                         std::shared_ptr<asio::posix::stream_descriptor> udp) {
    std::vector<std::byte> buf(65536);
    alignas(cmsghdr) std::byte control[256];
    for (;;) {
      auto [ec] = co_await udp->async_wait(asio::posix::descriptor_base::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      for (;;) {
        sockaddr_storage from{};
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(udp->native_handle(), &msg, MSG_DONTWAIT);
        if (n < 0) break;
        const Socksaddr source = FromSockaddr(from);
        auto dest = common::redir::OriginalDestinationFromControl(
            {control, static_cast<size_t>(msg.msg_controllen)});
        if (!dest) {
          self->logger_->Warn("process packet from ", source.ToString(),
                              ": get tproxy destination: ", dest.error().Message());
          continue;
        }
        self->udp_nat_->NewPacket({buf.data(), static_cast<size_t>(n)}, source, *dest);
      }
    }
  }

  ContextPtr ctx_;
  adapter::ConnectionRouterEx* router_;
  adapter::ConnectionRegistryPtr registry_;
  log::ContextLoggerPtr logger_;
  option::ListenOptions listen_;
  std::vector<std::string> networks_;
  kit::async::Executor loop_;
  std::unique_ptr<common::listener::Listener> listener_;
  std::unique_ptr<common::udpnat::Service> udp_nat_;
  std::mutex mu_;
  std::shared_ptr<asio::posix::stream_descriptor> udp_;
  Socksaddr udp_addr_;
};

}  // namespace

kit::Result<std::shared_ptr<adapter::Inbound>> NewRedirect(ContextPtr ctx, adapter::Router* router,
                                                           log::ContextLoggerPtr logger,
                                                           std::string tag,
                                                           option::RedirectInboundOptions options) {
  return NewRedirectWithRouter(std::move(ctx), router, std::move(logger), std::move(tag),
                               std::move(options));
}

kit::Result<std::shared_ptr<adapter::Inbound>> NewTProxy(ContextPtr ctx, adapter::Router* router,
                                                         log::ContextLoggerPtr logger,
                                                         std::string tag,
                                                         option::TProxyInboundOptions options) {
  return NewTProxyWithRouter(std::move(ctx), router, std::move(logger), std::move(tag),
                             std::move(options));
}

std::shared_ptr<adapter::Inbound> NewRedirectWithRouter(ContextPtr ctx,
                                                        adapter::ConnectionRouterEx* router,
                                                        log::ContextLoggerPtr logger,
                                                        std::string tag,
                                                        option::RedirectInboundOptions options) {
  return std::make_shared<Redirect>(std::move(ctx), router, std::move(logger), std::move(tag),
                                    std::move(options));
}

std::shared_ptr<adapter::Inbound> NewTProxyWithRouter(ContextPtr ctx,
                                                      adapter::ConnectionRouterEx* router,
                                                      log::ContextLoggerPtr logger,
                                                      std::string tag,
                                                      option::TProxyInboundOptions options) {
  return std::make_shared<TProxy>(std::move(ctx), router, std::move(logger), std::move(tag),
                                  std::move(options));
}

}  // namespace pelorix::protocol::redirect
