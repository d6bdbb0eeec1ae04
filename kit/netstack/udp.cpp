// UDP flows: one per client address and destination, each a PacketConn on the stack's loop,
// closed after the idle timeout or when the table needs room.
#include <boost/asio/post.hpp>
#include <deque>

#include "kit/netstack/stack_impl.h"
#include "kit/netstack/waker.h"

namespace kit::netstack {

namespace asio = boost::asio;
using net::Clock;
using async::Task;

// Client datagrams wait in queue_ until ReadFrom takes them, while WriteTo sends its packet at
// once and queues nothing here. The stack's table holds the flow strongly and the flow points back
// weakly, so the two never keep each other alive, and the stack must be locked before use.
class UdpFlow final : public net::PacketConn, public std::enable_shared_from_this<UdpFlow> {
 public:
  // opts_ refers into the object that shared_opts_ owns, so the options stay valid even when the
  // flow outlives the stack. Members are initialised in declaration order, which puts time_ before
  // rd_ and shared_opts_ before opts_.
  UdpFlow(std::shared_ptr<StackImpl> s, const FlowKey& k)
      : stack_(s), time_(s->Time()), key_(k), shared_opts_(s->SharedOpts()), opts_(*shared_opts_), rd_(s->Loop(), *time_) {
    last_ = time_->Now();
  }
  ~UdpFlow() override { idle_.Stop(*time_); }

  // Separate from the constructor because ArmIdle uses weak_from_this, which is empty until
  // make_shared has returned.
  void Start() {
    ArmIdle();
    Account();
  }

  void Deliver(std::span<const uint8_t> payload) {
    // Stamped before the checks below, so a dropped datagram still counts as activity.
    last_ = time_->Now();
    if (queue_.size() >= opts_.udp_queue_datagrams) return;  // the reader is behind: drop
    // Under memory pressure a flow that already holds something takes no more, but an empty queue
    // still accepts one datagram.
    if (auto s = stack_.lock(); s && !queue_.empty() && s->OverMemory()) return;
    queue_.emplace_back(payload.begin(), payload.end());
    queued_ += payload.size();
    Account();
    rd_.Notify();
  }

  void Trim() {
    queue_.clear();
    queued_ = 0;
    Account();
  }

  void Shut() {
    // The idle timer, an eviction and Close can all end up here; the second call does nothing.
    if (closed_) return;
    closed_ = true;
    idle_.Stop(*time_);
    // A suspended reader wakes, sees closed_ in its loop and returns ErrClosed.
    rd_.Notify();
    queue_.clear();
    queued_ = 0;
    // With closed_ set the new total is 0, which gives back the whole charge.
    Account();
    if (auto s = stack_.lock()) s->RemoveFlow(key_);
  }

  Clock::time_point LastActive() const { return last_; }

  Task<Result<net::Packet>> ReadFrom(std::span<std::byte> buf) override {
    // Keeps the flow alive while the coroutine is suspended, even if the table lets go of it.
    auto self = shared_from_this();
    for (;;) {
      if (closed_) co_return Fail(Error::Wrap(ErrClosed, "read"));
      if (!queue_.empty()) {
        auto& d = queue_.front();
        // A datagram longer than the buffer is cut and its rest lost: 1500 bytes read into 1000
        // return n = 1000, yet queued_ falls by 1500 and the entry is popped.
        size_t n = std::min(buf.size(), d.size());
        std::memcpy(buf.data(), d.data(), n);
        queued_ -= d.size();
        queue_.pop_front();
        Account();
        co_return net::Packet{n, key_.Destination()};
      }
      // A plain wake-up goes round the loop and checks again, since new data, closing and a
      // changed deadline share one signal. Queued data is returned even after the deadline, which
      // is looked at only here.
      auto why = co_await rd_.Wait();
      if (why == Waker::Why::kTimeout) co_return Fail(Error::Wrap(ErrTimeout, "read"));
      if (why == Waker::Why::kCanceled) co_return Fail(Error::Wrap(ErrCanceled, "read"));
    }
  }

  Task<Status> WriteTo(std::span<const std::byte> buf, const net::Socksaddr& to) override {
    if (closed_) co_return Fail(Error::Wrap(ErrClosed, "write"));
    Timers::Moment moment(*time_);  // WriteTo never waits
    if (write_deadline_ != net::kNoDeadline && time_->Now() >= write_deadline_) {
      co_return Fail(Error::Wrap(ErrTimeout, "write"));
    }
    // Source and destination swap for the way back: a flow from port 5000 to port 53 is answered
    // from 53 to 5000.
    FlowKey back{key_.dst, key_.src, key_.dport, key_.sport};
    // `to` becomes the sender the client sees, not the receiver. An address that is not an IP
    // leaves the flow's own destination as the sender.
    if (to.IsIp()) {
      Ip from = Ip::FromAddr(to.Addr().Unmap());
      if (from.v6 != key_.src.v6) co_return Fail(Error("write: address family differs from the flow's"));
      back.src = from;
      back.sport = to.Port();
    }
    // Datagrams larger than the link go out in fragments; one IP packet is the limit.
    size_t limit = back.src.v6 ? 65535 - 8 : 65535 - 28;
    // The IPv6 length field leaves out the IP header, so 65535 - 8 = 65527 bytes fit; the IPv4 one
    // includes its 20 bytes, so 65535 - 28 = 65507.
    if (buf.size() > limit) {
      co_return Fail(Errorf("write: datagram of {} bytes is too large for one IP packet", buf.size()));
    }
    auto s = stack_.lock();
    if (!s || s->Closed()) co_return Fail(Error::Wrap(ErrClosed, "write"));
    last_ = time_->Now();
    // The scratch buffer belongs to the stack, so no co_await may come between building the packet
    // and emitting it.
    BuildUdp(back, {reinterpret_cast<const uint8_t*>(buf.data()), buf.size()}, s->Scratch());
    s->Emit();
    co_return Ok();
  }

  void Close() override {
    auto ex = rd_.Executor();
    auto* io = ex.target<asio::io_context::executor_type>();
    // Flow state has no lock and belongs to the loop's thread. Another thread's call is posted
    // there, with a shared pointer that keeps the flow alive until it runs.
    if (!io || io->running_in_this_thread()) {
      Shut();
    } else {
      asio::post(ex, [self = shared_from_this()] { self->Shut(); });
    }
  }

  net::Socksaddr LocalAddr() const override { return key_.Destination(); }
  void SetReadDeadline(net::TimePoint t) override {
    Post([t](UdpFlow& f) { f.rd_.SetDeadline(t, f.weak_from_this()); });
  }
  void SetWriteDeadline(net::TimePoint t) override {
    Post([t](UdpFlow& f) { f.write_deadline_ = t; });
  }

 private:
  // What the flow holds, charged to the stack's memory bound: a datagram costs its bytes and
  // its bookkeeping.
  void Account() {
    // Two queued datagrams of 100 and 200 bytes count as sizeof(UdpFlow) + 300 + 64.
    size_t now = closed_ ? 0 : sizeof(UdpFlow) + queued_ + queue_.size() * 32;
    if (auto s = stack_.lock()) s->Charge(charged_, now);
  }

  template <class Fn>
  void Post(Fn fn) {
    auto ex = rd_.Executor();
    auto* io = ex.target<asio::io_context::executor_type>();
    if (!io || io->running_in_this_thread()) {
      fn(*this);
    } else {
      asio::post(ex, [self = shared_from_this(), fn] { fn(*self); });
    }
  }

  // Traffic moves last_ without touching the timer, and the callback re-arms for what remains.
  // With a 60 s timeout armed at 0 and a datagram at 50, it fires at 60, finds 60 < 110 and arms
  // for 110.
  void ArmIdle() {
    idle_.Arm(*time_, last_ + opts_.udp_timeout, [weak = weak_from_this()] {
      auto f = weak.lock();
      if (!f) return;
      f->idle_.Fired();
      if (f->closed_) return;
      if (f->time_->Now() >= f->last_ + f->opts_.udp_timeout) {
        f->Shut();
      } else {
        f->ArmIdle();
      }
    });
  }

  std::weak_ptr<StackImpl> stack_;
  const std::shared_ptr<Timers> time_;  // before everything that holds timers
  FlowKey key_;
  const std::shared_ptr<const Options> shared_opts_;
  const Options& opts_;
  Timer idle_;
  Waker rd_;
  std::deque<std::vector<uint8_t>> queue_;
  Clock::time_point last_;
  net::TimePoint write_deadline_ = net::kNoDeadline;
  bool closed_ = false;
  size_t queued_ = 0, charged_ = 0;
};

// UdpFlow is defined in a source file, not a header, so other code can reach Shut and Trim through
// these functions.
void ShutFlow(UdpFlow& f) { f.Shut(); }
void TrimFlow(UdpFlow& f) { f.Trim(); }

// A datagram goes to its open flow, else to the packets kept while a verdict is pending, else it
// starts a new question whose answer comes through UdpDecided.
void StackImpl::UdpInput(const Parsed& p) {
  FlowKey k{p.src, p.dst, p.sport, p.dport};
  if (auto it = flows_.find(k); it != flows_.end()) {
    it->second->Deliver(p.payload);
    return;
  }
  if (auto it = udp_pending_.find(k); it != udp_pending_.end()) {
    // Kept for the flow, within the bounds of a flow's queue.
    auto& pending = it->second;
    if (pending.packets.size() >= opts_.udp_queue_datagrams || OverMemory()) return;
    pending.packets.emplace_back(p.ip.begin(), p.ip.end());
    // The same 32 bytes of bookkeeping that Account adds for a queued datagram.
    Charge(pending.charged, pending.charged + p.ip.size() + 32);
    return;
  }
  if (OverMemory()) return;  // refused like a datagram for a full queue: silently
  AskVerdict(Transport::kUdp, p);
}

void StackImpl::UdpDecided(const Parsed& first, std::span<const std::vector<uint8_t>> later,
                           Verdict v) {
  switch (v) {
    case Verdict::kAccept:
      break;
    // UDP has no reset of its own, so both verdicts answer with an unreachable message.
    case Verdict::kReset:
    case Verdict::kUnreachable:
      BuildUnreachable(first, true, Scratch());
      Emit();
      return;
    case Verdict::kDrop:
      return;
  }
  FlowKey k{first.src, first.dst, first.sport, first.dport};
  if (flows_.contains(k)) return;
  if (flows_.size() >= opts_.udp_max_flows) {
    // Make room: the flow idle the longest goes.
    auto oldest = flows_.begin();
    for (auto it = flows_.begin(); it != flows_.end(); ++it) {
      if (it->second->LastActive() < oldest->second->LastActive()) oldest = it;
    }
    // A copy of the pointer keeps the flow alive through Shut, whatever happens to its table entry
    // meanwhile.
    auto victim = oldest->second;
    victim->Shut();
  }
  auto f = std::make_shared<UdpFlow>(shared_from_this(), k);
  flows_.emplace(k, f);
  // The first datagram is delivered before the later ones to keep their order, and the handler is
  // told last, so its first read finds them queued.
  f->Start();
  f->Deliver(first.payload);
  for (const auto& packet : later) {
    // UdpInput kept whole IP packets, so they are parsed again here; one that does not parse is
    // skipped.
    if (auto p = Parse(packet, false)) f->Deliver(p->payload);
  }
  handler_->NewPacketFlow(f, k.Source(), k.Destination());
}

}  // namespace kit::netstack
