// The network stacks behind the TUN device. Both terminate every TCP connection and UDP flow
// that enters the device and hand them to the inbound through kit::netstack::Handler.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "kit/async/runtime.h"
#include "kit/netstack/stack.h"
#include "kit/os/tun_io.h"

namespace pelorix::protocol::tun {

class TunStack {
 public:
  virtual ~TunStack() = default;
  // Starts reading the device on the stack's loop.
  virtual kit::Status Start() = 0;
  // Stops reading and aborts every connection and flow. Idempotent.
  virtual void Close() = 0;
};

struct StackOptions {
  kit::async::Executor loop;
  int fd = -1;  // the device; the stack owns it from now on
  bool vnet_header = false;  // packets on `fd` carry a virtio-net header (offloads on)
  kit::netstack::Options netstack;
  std::shared_ptr<kit::netstack::Handler> handler;
  // The device's own addresses ("system": the kernel's TCP answers on them).
  kit::net::IpAddr inet4_address;
  kit::net::IpAddr inet6_address;
};

// Reads the device in batches until it is closed: `read_batch` reads up to its argument's
// count of packets from `io` (ReadWhole, ReadFrames, ...) and returns the reads done. What a
// batch queued on `io` is written after it.
using BatchReader = std::function<kit::Result<size_t>(size_t max_packets)>;
kit::async::Task<void> PumpDevice(std::shared_ptr<boost::asio::posix::stream_descriptor> dev,
                                  std::shared_ptr<kit::os::TunIo> io, BatchReader read_batch);

// "gvisor" and "mixed": the userspace TCP/IP stack.
kit::Result<std::unique_ptr<TunStack>> NewUserspaceStack(StackOptions options);
// "system": TCP goes to the kernel's own TCP through address rewriting in front of it; UDP and
// ICMP go to the userspace stack.
kit::Result<std::unique_ptr<TunStack>> NewSystemStack(StackOptions options);

}  // namespace pelorix::protocol::tun
