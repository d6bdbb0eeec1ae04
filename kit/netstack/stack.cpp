/*
 * Packets from the device enter through Receive, which parses them and passes them to reassembly
 * or to the TCP, UDP or ICMP input. Replies are built in a shared scratch buffer and leave through
 * Emit; SendTcp writes into the device's queue instead when there is one. A new flow's packet is
 * parked until a coroutine brings the handler's verdict back to Decided. The parts report what
 * they hold through Charge, and reaching the memory limit makes the next Receive trim first.
 * Nothing here locks: the state belongs to the loop, so Close posts itself there from other
 * threads.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>

#include "kit/async/runtime.h"
#include "kit/netstack/stack_impl.h"

namespace kit::netstack {

namespace asio = boost::asio;

namespace {

ReassemblyLimits LimitsOf(const Options& o) {
  ReassemblyLimits l;
  l.max_datagrams = o.ip_reassembly_datagrams;
  l.max_fragments = o.ip_reassembly_fragments;
  l.max_bytes = o.ip_reassembly_bytes;
  l.timeout = o.ip_reassembly_timeout;
  return l;
}

}  // namespace

StackImpl::StackImpl(async::Executor loop, Options o, std::shared_ptr<Handler> h, Output out,
                     std::shared_ptr<PacketQueue> queue)
    : loop_(std::move(loop)),
      shared_opts_(std::make_shared<const Options>(std::move(o))),
      opts_(*shared_opts_),
      handler_(std::move(h)),
      output_(std::move(out)),
      queue_(std::move(queue)),
      reassembler_(LimitsOf(opts_)),
      timers_(Timers::New(opts_.clock, loop_)) {
  // Done in the body because rng_ is declared after next_fragment_id_ and is not constructed yet
  // when that member is initialized.
  next_fragment_id_ = static_cast<uint32_t>(rng_());
}

StackImpl::~StackImpl() { reassembly_timer_.Stop(*timers_); }

void StackImpl::EndBatch() {
  // Only the outermost batch flushes, while batch_ still exists. The list is taken out first, so
  // an ACK deferred during the flush cannot disturb the loop and waits for the next batch.
  if (batches_ == 1) {
    // Still inside the batch's moment: the ACKs carry its time.
    auto deferred = std::move(deferred_acks_);
    deferred_acks_.clear();
    for (auto& t : deferred) FlushAckTcb(*t);
  }
  if (--batches_ == 0) batch_.reset();
}

void StackImpl::Emit() {
  if (scratch_.size() <= opts_.mtu) {
    ++counters_.sent;
    if (output_) output_(scratch_);
    return;
  }
  // Larger than the link: only datagrams and echo replies get here (TCP keeps to its MSS).
  if (!Fragment(scratch_, opts_.mtu, next_fragment_id_++, fragments_, fragment_ends_)) {
    ++counters_.too_big;
    return;
  }
  ++counters_.fragmented;
  size_t begin = 0;
  // Each value is where a fragment stops in the shared buffer: ends of 1500, 3000 and 3100 give
  // pieces of 1500, 1500 and 100 bytes.
  for (size_t end : fragment_ends_) {
    ++counters_.sent;
    if (output_) output_({fragments_.data() + begin, end - begin});
    begin = end;
  }
}

void StackImpl::SendTcp(const TcpSegment& s) {
  if (queue_) {
    std::vector<uint8_t>& q = queue_->Open();
    // The buffer may already hold earlier packets, so only the bytes from start on are measured
    // and, without a Commit, cut off again.
    const size_t start = q.size();
    BuildTcp(s, q);
    if (q.size() - start <= opts_.mtu) {
      ++counters_.sent;
      queue_->Commit();
      return;
    }
    q.resize(start);  // larger than the link: sent the other way, which fragments it
  }
  BuildTcp(s, Scratch());
  Emit();
}

void StackImpl::Receive(std::span<const uint8_t> packet, bool check_transport) {
  if (closed_) return;
  Timers::Moment moment(*timers_);
  // Comes before parsing, so that memory given back here already counts when this packet is
  // admitted.
  if (trim_pending_) Trim();
  ++counters_.received;
  auto p = Parse(packet, check_transport);
  if (!p) {
    ++counters_.malformed;
    return;
  }
  if (p->fragment) {
    FragmentInput(*p);
    return;
  }
  Dispatch(*p);
}

void StackImpl::Dispatch(const Parsed& p) {
  switch (p.proto) {
    case kProtoTcp:
      TcpInput(p);
      return;
    case kProtoUdp:
      UdpInput(p);
      return;
    case kProtoIcmp:
    case kProtoIcmp6:
      IcmpInput(p);
      return;
    default:
      ++counters_.unsupported;
      return;
  }
}

void StackImpl::FragmentInput(const Parsed& p) {
  if (OverMemory()) return;
  auto outcome = reassembler_.Add(p, timers_->Now(), whole_);
  // Add can store, complete or drop fragments, so the charge and the timer are brought up to date
  // whatever the outcome.
  Charge(reassembly_charged_, reassembler_.Bytes());
  ArmReassemblyTimer();
  if (outcome != Reassembler::Outcome::kComplete) return;
  ++counters_.reassembled;
  // The datagram is checked as a whole now: its transport header and checksum.
  auto whole = Parse(whole_);
  // A result that still calls itself a fragment is refused rather than fed to reassembly again.
  if (!whole || whole->fragment) {
    ++counters_.malformed;
    return;
  }
  Dispatch(*whole);
}

// One timer serves all datagrams and is left alone while armed. If the datagram it was set for
// completes early, the timer still fires, Expire finds what is due, and the next deadline is
// armed. The callback holds a weak pointer because the timers can outlive the stack.
void StackImpl::ArmReassemblyTimer() {
  if (reassembly_timer_.Armed()) return;
  auto at = reassembler_.NextDeadline();
  if (!at) return;
  reassembly_timer_.Arm(*timers_, *at, [weak = weak_from_this()] {
    if (auto s = weak.lock()) s->OnReassemblyTimer();
  });
}

void StackImpl::OnReassemblyTimer() {
  reassembly_timer_.Fired();
  if (closed_) return;
  reassembler_.Expire(timers_->Now(),
                      [this](const Ip& src, const Ip& dst, std::span<const uint8_t> first) {
                        // ICMP errors are not sent for packets addressed to a multicast group.
                        if (dst.ToAddr().IsMulticast()) return;
                        BuildReassemblyTimeExceeded(src, dst, first, Scratch());
                        Emit();
                      });
  Charge(reassembly_charged_, reassembler_.Bytes());
  ArmReassemblyTimer();
}

void StackImpl::Trim() {
  // Cleared before the work, so that crossing the limit again meanwhile is not lost. The maps are
  // copied below because trimming an entry may remove it from its map.
  trim_pending_ = false;
  reassembler_.Clear();
  Charge(reassembly_charged_, 0);
  std::vector<std::shared_ptr<Tcb>> tcbs;
  tcbs.reserve(tcbs_.size());
  for (auto& [k, t] : tcbs_) tcbs.push_back(t);
  for (auto& t : tcbs) TrimTcb(*t);
  std::vector<std::shared_ptr<UdpFlow>> flows;
  flows.reserve(flows_.size());
  for (auto& [k, f] : flows_) flows.push_back(f);
  for (auto& f : flows) TrimFlow(*f);
  for (auto& [k, pending] : udp_pending_) {
    // Decided needs the first datagram, so that one stays, charged with the same extra 64 bytes as
    // in AskVerdict.
    pending.packets.resize(1);
    Charge(pending.charged, pending.packets.front().size() + 64);
  }
}

void StackImpl::IcmpInput(const Parsed& p) {
  // Echo requests are answered for every address: the stack stands in for all of them.
  bool v6 = p.proto == kProtoIcmp6;
  if (p.icmp_type != (v6 ? 128 : 8) || p.icmp_code != 0) return;
  if (p.dst.ToAddr().IsMulticast()) return;
  // The reply is the request with the addresses swapped and another type. Swapping leaves
  // every sum unchanged (the pseudo header's too), so only the changed words are patched in.
  auto& out = Scratch();
  out.assign(p.ip.begin(), p.ip.end());
  size_t at = static_cast<size_t>(p.transport.data() - p.ip.data());
  size_t addr = v6 ? 8 : 12, len = v6 ? 16 : 4;
  std::swap_ranges(out.begin() + addr, out.begin() + addr + len, out.begin() + addr + len);
  auto word = [&](size_t i) { return uint16_t(out[i] << 8 | out[i + 1]); };
  auto put = [&](size_t i, uint16_t v) {
    out[i] = uint8_t(v >> 8);
    out[i + 1] = uint8_t(v);
  };
  // Type and code share a 16-bit word: an IPv4 request turns 0x0800 into 0x0000, an IPv6 one
  // 0x8000 into 0x8100.
  uint16_t old_type = word(at);
  out[at] = v6 ? 129 : 0;
  put(at + 2, UpdateChecksum(word(at + 2), old_type, word(at)));
  if (v6) {
    out[7] = 64;
  } else {
    uint16_t old_ttl = word(8);
    out[8] = 64;
    put(10, UpdateChecksum(word(10), old_ttl, word(8)));
  }
  Emit();
}

void StackImpl::AskVerdict(Transport t, const Parsed& p) {
  if (tcp_pending_.size() + udp_pending_.size() >= opts_.max_pending_verdicts) {
    ++counters_.verdicts_refused;
    return;
  }
  FlowKey k{p.src, p.dst, p.sport, p.dport};
  auto& pending = (t == Transport::kTcp ? tcp_pending_ : udp_pending_)[k];
  pending.packets.emplace_back(p.ip.begin(), p.ip.end());
  Charge(pending.charged, p.ip.size() + 64);
  // The coroutine gets a weak pointer, so a slow answer does not keep the stack alive, but it
  // shares ownership of the handler, which must survive until Prepare returns.
  async::Spawn(loop_, AwaitVerdict(weak_from_this(), handler_, t, k));
}

async::Task<void> StackImpl::AwaitVerdict(std::weak_ptr<StackImpl> weak,
                                          std::shared_ptr<Handler> handler, Transport t,
                                          FlowKey k) {
  Verdict v = co_await handler->Prepare(t, k.Source(), k.Destination());
  handler.reset();
  if (auto s = weak.lock()) s->Decided(t, k, v);
}

void StackImpl::Decided(Transport t, const FlowKey& k, Verdict v) {
  auto& table = t == Transport::kTcp ? tcp_pending_ : udp_pending_;
  auto it = table.find(k);
  if (it == table.end()) return;  // the stack closed meanwhile
  Timers::Moment moment(*timers_);
  // The entry leaves the table before the verdict is acted on; the packets live on in this local,
  // which the code below reads from.
  Pending pending = std::move(it->second);
  table.erase(it);
  Charge(pending.charged, 0);
  if (closed_) return;
  // Checked when it arrived; its checksum may be one the device vouched for.
  auto first = Parse(pending.packets.front(), false);
  if (!first) return;
  if (t == Transport::kTcp) {
    TcpDecided(*first, v);
  } else {
    UdpDecided(*first, std::span(pending.packets).subspan(1), v);
  }
}

void StackImpl::RemoveTcb(const FlowKey& k) { tcbs_.erase(k); }
void StackImpl::RemoveFlow(const FlowKey& k) { flows_.erase(k); }

void StackImpl::Close() {
  auto* io = loop_.target<asio::io_context::executor_type>();
  // With any other kind of executor the close runs at once on the calling thread.
  if (!io || io->running_in_this_thread()) {
    CloseNow();
  } else {
    asio::post(loop_, [self = shared_from_this()] { self->CloseNow(); });
  }
}

void StackImpl::CloseNow() {
  if (closed_) return;
  Timers::Moment moment(*timers_);
  // Resets go out first; nothing leaves the stack after it is closed.
  std::vector<std::shared_ptr<Tcb>> tcbs;
  for (auto& [k, t] : tcbs_) tcbs.push_back(t);
  for (auto& t : tcbs) AbortTcb(*t);
  closed_ = true;
  std::vector<std::shared_ptr<UdpFlow>> flows;
  for (auto& [k, f] : flows_) flows.push_back(f);
  for (auto& f : flows) ShutFlow(*f);
  tcbs_.clear();
  flows_.clear();
  half_open_.clear();
  for (auto* table : {&tcp_pending_, &udp_pending_}) {
    for (auto& [k, pending] : *table) Charge(pending.charged, 0);
    table->clear();
  }
  reassembler_.Clear();
  reassembly_timer_.Stop(*timers_);
  handler_.reset();  // the handler may own the stack
}

Stack::Counters StackImpl::Stats() const {
  Counters c = counters_;
  c.tcp_connections = tcbs_.size();
  c.udp_flows = flows_.size();
  c.pending_verdicts = tcp_pending_.size() + udp_pending_.size();
  c.memory = mem_used_;
  const auto& r = reassembler_.Stats();
  c.fragments_dropped = r.overlaps + r.over_limit + r.timed_out;
  return c;
}

StackPtr NewStack(async::Executor loop, Options options, std::shared_ptr<Handler> handler,
                  Output output, std::shared_ptr<PacketQueue> queue) {
  // Out-of-range options are corrected, not refused: an MTU of 100 becomes 576, a timeout of 0 ms
  // becomes 1 ms.
  if (options.mtu < 576) options.mtu = 576;
  if (options.mtu > 65535) options.mtu = 65535;
  // A datagram waits no longer than IPv6 allows (RFC 8200, 4.5).
  options.ip_reassembly_timeout =
      std::clamp(options.ip_reassembly_timeout, std::chrono::milliseconds(1),
                 std::chrono::milliseconds(60000));
  return std::make_shared<StackImpl>(std::move(loop), options, std::move(handler),
                                     std::move(output), std::move(queue));
}

}  // namespace kit::netstack
