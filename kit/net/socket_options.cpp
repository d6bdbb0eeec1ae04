/*
 * Opens sockets and sets their options by direct system calls, turning each failure into an error
 * that carries the errno. A socket passes through three stages: it is opened, if asked, inside
 * another network namespace; it gets the options that must precede bind or connect; then it gets
 * the TCP options for an established connection, which a listener sets on itself for its accepted
 * sockets to inherit. The first failing step ends its stage, and the caller still owns the
 * descriptor. The open-file limit is handled separately, for the whole process.
 */
#include "kit/net/socket_options.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#ifndef SO_BINDTOIFINDEX
// These fallbacks let the code build against system headers that lack the names; the running
// kernel still decides whether each is supported.
#define SO_BINDTOIFINDEX 62
#endif
#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_FASTOPEN_CONNECT
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace kit::net {

namespace {

Error ErrnoError(const std::string& what, int e) {
  return Error(what, std::error_code(e, std::system_category()));
}

// The kernel refuses the protocol itself (no MPTCP built in, or switched off by sysctl).
bool MultipathRefused(int e) { return e == EPROTONOSUPPORT || e == EINVAL || e == ENOPROTOOPT; }

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status InNetworkNamespace(const std::string& name, const std::function<void()>& fn) {
  if (name.empty()) {
    fn();
    return Ok();
  }
  // A bare name never walks out of the namespace directory.
  if (name.front() != '/' && (name.find('/') != std::string::npos || name == "." || name == "..")) {
    return Fail(Errorf("network namespace {}: invalid name", name));
  }
  // "blue" becomes "/run/netns/blue", while "/proc/42/ns/net" is used as it stands; "a/b" and ".."
  // were refused above.
  const std::string path = name.front() == '/' ? name : "/run/netns/" + name;
  FdCloser target{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (target.fd < 0) return Fail(ErrnoError(fmt::format("open network namespace {}", name), errno));
  // Opened before the switch, as the only way back. It has to be thread-self: setns moves just the
  // calling thread, and /proc/self would name the main thread's namespace.
  FdCloser own{::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)};
  if (own.fd < 0) return Fail(ErrnoError("get current netns", errno));
  // CLONE_NEWNET makes the kernel refuse a descriptor that is not a network namespace.
  if (::setns(target.fd, CLONE_NEWNET) != 0) {
    return Fail(ErrnoError(fmt::format("enter network namespace {}", name), errno));
  }
  fn();
  // A loop thread left in another namespace would open every later socket there.
  if (::setns(own.fd, CLONE_NEWNET) != 0) std::abort();
  return Ok();
}

bool MultipathTcpAvailable() {
  // The initializer runs once even when several threads call together, and its answer holds for
  // the life of the process.
  static const bool available = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return available;
}

}  // namespace kit::net

namespace kit::net::internal {

Result<int> OpenSocket(int family, int type, const SocketOptions& o) {
  int fd = -1;
  int err = 0;
  KIT_TRY(InNetworkNamespace(o.netns, [&] {
    // The mask lets SOCK_STREAM | SOCK_NONBLOCK count as a stream socket too. Only a refusal of
    // the protocol falls through to plain TCP; another error, such as EMFILE, is reported as it
    // is.
    if ((type & ~SOCK_NONBLOCK) == SOCK_STREAM && o.multipath) {
      fd = ::socket(family, type | SOCK_CLOEXEC, IPPROTO_MPTCP);
      if (fd >= 0 || !MultipathRefused(errno)) {
        err = errno;
        return;
      }
    }
    fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    // Saved inside the callback, because the switch back to the thread's namespace and the closes
    // after it can overwrite errno. It means something only when fd is negative.
    err = errno;
  }));
  if (fd < 0) return Fail(ErrnoError("open socket", err));
  return fd;
}

namespace {

Status SetInt(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) {
    // Copied first, since formatting the message may change errno.
    int e = errno;
    return Fail(Error(fmt::format("set {}", what), std::error_code(e, std::system_category())));
  }
  return Ok();
}

}  // namespace

Status ApplyPreConnect(int fd, bool v6, bool tcp, const SocketOptions& o, const IpAddr& dest) {
  if (o.reuse_address) KIT_TRY(SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"));
  if (o.receive_buffer > 0)
    KIT_TRY(SetInt(fd, SOL_SOCKET, SO_RCVBUF, o.receive_buffer, "SO_RCVBUF"));
  if (o.send_buffer > 0) KIT_TRY(SetInt(fd, SOL_SOCKET, SO_SNDBUF, o.send_buffer, "SO_SNDBUF"));
  // The cast keeps all 32 bits, so a mark above 0x7fffffff reaches the kernel unchanged.
  if (o.mark != 0) KIT_TRY(SetInt(fd, SOL_SOCKET, SO_MARK, static_cast<int>(o.mark), "SO_MARK"));
  const bool loopback = dest.IsValid() && dest.IsLoopback();
  if (!loopback && (o.bind_interface_index > 0 || !o.bind_interface.empty())) {
    int index = o.bind_interface_index;
    // A positive index wins over the name. if_nametoindex returns 0 for an unknown name, which the
    // next check catches.
    if (index <= 0) index = static_cast<int>(::if_nametoindex(o.bind_interface.c_str()));
    if (index <= 0)
      return Fail(Errorf("bind to interface {}: no such interface", o.bind_interface));
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof(index)) != 0) {
      // Kernels before 5.0 only know the name form.
      char name[IF_NAMESIZE] = {};
      // Going back from index to name lets the fallback serve callers who gave only an index.
      if (!::if_indextoname(static_cast<unsigned>(index), name) ||
          ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name)) != 0) {
        int e = errno;
        return Fail(Error(fmt::format("bind to interface {}", index),
                          std::error_code(e, std::system_category())));
      }
    }
  }
  if (o.dont_fragment) {
    if (v6) {
      KIT_TRY(SetInt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO, "IPV6_MTU_DISCOVER"));
    } else {
      KIT_TRY(SetInt(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO, "IP_MTU_DISCOVER"));
    }
  }
  // With this option connect may return before any SYN is sent; the first write then sends it
  // along with the data.
  if (tcp && o.tcp_fast_open && dest.IsValid()) {
    KIT_TRY(SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1, "TCP_FASTOPEN_CONNECT"));
  }
  if (o.control) KIT_TRY(o.control(fd, tcp));
  return Ok();
}

Status ApplyConnected(int fd, const SocketOptions& o) {
  if (o.no_delay) KIT_TRY(SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"));
  if (o.keep_alive_idle.count() > 0) {
    KIT_TRY(SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"));
    KIT_TRY(SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(o.keep_alive_idle.count()),
                   "TCP_KEEPIDLE"));
    // Without an interval the idle time is used for both: idle 30 and interval 0 probe every 30
    // seconds, idle 30 and interval 10 every 10. An interval without an idle time sets nothing.
    auto interval = o.keep_alive_interval.count() > 0 ? o.keep_alive_interval : o.keep_alive_idle;
    KIT_TRY(SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count()),
                   "TCP_KEEPINTVL"));
  }
  return Ok();
}

}  // namespace kit::net::internal

namespace kit::net {

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) {
    return Fail(FromCode(std::error_code(errno, std::system_category()), "getrlimit"));
  }
  // With soft 1024 and hard 4096 this sets and returns 4096; when they are equal, nothing is set.
  // Raising the soft limit up to the hard one needs no privilege.
  if (l.rlim_cur < l.rlim_max) {
    rlimit want = l;
    want.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
      return Fail(FromCode(std::error_code(errno, std::system_category()), "setrlimit"));
    }
    l = want;
  }
  return static_cast<uint64_t>(l.rlim_cur);
}

}  // namespace kit::net
