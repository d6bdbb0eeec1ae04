// Packet I/O on a TUN descriptor: reads and writes in batches, and the virtio-net header that
// comes with offloads. With offloads the kernel hands over TCP segments of up to 64 KiB at once
// (TSO) and packets whose checksum it left open; each is turned back into ordinary packets of
// the link's size with their checksums done before anyone sees it. The other way, queued TCP
// segments that continue one another are written as one large segment for the kernel to take
// in at once. Buffers are kept between calls: the steady state allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <sys/uio.h>
#include <vector>

#include "kit/base/error.h"

namespace kit::os {

// The virtio-net header before each packet with offloads on: struct virtio_net_hdr of
// <linux/virtio_net.h> (which does not compile as C++), in the host's byte order.
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
inline constexpr uint8_t kVnetNeedsCsum = 1, kVnetDataValid = 2;
inline constexpr uint8_t kVnetGsoNone = 0, kVnetGsoTcp4 = 1, kVnetGsoUdp = 3, kVnetGsoTcp6 = 4,
                         kVnetGsoEcn = 0x80;

class TunIo {
 public:
  // `vnet_header`: the device was opened with IFF_VNET_HDR (TunDevice::VnetHeader).
  TunIo(int fd, bool vnet_header);

  using Sink = std::function<void(std::span<const uint8_t>)>;
  // Reads packets until the device has none left or `max_packets` were read, and hands each IP
  // packet to `each` (the span is valid during the call). Returns the reads done; an error other
  // than "nothing to read" ends the batch.
  Result<size_t> ReadBatch(const Sink& each, size_t max_packets = 64);
  // Like ReadBatch for a reader that takes TCP segments of any size and checks no checksum the
  // kernel vouched for: large segments are handed on whole, and `each` learns whether the
  // transport checksum is known good (the kernel left it open for the device to complete, or
  // checked it itself), in which case the checksum field may hold only the pseudo-header sum.
  using TrustingSink = std::function<void(std::span<const uint8_t>, bool checksum_good)>;
  Result<size_t> ReadWhole(const TrustingSink& each, size_t max_packets = 64);

  // Frames as read, for a reader that rewrites them and writes them back with WriteFrame:
  // `each` gets the virtio-net header (all zeros without one) and the packet, both writable.
  using FrameSink = std::function<void(VnetHeader&, std::span<uint8_t>)>;
  Result<size_t> ReadFrames(const FrameSink& each, size_t max_packets = 64);
  // Hands a frame from ReadFrames on as ReadBatch would.
  void DeliverFrame(const VnetHeader& h, std::span<uint8_t> pkt, const Sink& each);
  // Writes one packet now with the given offload header (which is left out without one).
  void WriteFrame(const VnetHeader& h, std::span<const uint8_t> packet);

  // From now on TCP segments given to Write and Queue carry only the pseudo-header sum in their
  // checksum field, and the kernel is asked to complete it (needs the virtio-net header).
  void LeaveTcpChecksumsOpen() { tcp_open_ = vnet_; }

  // Writes one IP packet now. A full device queue drops it, as a link would.
  void Write(std::span<const uint8_t> packet);
  // Queues one IP packet for Flush. True when the queue was empty: the caller arranges a Flush.
  bool Queue(std::span<const uint8_t> packet);
  // The queue's buffer, for a caller that builds one packet in place at its end and then calls
  // CommitQueued (instead of building it elsewhere and handing it to Queue). A full queue is
  // written first.
  std::vector<uint8_t>& OpenQueue();
  // Queues the packet built at the end of the buffer since the last packet; like Queue, true
  // when the queue was empty.
  bool CommitQueued();
  // Writes what was queued, in order.
  void Flush();
  // Forgets the descriptor (its owner is about to close it): reads and writes fail from now on.
  void Detach() { fd_ = -1; }

  struct Counters {
    uint64_t reads = 0;
    uint64_t packets = 0;        // handed on, after splitting
    uint64_t split = 0;          // large segments split
    uint64_t checksummed = 0;    // checksums completed
    uint64_t dropped = 0;        // unusable offload metadata
    uint64_t write_errors = 0;
    uint64_t coalesced = 0;      // segments written as part of a larger one
    uint64_t whole = 0;          // large segments handed on whole
  };
  const Counters& Stats() const { return counters_; }

  // Exposed for tests: turns one read (virtio-net header and packet) into packets.
  void Deliver(std::span<uint8_t> frame, const Sink& each);

 private:
  template <class Fn>
  Result<size_t> Read(const Fn& each, size_t max_packets);
  void Split(std::span<uint8_t> pkt, size_t transport, size_t segment, const Sink& each);
  std::span<const uint8_t> Queued(size_t i) const;
  size_t Run(size_t first) const;
  void WriteRun(size_t first, size_t end);

  int fd_;
  bool vnet_;
  bool tcp_open_ = false;
  std::vector<uint8_t> buf_;  // one read
  std::vector<uint8_t> seg_;  // one segment split from it
  std::vector<uint8_t> queue_;       // queued packets back to back
  std::vector<size_t> queue_ends_;
  // A run of segments written as one: the rewritten headers and the offload header, then the
  // payloads where they lie in the queue.
  std::vector<uint8_t> joined_;
  VnetHeader joined_vnet_;
  std::vector<iovec> iov_;
  Counters counters_;
};

}  // namespace kit::os
