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
  // Segmentation and checksum offload: every packet then comes with a virtio-net header, TCP
  // may arrive as segments of up to 64 KiB, and checksums may be left open (see TunIo). Where
  // the kernel refuses the offloads the device runs without them.
  bool offload = false;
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
  // Every packet read or written carries a virtio-net header (offload is on).
  bool VnetHeader() const { return vnet_header_; }

 private:
  TunDevice(int fd, std::string name, int index) : fd_(fd), name_(std::move(name)), index_(index) {}
  int fd_;
  std::string name_;
  int index_;
  bool vnet_header_ = false;
};

}  // namespace kit::os
