// Many concurrent connections relayed through a local SOCKS5 port: an echo server in a process
// of its own, clients that open and drive thousands of connections at once, and what a process
// holds (descriptors, resident memory, its open-file limit) as /proc shows it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kit/base/error.h"

namespace qv::testing {

// An echo server on 127.0.0.1 in a child process (so that its descriptors are not the
// caller's), serving any number of connections on one thread. It takes the caller's
// descriptor limits; start it before other threads exist (it forks). It dies with the object or
// with its parent.
class EchoProcess {
 public:
  static kit::Result<std::unique_ptr<EchoProcess>> Start();
  ~EchoProcess();
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;
  uint16_t Port() const { return port_; }

 private:
  EchoProcess() = default;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Client connections through the SOCKS5 port 127.0.0.1:`proxy` to 127.0.0.1:`target`, held
// open until closed or destroyed.
class RelayedConnections {
 public:
  RelayedConnections(uint16_t proxy, uint16_t target) : proxy_(proxy), target_(target) {}
  ~RelayedConnections() { CloseAll(); }
  RelayedConnections(const RelayedConnections&) = delete;
  RelayedConnections& operator=(const RelayedConnections&) = delete;

  // Opens `count` more, `batch` at a time: each step (connect, greeting, request, a first echo
  // of `payload`) goes out on the whole batch before the answers are read, and a connection
  // that has not completed a step within `step_limit` counts as failed and is closed. Returns
  // how many were opened and relayed.
  size_t Open(size_t count, std::string_view payload, size_t batch = 250,
              std::chrono::milliseconds step_limit = std::chrono::seconds(10));
  // Sends `payload` on every open connection, then reads the echoes; how many came back
  // intact within `limit`. Connections that failed are closed.
  size_t ExchangeAll(std::string_view payload,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  void CloseAll();
  size_t Size() const { return fds_.size(); }
  size_t Failed() const { return failed_; }

 private:
  uint16_t proxy_, target_;
  std::vector<int> fds_;
  size_t failed_ = 0;
};

// One new client: a relayed connection, an echo of `payload` and the close. True when served
// within `limit`.
bool ServedOnce(uint16_t proxy, uint16_t target, std::string_view payload,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// What /proc says of a process (-1 when it cannot be read): the descriptors that connections and
// loops hold (sockets, pipes, epoll and event descriptors; not files opened by path, which the
// web engine opens on a schedule of its own), resident memory (VmRSS) in KiB, and the soft
// limit on open files.
long ConnectionDescriptors(pid_t pid);
long ResidentKiB(pid_t pid);
long OpenFileSoftLimit(pid_t pid);

}  // namespace qv::testing
