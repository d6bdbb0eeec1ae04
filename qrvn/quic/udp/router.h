// The packet router of a datagram-mode session: it sends each UDP record of a flow as QUIC
// datagram fragments and reassembles and dispatches the fragments that arrive, flow by flow.
// Everything the peer controls is bounded: 64 flows, 128 partial records holding at most
// 1 MiB, a partial record lives 250 ms, and each flow queues at most 8 whole records (the
// oldest is dropped for a new one).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kit/async/channel.h"
#include "kit/async/clock.h"
#include "kit/async/runtime.h"
#include "kit/async/task.h"
#include "qrvn/quic/udp/fragment.h"

namespace qrvn::quic {

// The unreliable datagrams of a QUIC connection (RFC 9221), as the router needs them.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  virtual kit::async::Task<kit::Status> SendDatagram(std::span<const uint8_t> datagram) = 0;
  // The next datagram received; an error once the connection has ended.
  virtual kit::async::Task<kit::Result<Bytes>> ReceiveDatagram() = 0;
};

extern const kit::Error& ErrUdpFlowCapacity;  // "qrvn-quic: UDP flow capacity"
extern const kit::Error& ErrDuplicateFlow;    // "qrvn-quic: duplicate flow"

using RouterTime = kit::async::Clock::TimePoint;

struct PacketMessage {
  Bytes data;     // one whole record
  RouterTime at;  // when it was received
};

struct PacketFlow {
  static constexpr size_t kQueue = 8;
  kit::async::Channel<PacketMessage> rx{kQueue};
  std::atomic<uint32_t> seq{0};
  // The router clock's time of the last record sent or received, in nanoseconds.
  std::atomic<int64_t> last_activity{0};
};
using PacketFlowPtr = std::shared_ptr<PacketFlow>;

class PacketRouter : public std::enable_shared_from_this<PacketRouter> {
 public:
  static constexpr size_t kMaxFlows = 64;
  static constexpr size_t kMaxPartialRecords = 128;
  static constexpr size_t kMaxPartialBytes = 1 << 20;
  static constexpr auto kPartialLife = std::chrono::milliseconds(250);
  // How long a received record may wait in its flow's queue before the relay drops it.
  static constexpr auto kQueueWait = std::chrono::milliseconds(250);

  // A router whose receive task starts at once on `loop`.
  static std::shared_ptr<PacketRouter> New(std::shared_ptr<DatagramConn> conn,
                                           kit::async::Executor loop,
                                           kit::async::ClockPtr clock = {});
  // A router without a receive task: the caller feeds Accept (tests, or a connection that
  // pushes its datagrams).
  explicit PacketRouter(std::shared_ptr<DatagramConn> conn, kit::async::ClockPtr clock = {});

  // ErrUdpFlowCapacity when closed or 64 flows exist, ErrDuplicateFlow for a registered one.
  kit::Result<PacketFlowPtr> Register(uint64_t flow);
  // Forgets the flow and its partial records.
  void Remove(uint64_t flow);
  // Sends one record as fragments, in index order; ErrInvalidUdpRecord for an empty one or
  // one over 8192 bytes; a datagram error stops the record and is returned.
  kit::async::Task<kit::Status> Send(uint64_t flow, PacketFlowPtr f,
                                     std::span<const uint8_t> record);
  // Validates, reassembles and delivers one datagram that arrived at `arrival`; anything
  // malformed, late, duplicated, for an unknown flow or beyond the limits is dropped.
  void Accept(std::span<const uint8_t> datagram, RouterTime arrival);
  // Receives until the connection ends, then closes the router.
  kit::async::Task<void> Receive();
  // Marks the router closed and drops every partial record.
  void Close();

  bool Closed() const;
  size_t Flows() const;
  size_t PartialRecords() const;
  size_t PartialBytes() const;
  const kit::async::ClockPtr& Clock() const { return clock_; }
  int64_t NowNanos() const;

 private:
  struct FragmentKey {
    uint64_t flow;
    uint32_t packet;
    auto operator<=>(const FragmentKey&) const = default;
  };
  struct FragmentSet {
    RouterTime at;
    uint16_t total = 0;
    uint8_t count = 0;
    uint16_t mask = 0;
    Bytes data;
  };
  void DropPartialLocked(std::map<FragmentKey, FragmentSet>::iterator it);

  std::shared_ptr<DatagramConn> conn_;
  kit::async::ClockPtr clock_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, PacketFlowPtr> flows_;
  std::map<FragmentKey, FragmentSet> fragments_;
  size_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace qrvn::quic
