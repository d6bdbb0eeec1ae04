// Private to the stack: the state that the TCP and UDP parts share.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "kit/netstack/packet.h"
#include "kit/netstack/reassembly.h"
#include "kit/netstack/stack.h"
#include "kit/netstack/timers.h"

namespace kit::netstack {

class Tcb;
class UdpFlow;

class StackImpl final : public Stack, public std::enable_shared_from_this<StackImpl> {
 public:
  StackImpl(async::Executor loop, Options o, std::shared_ptr<Handler> h, Output out,
            std::shared_ptr<PacketQueue> queue);
  ~StackImpl() override;

  void Input(std::span<const uint8_t> packet) override { Receive(packet, true); }
  void InputVerified(std::span<const uint8_t> packet) override { Receive(packet, false); }
  void BeginBatch() override {
    if (batches_++ == 0) batch_.emplace(*timers_);
  }
  void EndBatch() override;
  bool InBatch() const { return batches_ > 0; }
  // A connection whose ACK waits for the end of the open batch.
  void DeferAck(std::shared_ptr<Tcb> t) { deferred_acks_.push_back(std::move(t)); }
  void Close() override;
  Counters Stats() const override;
  async::Task<Result<net::ConnPtr>> Dial(net::Socksaddr local, net::Socksaddr remote) override;

  const async::Executor& Loop() const { return loop_; }
  const Options& Opts() const { return opts_; }
  // The options, shared with the connections and flows rather than copied into each.
  const std::shared_ptr<const Options>& SharedOpts() const { return shared_opts_; }
  // The stack's time, shared with its connections and flows (which may outlive the stack).
  const std::shared_ptr<Timers>& Time() const { return timers_; }
  Handler& Handle() { return *handler_; }
  bool Closed() const { return closed_; }
  uint32_t RandomIss() { return static_cast<uint32_t>(rng_()); }

  // Sends the packet built in Scratch().
  std::vector<uint8_t>& Scratch() {
    scratch_.clear();
    return scratch_;
  }
  void Emit();
  // Builds one TCP segment and sends it, in the device's queue when it lends one.
  void SendTcp(const TcpSegment& s);

  void RemoveTcb(const FlowKey& k);
  void RemoveFlow(const FlowKey& k);

  // Half-open connections (passive opens before the handshake completes), oldest first.
  using HalfOpenList = std::list<std::weak_ptr<Tcb>>;
  HalfOpenList::iterator AddHalfOpen(std::weak_ptr<Tcb> t) {
    return half_open_.insert(half_open_.end(), std::move(t));
  }
  void RemoveHalfOpen(HalfOpenList::iterator at) { half_open_.erase(at); }

  // Memory accounting against Options::memory_limit: a part of the stack that holds `charged`
  // bytes now holds `now`.
  void Charge(size_t& charged, size_t now) {
    mem_used_ = mem_used_ - charged + now;
    charged = now;
    if (mem_used_ >= opts_.memory_limit && !over_) {
      over_ = true;
      trim_pending_ = true;  // done before the next packet, outside whoever charged
    } else if (mem_used_ < opts_.memory_limit) {
      over_ = false;
    }
  }
  // At the bound: the caller refuses what would hold more, and counts the refusal.
  bool OverMemory() {
    if (!over_) return false;
    ++counters_.memory_refusals;
    return true;
  }

 private:
  void Receive(std::span<const uint8_t> packet, bool check_transport);
  void Dispatch(const Parsed& p);
  void FragmentInput(const Parsed& p);
  void ArmReassemblyTimer();
  void OnReassemblyTimer();
  void Trim();
  void TcpInput(const Parsed& p);
  void UdpInput(const Parsed& p);
  // A new flow's first packet: held while the handler decides, unless too many wait already.
  void AskVerdict(Transport t, const Parsed& p);
  static async::Task<void> AwaitVerdict(std::weak_ptr<StackImpl> weak,
                                        std::shared_ptr<Handler> handler, Transport t, FlowKey k);
  void Decided(Transport t, const FlowKey& k, Verdict v);
  void TcpDecided(const Parsed& syn, Verdict v);
  void UdpDecided(const Parsed& first, std::span<const std::vector<uint8_t>> later, Verdict v);
  // Gives way to a new half-open connection when the bound is reached.
  void MakeRoomForHalfOpen();
  void IcmpInput(const Parsed& p);
  void CloseNow();

  async::Executor loop_;
  std::shared_ptr<const Options> shared_opts_;
  const Options& opts_;
  std::shared_ptr<Handler> handler_;
  Output output_;
  std::shared_ptr<PacketQueue> queue_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> fragments_;  // Emit's fragments of an oversized packet
  std::vector<size_t> fragment_ends_;
  uint32_t next_fragment_id_ = 0;
  Reassembler reassembler_;
  std::vector<uint8_t> whole_;  // the last datagram put together
  std::shared_ptr<Timers> timers_;
  // The moment of the batches open now, and how many there are.
  std::optional<Timers::Moment> batch_;
  int batches_ = 0;
  std::vector<std::shared_ptr<Tcb>> deferred_acks_;
  Timer reassembly_timer_;
  size_t reassembly_charged_ = 0;
  size_t mem_used_ = 0;
  bool over_ = false, trim_pending_ = false;
  std::mt19937_64 rng_{std::random_device{}()};
  std::unordered_map<FlowKey, std::shared_ptr<Tcb>, FlowKeyHash> tcbs_;
  std::unordered_map<FlowKey, std::shared_ptr<UdpFlow>, FlowKeyHash> flows_;
  // New flows waiting for their verdict: the SYN, or the datagrams sent so far.
  struct Pending {
    std::vector<std::vector<uint8_t>> packets;
    size_t charged = 0;
  };
  std::unordered_map<FlowKey, Pending, FlowKeyHash> tcp_pending_, udp_pending_;
  HalfOpenList half_open_;
  Counters counters_;
  bool closed_ = false;
};

// Sends a reset in answer to `p` (RFC 793, "reset generation").
void SendResetFor(StackImpl& s, const Parsed& p);
// Ends a connection or flow because the stack closes.
void AbortTcb(Tcb& t);
void ShutFlow(UdpFlow& f);
// Ends a half-open connection silently to make room for a new one.
void EvictTcb(Tcb& t);
// Give back what can be given back under memory pressure: out-of-order data, queued datagrams.
void TrimTcb(Tcb& t);
// Sends the ACK a connection put off until the end of the batch, if still due.
void FlushAckTcb(Tcb& t);
void TrimFlow(UdpFlow& f);

}  // namespace kit::netstack
