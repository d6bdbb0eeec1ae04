// The TUN device on Linux: /dev/net/tun, with its addresses, MTU and link state set over
// rtnetlink. The interface lives as long as the descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/error.h"
#include "kit/net/addr.h"

namespace kit::os {

struct TunOptions {
  // Empty: the kernel picks the first free "tunN".
  std::string name;
  std::vector<net::Prefix> inet4_address;
  std::vector<net::Prefix> inet6_address;
  uint32_t mtu = 1500;
};

class TunDevice {
 public:
  // Creates the device, gives it its addresses and MTU, and brings it up.
  static Result<std::unique_ptr<TunDevice>> Open(const TunOptions& options);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& Name() const { return name_; }
  int Index() const { return index_; }
  // The packet descriptor (non-blocking, one IP packet per read or write), or -1 once released.
  int Fd() const { return fd_; }
  // Hands the descriptor to a new owner (an event loop); the device object no longer closes it.
  int Release();

 private:
  TunDevice(int fd, std::string name, int index) : fd_(fd), name_(std::move(name)), index_(index) {}
  int fd_;
  std::string name_;
  int index_;
};

}  // namespace kit::os
