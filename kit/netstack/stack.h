// A userspace TCP/IP stack for a TUN device. It terminates every TCP connection and UDP flow
// that enters the device, whatever its destination: the stack answers as the destination.
// Accepted connections are handed out as kit::net::Conn, UDP flows as kit::net::PacketConn,
// both living on the stack's loop. ICMP echo requests to any address are answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "kit/async/clock.h"
#include "kit/async/task.h"
#include "kit/net/addr.h"
#include "kit/net/conn.h"

namespace kit::netstack {

enum class Transport { kTcp, kUdp };

// What to do with a new connection or flow, decided before the stack answers its first packet.
enum class Verdict {
  kAccept,
  kReset,        // TCP: answer the SYN with a reset; UDP: same as kUnreachable
  kUnreachable,  // answer with ICMP destination unreachable
  kDrop,         // stay silent
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Asked for every new TCP connection (on its SYN) and UDP flow (on its first datagram), on
  // the stack's loop. The stack goes on with every other flow meanwhile: it holds the first
  // packet, ignores the SYN's retransmissions and keeps the flow's further datagrams until the
  // answer.
  virtual async::Task<Verdict> Prepare(Transport t, net::Socksaddr src, net::Socksaddr dst) = 0;
  // An accepted TCP connection, once its handshake completes. LocalAddr is the destination.
  virtual void NewConnection(net::ConnPtr conn, const net::Socksaddr& src,
                             const net::Socksaddr& dst) = 0;
  // An accepted UDP flow. ReadFrom yields the datagrams the client sends to `dst`, with `from`
  // set to `dst`; WriteTo sends a datagram to the client that appears to come from `to` (the
  // flow's destination when `to` is not an IP address).
  virtual void NewPacketFlow(net::PacketConnPtr flow, const net::Socksaddr& src,
                             const net::Socksaddr& dst) = 0;
};

// The congestion controller of TCP connections.
enum class Congestion { kCubic, kNewReno };

struct Options {
  uint32_t mtu = 1500;
  // The device completes TCP checksums (a TUN device with checksum offload): the stack's TCP
  // segments leave with only the pseudo-header sum in their checksum field.
  bool tcp_checksum_offload = false;
  // Per-connection bounds: bytes received but not yet read, bytes written but not yet
  // acknowledged, segments held out of order. Out-of-order data always lies inside the
  // advertised window, so its bytes are bounded by the receive buffer; the segment count bounds
  // the bookkeeping, and should let a full window of segments wait for one lost segment.
  size_t tcp_receive_buffer = 256 * 1024;
  size_t tcp_send_buffer = 256 * 1024;
  size_t tcp_max_out_of_order = 256;
  size_t tcp_max_connections = 16384;
  // Half-open connections: SYN answered, handshake not complete. An unanswered SYN-ACK is sent
  // again through every SYN retransmission (about a minute), so SYNs from forged sources would
  // otherwise fill tcp_max_connections and shut real clients out for that long. At this bound
  // the oldest half-open connection gives way to the new one: a real client completes its
  // handshake within a round trip, long before it is the oldest.
  size_t tcp_max_half_open = 1024;
  // New connections and flows waiting for the handler's verdict. Beyond this bound a new SYN or
  // first datagram is dropped (the client sends it again), so that a flood of new flows puts a
  // bounded amount of work on the handler (process lookups, DNS).
  size_t max_pending_verdicts = 1024;
  Congestion tcp_congestion = Congestion::kCubic;
  std::chrono::milliseconds tcp_min_rto{200};
  std::chrono::milliseconds tcp_initial_rto{1000};
  std::chrono::milliseconds tcp_max_rto{60000};
  int tcp_max_retransmits = 12;
  int tcp_max_syn_retransmits = 5;
  std::chrono::milliseconds tcp_time_wait{5000};
  // Keep-alive probes on a silent connection: after `idle` (0: never), every `interval`, and
  // the connection is reset after `probes` unanswered ones.
  std::chrono::milliseconds tcp_keepalive_idle{0};
  std::chrono::milliseconds tcp_keepalive_interval{75000};
  int tcp_keepalive_probes = 9;
  std::chrono::milliseconds tcp_fin_wait2_timeout{60000};
  std::chrono::milliseconds udp_timeout{std::chrono::minutes(5)};
  size_t udp_max_flows = 1024;
  size_t udp_queue_datagrams = 256;
  // Fragment reassembly: datagrams held at once, fragments per datagram, bytes held in all of
  // them, and how long a datagram waits for its missing fragments (IPv6 allows 60 s at most).
  size_t ip_reassembly_datagrams = 64;
  size_t ip_reassembly_fragments = 128;
  size_t ip_reassembly_bytes = 4 << 20;
  std::chrono::milliseconds ip_reassembly_timeout{30000};
  // The bound on what the whole stack holds: TCP send, receive and out-of-order buffers, UDP
  // queues, fragments, and a fixed share per connection and flow. At the bound new connections
  // and flows are refused, out-of-order and fragment queues are emptied, and out-of-order
  // segments, fragments and datagrams for slow readers are dropped until it falls below again.
  size_t memory_limit = 64 << 20;
  // The stack's time: its timers, TCP timestamps and round-trip times, and the deadlines of
  // its connections and flows, which are points on this clock. Real time when empty.
  async::ClockPtr clock;
};

// Writes one IP packet to the device. Called on the stack's loop; the span is only valid
// during the call.
using Output = std::function<void(std::span<const uint8_t>)>;

// A device's output queue that the stack builds its TCP segments in directly, saving a copy of
// each: `Open` gives the queue's buffer, at whose end the stack appends one IP packet of at most
// the MTU and then calls `Commit`. Both on the stack's loop. Packets written through `Output`
// must go to the same queue, so that the order holds.
class PacketQueue {
 public:
  virtual ~PacketQueue() = default;
  virtual std::vector<uint8_t>& Open() = 0;
  virtual void Commit() = 0;
};

class Stack {
 public:
  virtual ~Stack() = default;
  // Hands one IP packet from the device to the stack. Call on the stack's loop. Malformed
  // packets are counted and dropped.
  virtual void Input(std::span<const uint8_t> packet) = 0;
  // The same for a packet whose TCP or UDP checksum the device vouches for (the kernel's own
  // packets with checksum offload): it is not checked, and may hold only the pseudo-header
  // sum. TCP segments may be larger than the MTU (the kernel's segmentation offload).
  virtual void InputVerified(std::span<const uint8_t> packet) = 0;
  // A batch of packets from the device as one unit of the stack's work: its clock is read once
  // for all of them rather than once for each. A Batch keeps one open while it lives. On the
  // stack's loop, and never across a co_await: the stack's time would stand still meanwhile.
  // Batches nest.
  virtual void BeginBatch() = 0;
  virtual void EndBatch() = 0;
  class Batch {
   public:
    explicit Batch(Stack& s) : s_(s) { s_.BeginBatch(); }
    ~Batch() { s_.EndBatch(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    Stack& s_;
  };
  // Aborts every connection and flow (TCP peers get a reset) and drops further input.
  // Idempotent; any thread.
  virtual void Close() = 0;
  // Opens a TCP connection through the device from `local` (port 0: a free one) to `remote`.
  // Call on the stack's loop.
  virtual async::Task<Result<net::ConnPtr>> Dial(net::Socksaddr local, net::Socksaddr remote) = 0;

  struct Counters {
    uint64_t received = 0;
    uint64_t malformed = 0;
    uint64_t unsupported = 0;  // unknown protocols, ...
    uint64_t sent = 0;
    uint64_t reassembled = 0;        // datagrams put together from fragments
    uint64_t fragments_dropped = 0;  // datagrams abandoned: overlaps, limits, time-outs
    uint64_t fragmented = 0;         // packets sent in fragments
    uint64_t too_big = 0;            // packets over the MTU that could not be fragmented
    uint64_t memory_refusals = 0;    // connections, flows, segments, fragments refused
    uint64_t half_open_evicted = 0;  // half-open connections that gave way to a new one
    uint64_t verdicts_refused = 0;   // new flows dropped with too many verdicts pending
    size_t memory = 0;               // bytes held now, as counted against memory_limit
    size_t tcp_connections = 0;
    size_t udp_flows = 0;
    size_t pending_verdicts = 0;
  };
  // Call on the stack's loop.
  virtual Counters Stats() const = 0;
};
using StackPtr = std::shared_ptr<Stack>;

StackPtr NewStack(async::Executor loop, Options options, std::shared_ptr<Handler> handler,
                  Output output, std::shared_ptr<PacketQueue> queue = nullptr);

}  // namespace kit::netstack
