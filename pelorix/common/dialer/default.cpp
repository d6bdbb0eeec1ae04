/*
 * Opens a dialer's TCP and UDP sockets directly on the system, with the binding, marks and
 * protection its options ask for. NewDefault folds the dialer's options and the route's defaults
 * into one shared Impl, which later dials read. The public methods pass a dial to DialPlain or
 * ListenPlain, and these take their socket options from OptionsFor, including a control callback
 * that works on the raw descriptor. Where an interface strategy is set up, dials branch off to the
 * interface-aware methods instead. Connections from the plain paths go to the instance's tracker,
 * if it has one, which can close them together.
 */
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <mutex>

#include "kit/async/timer.h"
#include "kit/net/tcp.h"
#include "kit/net/udp.h"
#include "kit/os/protect.h"
#include "pelorix/adapter/dial_context.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/conntrack/conntrack.h"
#include "pelorix/common/dialer/default_impl.h"
#include "pelorix/common/dialer/packet.h"
#include "pelorix/common/dialer/slow_open.h"
#include "pelorix/log/log.h"

namespace pelorix::common::dialer {

std::atomic<bool> NetworkStrategyDisabled{false};

// Allocated once and not freed, so the list stays usable while static objects are being destroyed.
// ListenPacketCompat copies it at each call, so a control added later affects later sockets only.
std::vector<Control>& CompatControls() {
  static auto* controls = new std::vector<Control>();
  return *controls;
}

namespace {

// An absent, invalid or unparsable address gives an empty IpAddr, which callers read as "not set"
// through IsValid().
IpAddr ToIp(const std::optional<option::Addr>& a) {
  if (!a || !a->IsValid()) return {};
  auto ip = IpAddr::Parse(a->String());
  return ip ? *ip : IpAddr();
}

// Reads errno, so it has to be called straight after the failed system call.
kit::Error Errno(const char* what) {
  return kit::Error(what, std::error_code(errno, std::system_category()));
}

// Hands the socket to the process listening on `path` (one byte with the descriptor attached)
// and waits for its one-byte answer before the socket is used.
kit::Status Protect(const std::string& path, int fd) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return kit::Fail(kit::Error::Wrap(Errno("socket"), "open protect socket"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{s};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The test is >= to keep room for the terminating zero: with the 108 bytes Linux has here, a
  // path of 107 characters fits and one of 108 is refused.
  if (path.size() >= sizeof(addr.sun_path)) {
    return kit::Fail(kit::Error::Wrap(kit::Error("path too long"), "connect protect path"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return kit::Fail(kit::Error::Wrap(Errno("connect"), "connect protect path"));
  }
  // A stream socket needs at least one byte of ordinary data to carry a descriptor.
  char one = 1;
  iovec iov{&one, 1};
  // Aligned because a cmsghdr is written into it. On 64-bit Linux CMSG_SPACE(4) is 24 bytes with
  // padding, while the CMSG_LEN(4) set below is 20.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
  if (::sendmsg(s, &msg, MSG_NOSIGNAL) < 0) return kit::Fail(Errno("send"));
  // Room for two bytes shows up an answer that is too long: n is then 2 and is refused, as is 0,
  // when the peer closed without answering.
  char reply[2];
  ssize_t n = ::recv(s, reply, sizeof(reply), 0);
  if (n < 0) return kit::Fail(Errno("read"));
  if (n != 1) return kit::Fail(kit::Error("failed to protect fd"));
  return kit::Ok();
}

}  // namespace

std::vector<adapter::NetworkInterface> SystemInterfaces() {
  std::vector<adapter::NetworkInterface> out;
  if (struct if_nameindex* list = ::if_nameindex()) {
    // The array ends with an entry whose index is 0. If the system call fails, the result is an
    // empty list.
    for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
      adapter::NetworkInterface ni;
      ni.index = static_cast<int>(i->if_index);
      ni.name = i->if_name;
      ni.type = static_cast<uint8_t>(InterfaceType::kOther);
      out.push_back(std::move(ni));
    }
    ::if_freenameindex(list);
  }
  return out;
}

// The destination picks the family, the bind address and whether an interface is bound; an empty
// one counts as IPv4. The control captures copies and a weak pointer, not this Impl, so the
// options can outlive the dialer.
kit::net::SocketOptions DefaultDialer::Impl::OptionsFor(bool tcp, const IpAddr& dest, bool listen,
                                                        int bind_index) const {
  kit::net::SocketOptions o;
  // Unmap makes an IPv4-mapped IPv6 address count as IPv4, so it gets bind4 and the network name
  // "tcp4" or "udp4".
  const bool v6 = dest.IsValid() && dest.Unmap().Is6();
  o.bind_address = v6 ? bind6 : bind4;
  if (tcp) o.keep_alive_idle = std::chrono::seconds(600);
  o.tcp_fast_open = tcp && tcp_fast_open;
  // Multipath TCP is asked for on IPv4 connections.
  o.multipath = tcp && tcp_multi_path && !v6;
  o.dont_fragment = !tcp && dont_fragment;
  o.reuse_address = listen && reuse_addr;
  o.netns = netns;
  o.mark = routing_mark != 0 ? routing_mark : default_mark;
  // Binding a loopback destination to an interface makes it unreachable.
  if (!(dest.IsValid() && dest.IsLoopback())) {
    o.bind_interface = bind_interface;
    if (bind_index > 0) o.bind_interface_index = bind_index;
  }
  // The protect mark keeps the socket outside this program's own tunnel while that routes the
  // system; a mark of the dialer's own replaces it.
  const bool own_mark = o.mark != 0;
  // Remembers where the mark came from: the route's default mark conflicts with an auto-redirect
  // output mark in the control below, while a mark set on the dialer itself does not raise that
  // error.
  const bool uses_default_mark = routing_mark == 0 && default_mark != 0;
  // A caller that names an interface has already chosen; detection could bind the socket to a
  // different one.
  adapter::SocketControl detect = bind_index > 0 ? nullptr : auto_detect;
  Socksaddr target(dest, 0);
  std::string network = std::string(tcp ? "tcp" : "udp") + (v6 ? "6" : "4");
  std::weak_ptr<adapter::NetworkManager> nm = network_manager;
  o.control_shares_descriptor = !protect_path.empty();
  // The steps run in order and the first failure ends the control. The protect path comes last, so
  // the other process gets the descriptor after the steps before it have been applied. If the
  // manager is gone, its output mark counts as 0 and is not set.
  o.control = [path = protect_path, own_mark, uses_default_mark, detect, target, network, nm](
                  int fd, bool) -> kit::Status {
    if (!own_mark) KIT_TRY(kit::os::Protect(fd));
    if (detect) KIT_TRY(detect(network, target, fd));
    auto manager = nm.lock();
    if (const uint32_t output = manager ? manager->AutoRedirectOutputMark() : 0; output != 0) {
      if (uses_default_mark) {
        return kit::Fail(kit::Error("`route.default_mark` is conflict with `tun.auto_redirect`"));
      }
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &output, sizeof(output)) != 0) {
        return kit::Fail(Errno("set routing mark"));
      }
    }
    if (!path.empty()) return Protect(path, fd);
    return kit::Ok();
  };
  return o;
}

Task<kit::Result<ConnPtr>> DefaultDialer::Impl::DialPlain(ContextPtr ctx, std::string network,
                                                          Socksaddr dest, int bind_index) {
  if (!ctx) ctx = kit::async::Context::Background();
  const std::string family = adapter::NetworkFamily(network);
  dest = dest.Unwrap();
  // Checked before a socket is opened, for UDP and TCP alike, and before the early return of fast
  // open.
  KIT_CO_TRY(CheckLocalDestination(ctx, dest.Addr()));
  if (family == "udp") {
    auto ex = co_await boost::asio::this_coro::executor;
    auto o = OptionsFor(false, dest.Addr(), false, bind_index);
    KIT_CO_ASSIGN_OR_RETURN(PacketConnPtr pc, kit::net::DialUdp(ex, dest, o));
    ConnPtr stream = NewPacketStreamConn(std::move(pc), dest);
    co_return tracker ? tracker->Track(std::move(stream)) : stream;
  }
  if (family != "tcp") co_return kit::Fail(kit::Error("unsupported network: " + network));
  auto o = OptionsFor(true, dest.Addr(), false, bind_index);
  const auto timeout = std::chrono::duration_cast<kit::async::Clock::Duration>(connect_timeout);
  if (o.tcp_fast_open) {
    // Nothing is dialled yet: the first write connects, its bytes riding on the opening.
    co_return NewSlowOpenConn(
        ctx, [dest, o, timeout, t = tracker](ContextPtr c) -> Task<kit::Result<ConnPtr>> {
          // The time limit starts when this function runs, not when DialPlain returned. It uses
          // captured copies only, so it does not need the dialer to be alive still.
          ContextPtr scope = kit::async::WithTimeout(c, timeout);
          KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await kit::net::DialTcp(scope, dest, o));
          co_return t ? t->Track(std::move(conn)) : conn;
        });
  }
  ContextPtr scope = kit::async::WithTimeout(ctx, timeout);
  KIT_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await kit::net::DialTcp(scope, dest, o));
  co_return tracker ? tracker->Track(std::move(conn)) : conn;
}

Task<kit::Result<PacketConnPtr>> DefaultDialer::Impl::ListenPlain(ContextPtr ctx, Socksaddr dest,
                                                                  int bind_index, bool tracked,
                                                                  std::vector<Control> extra) {
  const IpAddr d = dest.IsIp() ? dest.Addr().Unmap() : IpAddr();
  auto o = OptionsFor(false, d, true, bind_index);
  IpAddr local;
  if (d.Is6()) {
    local = bind6.IsValid() ? bind6 : IpAddr::Any6();
  } else if (d.Is4() && !d.IsUnspecified()) {
    local = bind4.IsValid() ? bind4 : IpAddr::Any4();
  } else {
    // Any family: the dual-stack wildcard unless an IPv4 bind address is set.
    local = bind4.IsValid() ? bind4 : IpAddr::Any6();
  }
  // The local address is passed to ListenUdp itself, so the one OptionsFor chose is cleared.
  o.bind_address = {};
  if (!extra.empty()) {
    // Moved out first, because the new control replaces o.control and still has to run the
    // dialer's own steps before the extra ones.
    auto own = std::move(o.control);
    o.control = [own, extra](int fd, bool tcp) -> kit::Status {
      if (own) KIT_TRY(own(fd, tcp));
      for (const auto& c : extra) KIT_TRY(c("udp", fd));
      return kit::Ok();
    };
  }
  auto ex = co_await boost::asio::this_coro::executor;
  KIT_CO_ASSIGN_OR_RETURN(PacketConnPtr pc, kit::net::ListenUdp(ex, Socksaddr(local, 0), o));
  // Guarded before it is tracked, so the tracker wraps the guarded connection.
  pc = GuardPacketConn(ctx, std::move(pc));
  if (!tracked || !tracker) co_return pc;
  co_return tracker->Track(std::move(pc));
}

DefaultDialer::DefaultDialer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DefaultDialer::~DefaultDialer() = default;

std::chrono::nanoseconds DefaultDialer::ConnectTimeout() const { return impl_->connect_timeout; }

// Takes IP destinations only; a domain has to be resolved by a dialer wrapped around this one.
Task<kit::Result<ConnPtr>> DefaultDialer::DialContext(ContextPtr ctx, std::string network,
                                                      Socksaddr destination) {
  if (!destination.IsValid()) co_return kit::Fail(kit::Error("invalid address"));
  if (destination.IsFqdn()) co_return kit::Fail(kit::Error("domain not resolved"));
  if (!NetworkStrategyDisabled.load() && impl_->has_strategy.load()) {
    InterfaceStrategy none;
    co_return co_await DialParallelInterface(ctx, network, destination, none);
  }
  co_return co_await impl_->DialPlain(ctx, network, destination, 0);
}

// Unlike DialContext it accepts a domain, since ListenPlain then opens a socket for any family.
Task<kit::Result<PacketConnPtr>> DefaultDialer::ListenPacket(ContextPtr ctx,
                                                             Socksaddr destination) {
  if (!NetworkStrategyDisabled.load() && impl_->has_strategy.load()) {
    InterfaceStrategy none;
    co_return co_await ListenSerialInterfacePacket(ctx, destination, none);
  }
  std::vector<Control> none;
  co_return co_await impl_->ListenPlain(ctx, destination, 0, true, none);
}

// Binds to the literal address given, not to a wildcard, and returns the socket without guard or
// tracking. The controls of CompatControls run after the dialer's own.
Task<kit::Result<PacketConnPtr>> DefaultDialer::ListenPacketCompat(std::string network,
                                                                   std::string address) {
  KIT_CO_ASSIGN_OR_RETURN(Socksaddr addr, Socksaddr::Parse(address));
  if (!addr.IsIp()) co_return kit::Fail(kit::Error("invalid address"));
  if (network == "udp4" && !addr.Addr().Is4()) co_return kit::Fail(kit::Error("invalid address"));
  auto o = impl_->OptionsFor(false, {}, true, 0);
  o.bind_address = {};
  auto own = std::move(o.control);
  const auto& compat = CompatControls();
  std::vector<Control> extra(compat.begin(), compat.end());
  o.control = [own, extra, network](int fd, bool tcp) -> kit::Status {
    if (own) KIT_TRY(own(fd, tcp));
    for (const auto& c : extra) KIT_TRY(c(network, fd));
    return kit::Ok();
  };
  auto ex = co_await boost::asio::this_coro::executor;
  co_return kit::net::ListenUdp(ex, addr, o);
}

// Fails only on conflicting options. Without a network manager the route defaults are empty, and
// without a tracker connections go untracked.
kit::Result<DefaultDialerPtr> NewDefault(ContextPtr ctx, const option::DialerOptions& options) {
  auto impl = std::make_shared<DefaultDialer::Impl>();
  auto network_manager = adapter::ServicesOf(ctx)->network.lock();
  impl->network_manager = network_manager;
  impl->tracker = adapter::ServicesOf(ctx)->tracker.lock();
  impl->bind_interface = options.bind_interface;
  impl->routing_mark = options.routing_mark.value;
  // An interface or a valid bind address set on the dialer turns automatic interface detection off
  // below.
  const bool is_explicit = !options.bind_interface.empty() ||
                           ToIp(options.inet4_bind_address).IsValid() ||
                           ToIp(options.inet6_bind_address).IsValid();
  // `network_type` counts as a strategy here only while both `fallback_network_type` and
  // `fallback_delay` are unset.
  if ((is_explicit || options.tcp_fast_open) &&
      (options.network_strategy.has_value() ||
       (!options.network_type.empty() && options.fallback_network_type.empty() &&
        options.fallback_delay.count() == 0))) {
    return kit::Fail(
        kit::Error("`network_strategy` is conflict with `bind_interface`, `inet4_bind_address`, "
                   "`inet6_bind_address` and `tcp_fast_open`"));
  }
  const adapter::NetworkOptions defaults =
      network_manager ? network_manager->DefaultOptions() : adapter::NetworkOptions{};
  if (!defaults.bind_interface.empty()) {
    // The route's `default_interface` binds after the dialer's own `bind_interface`, so it is
    // the one in force.
    impl->bind_interface = defaults.bind_interface;
  } else if (network_manager && network_manager->AutoDetectInterface() && !is_explicit) {
    impl->auto_detect = network_manager->AutoDetectInterfaceFunc();
  }
  // Kept apart from routing_mark so that OptionsFor can tell which of the two is in force.
  impl->default_mark = defaults.routing_mark;
  impl->reuse_addr = options.reuse_addr;
  impl->protect_path = options.protect_path;
  impl->netns = options.netns;
  impl->connect_timeout =
      options.connect_timeout.count() > 0 ? options.connect_timeout : std::chrono::seconds(5);
  // The option is inverted: `udp_fragment` true gives dont_fragment false. Left unset,
  // udp_fragment_default decides.
  impl->dont_fragment = !options.udp_fragment.value_or(options.udp_fragment_default);
  impl->bind4 = ToIp(options.inet4_bind_address);
  impl->bind6 = ToIp(options.inet6_bind_address);
  impl->tcp_fast_open = options.tcp_fast_open;
  impl->tcp_multi_path = options.tcp_multi_path;
  if (options.tcp_multi_path && !kit::net::MultipathTcpAvailable()) {
    static std::once_flag once;
    std::call_once(once, [] {
      log::StdLogger()->Warn("Multipath TCP is not offered by this kernel: dialing plain TCP");
    });
  }
  // Without a host-platform interface (always so here) the dialer keeps no strategy of its own.
  return std::make_shared<DefaultDialer>(std::move(impl));
}

}  // namespace pelorix::common::dialer
