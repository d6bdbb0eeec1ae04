// Socket options shared by TCP and UDP dial and listen.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "kit/base/error.h"
#include "kit/net/addr.h"

namespace kit::net {

struct SocketOptions {
  // Bind to this interface (SO_BINDTOIFINDEX, or SO_BINDTODEVICE by name). Never applied when
  // the destination is a loopback address.
  std::string bind_interface;
  int bind_interface_index = 0;
  // Local address (and port, 0 for any) to bind before connecting.
  IpAddr bind_address;
  uint16_t bind_port = 0;
  bool reuse_address = false;
  // TCP keep-alive: the idle time before probes and the interval between them (zero: off).
  std::chrono::seconds keep_alive_idle{0};
  std::chrono::seconds keep_alive_interval{0};
  bool no_delay = true;
  // Client: data of the first write rides on the SYN. Listener: accepts such data.
  bool tcp_fast_open = false;
  // Sets the don't-fragment bit (path MTU discovery "do").
  bool dont_fragment = false;
  int receive_buffer = 0;  // bytes, 0 = system default
  int send_buffer = 0;
  // SO_MARK (0: none), for the system's routing policy.
  uint32_t mark = 0;
  // TCP: ask for Multipath TCP; where the kernel does not offer it the socket is plain TCP.
  bool multipath = false;
  // Open the socket inside this network namespace: a name made by `ip netns add` (under
  // /run/netns) or an absolute path. Empty: the calling thread's own.
  std::string netns;
  // Runs last, on the raw socket before it binds or connects (`tcp`: a TCP socket); an error
  // fails the socket.
  std::function<Status(int fd, bool tcp)> control;
  // `control` may hand the descriptor to another process (a protecting service), so a copy of
  // it may outlive the close: the socket is then taken out of the loop's poll set explicitly.
  bool control_shares_descriptor = false;
};

// Runs `fn` on the calling thread inside the network namespace `name` (see SocketOptions::netns)
// and comes back to the thread's own before returning; an empty name runs it directly. Sockets
// made by `fn` stay in that namespace for life.
Status InNetworkNamespace(const std::string& name, const std::function<void()>& fn);

// Whether the kernel (of the calling thread's network namespace) offers Multipath TCP; asked
// once.
bool MultipathTcpAvailable();

// Raises the soft limit of open descriptors to the hard limit: every relayed connection holds
// a few. Returns the soft limit now in force.
Result<uint64_t> RaiseOpenFileLimit();

namespace internal {
// A new socket (`type` SOCK_STREAM or SOCK_DGRAM, possibly with SOCK_NONBLOCK) in the
// namespace and with the protocol the options ask for; close-on-exec.
Result<int> OpenSocket(int family, int type, const SocketOptions& o);
// Options that must be set before bind/connect. `dest` decides whether interface binding applies.
Status ApplyPreConnect(int fd, bool v6, bool tcp, const SocketOptions& o, const IpAddr& dest);
// Options set on a connected TCP socket.
Status ApplyConnected(int fd, const SocketOptions& o);
}  // namespace internal

}  // namespace kit::net
