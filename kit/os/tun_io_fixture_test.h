// What the device tests share: packets of one test flow, frames with their virtio-net header as
// the kernel hands them over, and a socket pair standing in for the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/netstack/packet.h"
#include "kit/os/tun_io.h"

namespace kit::os::testing {

// The test flow, 10.0.0.2:40000 -> 198.51.100.1:80 or fd00::2 -> 2001:db8::1.
netstack::FlowKey Key(bool v6);

struct TcpShape {
  uint32_t seq = 1000;
  uint8_t flags = netstack::kAck;
  uint16_t sport = 40000;
  bool open_checksum = false;  // only the pseudo-header sum, for the device to complete
};
// A segment of the test flow with `payload` bytes of a fixed pattern.
std::vector<uint8_t> Tcp(bool v6, size_t payload, TcpShape shape = {});

// Puts the pseudo-header sum where the checksum goes, as the kernel leaves it with checksum
// offload: `field` is the checksum's offset in the transport header at `transport`.
void LeaveChecksumOpen(std::vector<uint8_t>& pkt, size_t transport, size_t field, uint8_t proto);

// A frame as the kernel hands it over: the virtio-net header, then the packet.
std::vector<uint8_t> Frame(const VnetHeader& h, const std::vector<uint8_t>& pkt);

// A pair of non-blocking packet sockets standing in for the device: fd[0] is the device's side,
// fd[1] the kernel's.
struct DevicePair {
  int fd[2] = {-1, -1};
  DevicePair();
  ~DevicePair();
  DevicePair(const DevicePair&) = delete;
  DevicePair& operator=(const DevicePair&) = delete;
  // Hands `pkt` with header `h` to the device's side.
  void Send(const VnetHeader& h, const std::vector<uint8_t>& pkt) const;
};

}  // namespace kit::os::testing
