// TCP as the passive end of every connection entering the device (RFC 9293), with window
// scaling, timestamps and PAWS (RFC 7323), selective acknowledgements (RFC 2018) with losses
// found by RACK and tail loss probes (RFC 8985; duplicate ACKs without SACK; see loss.h) and
// recovered as in RFC 6675, retransmission timers (RFC 6298), a pluggable congestion
// controller (CUBIC by default, see congestion.h), and the reset and SYN hardening of RFC 5961.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "kit/netstack/byte_ring.h"
#include "kit/netstack/congestion.h"
#include "kit/netstack/loss.h"
#include "kit/netstack/stack_impl.h"
#include "kit/netstack/waker.h"

namespace kit::netstack {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using async::Task;
using net::Clock;

namespace {

constexpr uint32_t kTimestampsLength = 12;  // NOP NOP kind length TSval TSecr
// TS.Recent is not compared against after this long idle (RFC 7323, 5.5).
constexpr auto kTsRecentValid = std::chrono::hours(24 * 24);
// The most in-order bytes one ACK put off to the end of a batch covers (what a receiver that
// coalesces segments acknowledges at once).
constexpr uint32_t kMaxAckStretch = 64 * 1024;

struct SeqLess {
  bool operator()(uint32_t a, uint32_t b) const { return SeqLt(a, b); }
};

enum class State {
  kSynSent,
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kClosing,
  kTimeWait,
  kCloseWait,
  kLastAck,
  kClosed,
};

// The endings a peer or the timers force, with the system codes a kernel socket gives for the
// same events, so that callers tell them apart the same way on both stacks.
const Error& ErrReset() {
  static const Error* e =
      new Error("connection reset by peer", std::make_error_code(std::errc::connection_reset));
  return *e;
}
const Error& ErrRefused() {
  static const Error* e =
      new Error("connection refused", std::make_error_code(std::errc::connection_refused));
  return *e;
}
const Error& ErrTimedOut() {
  static const Error* e =
      new Error("connection timed out", std::make_error_code(std::errc::timed_out));
  return *e;
}

}  // namespace

class Tcb final : public net::Conn, public std::enable_shared_from_this<Tcb> {
 public:
  Tcb(std::shared_ptr<StackImpl> stack, const Parsed& syn)
      : stack_(stack),
        time_(stack->Time()),
        shared_opts_(stack->SharedOpts()),
        opts_(*shared_opts_),
        rd_(stack->Loop(), *time_),
        wr_(stack->Loop(), *time_) {
    key_ = FlowKey{syn.src, syn.dst, syn.sport, syn.dport};
    local_ = key_.Destination();
    remote_ = key_.Source();
    irs_ = syn.tcp.seq;
    rcv_nxt_ = irs_ + 1;
    rcv_wnd_edge_ = rcv_nxt_;
    iss_ = stack->RandomIss();
    snd_una_ = snd_nxt_ = snd_max_ = iss_;
    uint32_t ip_overhead = syn.src.v6 ? 60 : 40;
    our_mss_ = static_cast<uint16_t>(std::min<uint32_t>(opts_.mtu - ip_overhead, 65495));
    sack_ok_ = syn.tcp.opts.sack_permitted;
    ts_ok_ = syn.tcp.opts.timestamps;
    ts_offset_ = stack->RandomIss();
    if (ts_ok_) {
      ts_recent_ = syn.tcp.opts.ts_val;
      ts_recent_at_ = time_->Now();
    }
    uint16_t peer_mss = syn.tcp.opts.mss ? syn.tcp.opts.mss : (syn.src.v6 ? 1220 : 536);
    SetMss(peer_mss);
    if (syn.tcp.opts.wscale >= 0) {
      snd_shift_ = syn.tcp.opts.wscale;
      while (rcv_shift_ < 14 && (size_t(65535) << rcv_shift_) < opts_.tcp_receive_buffer) {
        ++rcv_shift_;
      }
      offer_wscale_ = true;
    }
    snd_wnd_ = syn.tcp.window;  // never scaled in a SYN
    snd_wl1_ = syn.tcp.seq;
    recover_ = high_rxt_ = iss_;
    rack_.Begin(iss_);
    cc_ = NewCongestionController(opts_.tcp_congestion, mss_);
    rto_ = opts_.tcp_initial_rto;
  }

  // An active open towards key.src from key.dst.
  Tcb(std::shared_ptr<StackImpl> stack, const FlowKey& key)
      : stack_(stack),
        time_(stack->Time()),
        shared_opts_(stack->SharedOpts()),
        opts_(*shared_opts_),
        rd_(stack->Loop(), *time_),
        wr_(stack->Loop(), *time_) {
    key_ = key;
    local_ = key_.Destination();
    remote_ = key_.Source();
    state_ = State::kSynSent;
    iss_ = stack->RandomIss();
    snd_una_ = snd_nxt_ = snd_max_ = iss_;
    uint32_t ip_overhead = key.src.v6 ? 60 : 40;
    our_mss_ = static_cast<uint16_t>(std::min<uint32_t>(opts_.mtu - ip_overhead, 65495));
    mss_ = our_mss_;
    while (rcv_shift_ < 14 && (size_t(65535) << rcv_shift_) < opts_.tcp_receive_buffer) {
      ++rcv_shift_;
    }
    offer_wscale_ = true;
    ts_offset_ = stack->RandomIss();
    recover_ = high_rxt_ = iss_;
    rack_.Begin(iss_);
    cc_ = NewCongestionController(opts_.tcp_congestion, mss_);
    rto_ = opts_.tcp_initial_rto;
    announced_ = true;  // the dialer gets it, not the handler
  }

  ~Tcb() override {
    timer_.Stop(*time_);
    ka_timer_.Stop(*time_);
    rack_timer_.Stop(*time_);
    tlp_timer_.Stop(*time_);
  }

  void SendSyn() {
    TcpSegment s = Reply(iss_, kSyn);
    s.opts.mss = our_mss_;
    s.opts.wscale = rcv_shift_;
    s.opts.sack_permitted = true;
    s.opts.timestamps = true;
    s.opts.ts_val = TsNow();
    s.window = static_cast<uint16_t>(std::min<size_t>(RcvWnd(), 65535));
    Send(s);
    snd_nxt_ = snd_max_ = iss_ + 1;
    ArmTimer(rto_);
  }

  // Waits for the end of an active open.
  Task<Status> WaitEstablished() {
    auto self = shared_from_this();
    for (;;) {
      if (state_ != State::kSynSent) {
        if (!error_.Empty()) co_return Fail(error_);
        if (state_ == State::kClosed) co_return Fail(ErrClosed);
        co_return Ok();
      }
      auto why = co_await wr_.Wait();
      if (why != Waker::Why::kWoken && state_ == State::kSynSent) {
        Terminate(ErrCanceled, false);
        co_return Fail(why == Waker::Why::kTimeout ? ErrTimeout : ErrCanceled);
      }
    }
  }

  // --- stack side -------------------------------------------------------------------------

  void SendSynAck() {
    ResendSynAck();
    snd_nxt_ = snd_max_ = iss_ + 1;
    ArmTimer(rto_);
  }

  void Segment(const Parsed& p) {
    auto self = shared_from_this();
    const TcpHeader& h = p.tcp;
    if (state_ == State::kClosed) return;
    if (state_ == State::kSynSent) {
      SynSentSegment(p);
      return;
    }
    if (state_ == State::kSynReceived && (h.flags & kSyn) && !(h.flags & kAck) && h.seq == irs_) {
      // The client did not see our SYN-ACK.
      ResendSynAck();
      return;
    }
    uint32_t seg_len = static_cast<uint32_t>(p.payload.size()) + ((h.flags & kSyn) ? 1 : 0) +
                       ((h.flags & kFin) ? 1 : 0);
    if (PawsRejects(h) || !Acceptable(h.seq, seg_len)) {
      if (!(h.flags & kRst)) SendAck();
      return;
    }
    if (ts_ok_ && h.opts.timestamps && SeqGe(h.opts.ts_val, ts_recent_) &&
        SeqLe(h.seq, last_ack_sent_)) {
      ts_recent_ = h.opts.ts_val;
      ts_recent_at_ = time_->Now();
    }
    last_heard_ = time_->Now();
    ka_sent_ = 0;
    if (h.flags & kRst) {
      if (h.seq == rcv_nxt_) {
        Terminate(ErrReset(), false);
      } else {
        SendAck();  // challenge ACK
      }
      return;
    }
    if (h.flags & kSyn) {
      SendAck();  // challenge ACK; the peer resets if it really restarted
      return;
    }
    if (!(h.flags & kAck)) return;
    if (state_ == State::kSynReceived) {
      if (!(SeqGt(h.ack, snd_una_) && SeqLe(h.ack, snd_max_))) {
        SendReset(h.ack);
        return;
      }
      state_ = State::kEstablished;
      LeaveHalfOpen();
      snd_una_ = h.ack;
      SampleEcho(h);
      snd_wnd_ = uint32_t(h.window) << snd_shift_;
      snd_wl1_ = h.seq;
      snd_wl2_ = h.ack;
      retries_ = 0;
      StopTimer();
      ArmKeepalive(opts_.tcp_keepalive_idle);
      handed_out_ = true;
    } else if (!ProcessAck(p)) {
      return;
    }
    if (state_ == State::kClosed) return;
    bool need_ack = false, in_order = false;
    if (!p.payload.empty() || (h.flags & kFin)) {
      if (app_closed_ && !p.payload.empty() &&
          SeqGe(h.seq + uint32_t(p.payload.size()), rcv_nxt_ + 1)) {
        // New data for a connection nobody will read any more.
        SendReset(snd_nxt_);
        Terminate(ErrClosed, false);
        return;
      }
      in_order = h.seq == rcv_nxt_ && !p.payload.empty() && !(h.flags & kFin);
      const uint32_t before = rcv_nxt_;
      ReceiveData(h.seq, p.payload, (h.flags & kFin) != 0);
      in_order = in_order && rcv_nxt_ != before;
      need_ack = true;
    }
    if (state_ == State::kClosed) return;
    TrySend();
    if (need_ack && !(in_order && DeferAck())) SendAck();
    if (handed_out_ && !announced_) {
      announced_ = true;
      if (auto s = stack_.lock()) s->Handle().NewConnection(self, remote_, local_);
    }
  }

  // Ends a half-open connection without a word: its client most likely does not exist.
  void Evict() {
    LeaveHalfOpen();
    if (state_ != State::kClosed) Terminate(ErrTimedOut(), false);
  }

  void SetHalfOpen(StackImpl::HalfOpenList::iterator at) { half_open_at_ = at; }

  void Abort() {
    if (state_ == State::kClosed) return;
    if (state_ != State::kTimeWait) SendReset(snd_nxt_);
    Terminate(ErrClosed, false);
  }

  // --- net::Conn ----------------------------------------------------------------------------

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto self = shared_from_this();
    for (;;) {
      if (app_closed_) co_return Fail(Error::Wrap(ErrClosed, "read"));
      if (buf.empty()) co_return size_t{0};
      if (!rcvbuf_.empty()) {
        size_t n = std::min(buf.size(), rcvbuf_.size());
        rcvbuf_.CopyOut(0, n, reinterpret_cast<uint8_t*>(buf.data()));
        rcvbuf_.Consume(n);
        Account();
        MaybeWindowUpdate();
        co_return n;
      }
      if (!error_.Empty()) co_return Fail(Error::Wrap(error_, "read"));
      if (rcv_fin_) co_return Fail(Error::Wrap(ErrEOF, "read"));
      auto why = co_await rd_.Wait();
      if (why == Waker::Why::kTimeout) co_return Fail(Error::Wrap(ErrTimeout, "read"));
      if (why == Waker::Why::kCanceled) co_return Fail(Error::Wrap(ErrCanceled, "read"));
    }
  }

  Task<Status> Write(std::span<const std::byte> buf) override {
    auto self = shared_from_this();
    uint64_t ticket = next_ticket_++;
    struct Done {
      Tcb* t;
      uint64_t ticket;
      ~Done() {
        // Hand the turn on; tickets of writers that gave up while waiting are skipped.
        if (t->serving_ == ticket) {
          ++t->serving_;
          while (t->abandoned_.erase(t->serving_)) ++t->serving_;
        } else {
          t->abandoned_.insert(ticket);
        }
        t->wr_.Notify();
      }
    } done{this, ticket};
    auto data = std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    for (;;) {
      if (app_closed_) co_return Fail(Error::Wrap(ErrClosed, "write"));
      if (!error_.Empty()) co_return Fail(Error::Wrap(error_, "write"));
      if (fin_queued_) co_return Fail(Error("write: connection shut down for writing"));
      if (wr_.Expired()) co_return Fail(Error::Wrap(ErrTimeout, "write"));
      if (serving_ == ticket) {
        size_t room =
            opts_.tcp_send_buffer > sndbuf_.size() ? opts_.tcp_send_buffer - sndbuf_.size() : 0;
        size_t n = std::min(room, data.size());
        sndbuf_.Append(data.first(n));
        data = data.subspan(n);
        Account();
        if (n) {
          Timers::Moment moment(*time_);
          TrySend();
        }
        if (data.empty()) co_return Ok();
      }
      auto why = co_await wr_.Wait();
      if (why == Waker::Why::kTimeout) co_return Fail(Error::Wrap(ErrTimeout, "write"));
      if (why == Waker::Why::kCanceled) co_return Fail(Error::Wrap(ErrCanceled, "write"));
    }
  }

  Status CloseWrite() override {
    if (app_closed_) return Fail(Error::Wrap(ErrClosed, "close write"));
    if (!error_.Empty()) return Fail(Error::Wrap(error_, "close write"));
    if (!fin_queued_) {
      fin_queued_ = true;
      Timers::Moment moment(*time_);
      TrySend();
      wr_.Notify();
    }
    return Ok();
  }

  void Close() override {
    OnLoop([](Tcb& c) { c.CloseNow(); });
  }

  net::Socksaddr LocalAddr() const override { return local_; }
  net::Socksaddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(net::TimePoint t) override {
    OnLoop([t](Tcb& c) { c.rd_.SetDeadline(t, c.weak_from_this()); });
  }
  void SetWriteDeadline(net::TimePoint t) override {
    OnLoop([t](Tcb& c) { c.wr_.SetDeadline(t, c.weak_from_this()); });
  }

  const FlowKey& Key() const { return key_; }

  // What the connection holds, charged to the stack's memory bound.
  void Account() {
    size_t now = state_ == State::kClosed ? 0 : sizeof(Tcb) + rcvbuf_.size() + sndbuf_.size();
    for (const auto& [seq, bytes] : ooo_) now += bytes.size() + 64;
    if (auto s = stack_.lock()) s->Charge(charged_, now);
  }
  void DropOutOfOrder() {
    ooo_.clear();
    Account();
  }

 private:
  // RFC 9293, 3.10.7.3. Simultaneous open is not supported: a bare SYN is ignored.
  void SynSentSegment(const Parsed& p) {
    const TcpHeader& h = p.tcp;
    bool ack_ok = false;
    if (h.flags & kAck) {
      if (h.ack != iss_ + 1) {
        if (auto st = stack_.lock(); st && !(h.flags & kRst)) SendResetFor(*st, p);
        return;
      }
      ack_ok = true;
    }
    if (h.flags & kRst) {
      if (ack_ok) Terminate(ErrRefused(), false);
      return;
    }
    if (!(h.flags & kSyn) || !ack_ok) return;
    irs_ = h.seq;
    rcv_nxt_ = rcv_wnd_edge_ = irs_ + 1;
    sack_ok_ = h.opts.sack_permitted;
    ts_ok_ = h.opts.timestamps;
    if (ts_ok_) {
      ts_recent_ = h.opts.ts_val;
      ts_recent_at_ = time_->Now();
      SampleEcho(h);
    }
    uint16_t peer_mss = h.opts.mss ? h.opts.mss : (key_.src.v6 ? 1220 : 536);
    SetMss(peer_mss);
    if (h.opts.wscale >= 0) {
      snd_shift_ = h.opts.wscale;
    } else {
      rcv_shift_ = 0;
    }
    snd_una_ = h.ack;
    snd_wnd_ = h.window;
    snd_wl1_ = h.seq;
    snd_wl2_ = h.ack;
    cc_->Reset(mss_);
    state_ = State::kEstablished;
    retries_ = 0;
    StopTimer();
    last_heard_ = time_->Now();
    ArmKeepalive(opts_.tcp_keepalive_idle);
    SendAck();
    wr_.Notify();
  }

  template <class Fn>
  void OnLoop(Fn fn) {
    auto ex = rd_.Executor();
    auto* io = ex.target<asio::io_context::executor_type>();
    if (!io || io->running_in_this_thread()) {
      fn(*this);
    } else {
      asio::post(ex, [self = shared_from_this(), fn] { fn(*self); });
    }
  }

  void CloseNow() {
    if (app_closed_) return;
    app_closed_ = true;
    Timers::Moment moment(*time_);
    rd_.Notify();
    wr_.Notify();
    if (state_ == State::kClosed || state_ == State::kTimeWait) return;
    if (state_ == State::kSynSent) {
      Terminate(ErrClosed, false);
      return;
    }
    if (!rcvbuf_.empty() || !ooo_.empty()) {
      // Unread data: the peer must learn that it was lost (RFC 2525, 2.17).
      SendReset(snd_nxt_);
      Terminate(ErrClosed, false);
      return;
    }
    fin_queued_ = true;
    TrySend();
  }

  // The receive window from rcv_nxt: room left in the receive buffer.
  uint32_t RcvWnd() const {
    size_t used = rcvbuf_.size();
    size_t cap = opts_.tcp_receive_buffer;
    size_t w = cap > used ? cap - used : 0;
    return static_cast<uint32_t>(std::min<size_t>(w, size_t(65535) << rcv_shift_));
  }

  bool Acceptable(uint32_t seq, uint32_t len) const {
    uint32_t wnd =
        std::max<uint32_t>(RcvWnd(), SeqGt(rcv_wnd_edge_, rcv_nxt_) ? rcv_wnd_edge_ - rcv_nxt_ : 0);
    if (state_ == State::kSynReceived && seq == irs_ + 1 && len == 0) return true;
    if (len == 0) {
      if (wnd == 0) return seq == rcv_nxt_;
      return SeqGe(seq, rcv_nxt_) && SeqLt(seq, rcv_nxt_ + wnd);
    }
    if (wnd == 0) return false;
    return (SeqGe(seq, rcv_nxt_) && SeqLt(seq, rcv_nxt_ + wnd)) ||
           (SeqGe(seq + len - 1, rcv_nxt_) && SeqLt(seq + len - 1, rcv_nxt_ + wnd));
  }

  // Returns false when the segment is to be dropped.
  bool ProcessAck(const Parsed& p) {
    const TcpHeader& h = p.tcp;
    if (SeqGt(h.ack, snd_max_)) {
      SendAck();
      return false;
    }
    const auto now = time_->Now();
    const uint32_t prior_flight = snd_max_ - snd_una_;
    uint32_t wnd = uint32_t(h.window) << snd_shift_;
    uint32_t newly_sacked = sack_ok_ ? sacked_.Update(h, snd_una_, snd_max_) : 0;
    if (sack_ok_) {
      Rack::Echo echo;
      if (ts_ok_ && h.opts.timestamps) echo.ts_ecr = h.opts.ts_ecr;
      echo.ts_offset = ts_offset_;
      rack_.OnAck(h.ack, sacked_, echo, Rtt(), now);
    }
    if (SeqGt(h.ack, snd_una_)) {
      uint32_t acked = h.ack - snd_una_;
      // Grow the window only when it was what limited the sending.
      bool cwnd_limited = (snd_nxt_ - snd_una_) + 2 * mss_ >= cc_->Cwnd();
      size_t data_acked = std::min<size_t>(acked, sndbuf_.size());
      sndbuf_.Consume(data_acked);
      if (fin_sent_ && h.ack == snd_max_) fin_acked_ = true;
      snd_una_ = h.ack;
      if (SeqLt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
      if (SeqLt(high_rxt_, snd_una_)) high_rxt_ = snd_una_;
      // Kept close behind snd_una, so that comparisons with it survive sequence wrap-around.
      if (!in_recovery_ && SeqLt(recover_, snd_una_)) recover_ = snd_una_;
      sacked_.Prune(snd_una_, snd_max_);
      rack_.Prune(snd_una_, snd_max_);
      if (!SampleEcho(h) && timing_ && SeqGe(h.ack, timed_seq_)) {
        Sample(std::chrono::duration_cast<Ms>(now - timed_at_));
      }
      if (timing_ && SeqGe(h.ack, timed_seq_)) timing_ = false;
      retries_ = 0;
      if (in_recovery_) {
        if (SeqGe(h.ack, recover_)) {
          in_recovery_ = false;
        } else if (!sack_ok_) {
          // Partial ACK without SACK (RFC 6582): the next hole starts at snd_una.
          high_rxt_ = snd_una_ + RetransmitFirst();
        }
      } else if (cwnd_limited) {
        cc_->OnAck(acked, std::chrono::microseconds(srtt_), now);
      }
      dupacks_ = 0;
      if (snd_una_ == snd_max_) {
        StopTimer();
      } else {
        ArmTimer(rto_);
      }
      wr_.Notify();
      TlpOnAck(h, prior_flight, now);
      ArmProbe();
    } else if (h.ack == snd_una_ && snd_una_ != snd_max_ &&
               (newly_sacked > 0 || (p.payload.empty() && !(h.flags & kFin) && wnd == snd_wnd_))) {
      ++dupacks_;  // RFC 6675: an ACK that SACKs new data counts as a duplicate too
    }
    const bool lost = sack_ok_ ? RackDetectLoss() : dupacks_ >= kDupThresh;
    MaybeEnterRecovery(lost, now);
    // Window update (RFC 9293, 3.10.7.4).
    if (SeqLt(snd_wl1_, h.seq) || (snd_wl1_ == h.seq && SeqLe(snd_wl2_, h.ack))) {
      snd_wnd_ = wnd;
      snd_wl1_ = h.seq;
      snd_wl2_ = h.ack;
      if (wnd > 0) persist_ = Ms(0);  // the next zero window starts its probes afresh
    }
    if (fin_acked_) {
      switch (state_) {
        case State::kFinWait1:
          state_ = State::kFinWait2;
          ArmTimer(opts_.tcp_fin_wait2_timeout);
          break;
        case State::kClosing:
          EnterTimeWait();
          break;
        case State::kLastAck:
          Terminate(Error(), true);
          return false;
        default:
          break;
      }
    }
    return true;
  }

  void ReceiveData(uint32_t seq, std::span<const uint8_t> data, bool fin) {
    if (rcv_fin_) {
      return;  // already closed by the peer: only re-ACK
    }
    // Trim what lies before rcv_nxt or beyond the window's right edge.
    if (SeqLt(seq, rcv_nxt_)) {
      uint32_t skip = rcv_nxt_ - seq;
      if (skip > data.size()) {
        data = {};
        fin = false;  // the FIN too is old
      } else {
        data = data.subspan(skip);
      }
      seq = rcv_nxt_;
    }
    uint32_t wnd = RcvWnd();
    uint32_t offset = seq - rcv_nxt_;
    if (offset >= wnd) {
      if (!data.empty()) fin = false;
      data = {};
    } else if (data.size() > wnd - offset) {
      data = data.first(wnd - offset);
      fin = false;
    }
    if (fin) fin_seq_ = seq + static_cast<uint32_t>(data.size()), have_fin_ = true;
    if (seq == rcv_nxt_) {
      rcvbuf_.Append(data);
      rcv_nxt_ += static_cast<uint32_t>(data.size());
      // Pull in whatever the out-of-order queue now continues.
      while (!ooo_.empty()) {
        auto it = ooo_.begin();
        if (SeqGt(it->first, rcv_nxt_)) break;
        uint32_t skip = rcv_nxt_ - it->first;
        if (skip < it->second.size()) {
          rcvbuf_.Append(std::span<const uint8_t>(it->second).subspan(skip));
          rcv_nxt_ += static_cast<uint32_t>(it->second.size() - skip);
        }
        ooo_.erase(it);
      }
      if (!data.empty()) rd_.Notify();
    } else if (!data.empty()) {
      auto it = ooo_.find(seq);
      if (it != ooo_.end()) {
        if (it->second.size() < data.size()) it->second.assign(data.begin(), data.end());
        NoteOutOfOrder(seq);
      } else if (auto st = stack_.lock();
                 ooo_.size() < opts_.tcp_max_out_of_order && !(st && st->OverMemory())) {
        ooo_.emplace(seq, std::vector<uint8_t>(data.begin(), data.end()));
        NoteOutOfOrder(seq);
      }
      // Beyond the bound the segment is dropped; the peer sends it again.
    }
    if (have_fin_ && fin_seq_ == rcv_nxt_) {
      rcv_nxt_ += 1;
      rcv_fin_ = true;
      ooo_.clear();
      rd_.Notify();
      switch (state_) {
        case State::kEstablished:
          state_ = State::kCloseWait;
          break;
        case State::kFinWait1:
          if (fin_acked_) {
            EnterTimeWait();
          } else {
            state_ = State::kClosing;
          }
          break;
        case State::kFinWait2:
          EnterTimeWait();
          break;
        default:
          break;
      }
    }
  }

  // After the application read: a window update only when the window the peer has left is at
  // most half the buffer and reading has at least doubled it (as a kernel receiver does), or
  // when it reopens a window too small for a segment. A reader that keeps up then costs the
  // peer no updates at all: the ACKs of its data carry the window.
  void MaybeWindowUpdate() {
    if (state_ == State::kClosed || rcv_fin_) return;
    const uint32_t now = RcvWnd();
    const uint32_t left = SeqGt(rcv_wnd_edge_, rcv_nxt_) ? rcv_wnd_edge_ - rcv_nxt_ : 0;
    const uint32_t cap = static_cast<uint32_t>(
        std::min<size_t>(opts_.tcp_receive_buffer, size_t(65535) << rcv_shift_));
    // The right edge moves only by a useful amount (Reply): no update that would not move it.
    const uint32_t step = std::min<uint32_t>(uint32_t(opts_.tcp_receive_buffer / 2), mss_);
    if (uint64_t(now) < uint64_t(left) + step) return;
    if (left < mss_ || (2 * uint64_t(left) <= cap && now >= 2 * uint64_t(left))) SendAck();
  }

  void TrySend() {
    if (state_ == State::kSynSent || state_ == State::kSynReceived || state_ == State::kClosed) {
      return;
    }
    if (in_recovery_) {
      RecoverySend();
    } else {
      SendNew();
    }
    if (snd_nxt_ == snd_una_ + static_cast<uint32_t>(sndbuf_.size()) && fin_queued_ && !fin_sent_ &&
        (state_ == State::kEstablished || state_ == State::kCloseWait ||
         state_ == State::kFinWait1 || state_ == State::kClosing || state_ == State::kLastAck)) {
      Send(Reply(snd_nxt_, kFin | kAck));
      fin_sent_ = true;
      snd_nxt_ += 1;
      if (SeqGt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      if (state_ == State::kEstablished) state_ = State::kFinWait1;
      if (state_ == State::kCloseWait) state_ = State::kLastAck;
      if (!timer_.Armed()) ArmTimer(rto_);
    }
  }

  // Sends from snd_nxt as the windows allow: new data, or after a timeout everything again
  // that the peer has not SACKed.
  void SendNew() {
    for (;;) {
      if (SeqLt(snd_nxt_, snd_max_)) snd_nxt_ = sacked_.SkipSacked(snd_nxt_);
      uint32_t in_flight = snd_nxt_ - snd_una_;
      size_t data_in_flight = std::min<size_t>(in_flight, sndbuf_.size());
      size_t unsent = sndbuf_.size() - data_in_flight;
      // Unsent data after the FIN went out only exists after a time-out rewound snd_nxt; the
      // FIN itself then goes out again from the timer.
      if (unsent == 0) return;
      uint32_t wnd = std::min(snd_wnd_, cc_->Cwnd());
      uint32_t avail = wnd > in_flight ? wnd - in_flight : 0;
      size_t n = std::min<size_t>({unsent, mss_, avail});
      if (SeqLt(snd_nxt_, snd_max_)) n = std::min<size_t>(n, HoleEnd(snd_nxt_) - snd_nxt_);
      if (n == 0) {
        if (snd_wnd_ == 0 && snd_una_ == snd_max_ && !timer_.Armed()) ArmTimer(rto_);  // persist
        return;
      }
      // Sender-side silly window avoidance: hold a small tail while data is in flight.
      if (n < mss_ && n < unsent && in_flight > 0 && !SeqLt(snd_nxt_, snd_max_)) return;
      SendData(snd_nxt_, n, n == unsent);
      if (!timing_ && snd_nxt_ == snd_max_) {
        timing_ = true;
        timed_seq_ = snd_nxt_ + static_cast<uint32_t>(n);
        timed_at_ = time_->Now();
      }
      snd_nxt_ += static_cast<uint32_t>(n);
      bool fresh = SeqGt(snd_nxt_, snd_max_);
      if (fresh) snd_max_ = snd_nxt_;
      if (!timer_.Armed()) ArmTimer(rto_);
      if (fresh) ArmProbe();
    }
  }

  // RFC 6675, 5 (C): while the window has room for a segment beyond what the network holds,
  // send what NextSeg() picks: lost data, new data, or data not yet known to be held.
  void RecoverySend() {
    const uint32_t data_end = snd_una_ + static_cast<uint32_t>(sndbuf_.size());
    while (Pipe() + mss_ <= cc_->Cwnd()) {
      uint32_t seq = 0, n = 0;
      if (sack_ok_ && rack_.NextLost(snd_una_, mss_, seq, n)) {
        SendData(seq, n, false);
        high_rxt_ = seq + n;
        timing_ = false;
        continue;
      }
      if (snd_nxt_ == snd_max_ && SeqLt(snd_max_, data_end)) {
        uint32_t in_flight = snd_max_ - snd_una_;
        uint32_t room = snd_wnd_ > in_flight ? snd_wnd_ - in_flight : 0;
        n = std::min<uint32_t>({data_end - snd_max_, mss_, room});
        if (n > 0) {
          SendData(snd_max_, n, n == data_end - snd_max_);
          snd_nxt_ = snd_max_ += n;
          if (!timer_.Armed()) ArmTimer(rto_);
          continue;
        }
      }
      return;
    }
  }

  void EnterRecovery(Clock::time_point now) {
    in_recovery_ = true;
    probe_.Cancel();  // the window is reduced here; a probe's repair needs no second cut
    tlp_timer_.Stop(*time_);
    recover_ = snd_max_;
    cc_->OnLoss(snd_max_ - snd_una_, now);
    // RFC 6675, 5 (4.2): the first segment goes again at once.
    high_rxt_ = snd_una_ + RetransmitFirst();
  }

  void SendData(uint32_t seq, size_t n, bool push) {
    size_t off = seq - snd_una_;
    auto s = stack_.lock();
    if (!s || s->Closed()) return;
    // The payload goes from the send buffer straight into the packet.
    TcpSegment t = Reply(seq, kAck | (push ? kPsh : 0));
    std::tie(t.payload, t.payload_tail) = sndbuf_.Read(off, n);
    Send(t);
    NoteSent(seq, static_cast<uint32_t>(n));
  }

  // Sends the segment at snd_una again (up to the first SACKed byte); returns its length.
  uint32_t RetransmitFirst() {
    timing_ = false;  // Karn: no samples from retransmitted data
    if (!sndbuf_.empty()) {
      size_t n = std::min<size_t>({sndbuf_.size(), mss_, size_t(HoleEnd(snd_una_) - snd_una_)});
      if (n == 0) n = std::min<size_t>(sndbuf_.size(), mss_);  // reneged: send it anyway
      SendData(snd_una_, n, n == sndbuf_.size());
      return static_cast<uint32_t>(n);
    }
    if (fin_sent_ && !fin_acked_) {
      Send(Reply(snd_una_, kFin | kAck));
      return 1;
    }
    return 0;
  }

  // The first SACKed sequence number from `seq` on, or the end of the data.
  uint32_t HoleEnd(uint32_t seq) const {
    return sacked_.HoleEnd(seq, snd_una_ + static_cast<uint32_t>(sndbuf_.size()));
  }

  RoundTrips Rtt() const { return {have_rtt_, min_rtt_, srtt_}; }

  // RFC 6675, 4: the bytes the network still holds. Without SACK each duplicate ACK stands for
  // one segment that left it; with SACK it is what was sent and neither SACKed nor found lost.
  uint32_t Pipe() const {
    if (!sack_ok_) {
      uint32_t rexmit = SeqGt(high_rxt_, snd_una_) ? high_rxt_ - snd_una_ : 0;
      uint32_t flight = snd_max_ - snd_una_;
      uint32_t left = uint32_t(dupacks_) * mss_;
      return (flight > left ? flight - left : 0) + rexmit;
    }
    return rack_.Pipe(snd_una_);
  }

  uint32_t TsAt(Clock::time_point t) const { return TsValAt(t, ts_offset_); }

  // Records a data segment as sent now: new data, or again.
  void NoteSent(uint32_t seq, uint32_t n) {
    if (!sack_ok_) return;
    rack_.NoteSent(seq, n, snd_max_, time_->Now());
  }

  // Marks the segments RACK finds lost, and arms the reordering timer for those that may still
  // come. Returns whether some segment is lost.
  bool RackDetectLoss() {
    if (!sack_ok_) return false;
    const auto now = time_->Now();
    const bool recovering = in_recovery_ || SeqLt(snd_una_, recover_);
    const Rack::Detection d = rack_.DetectLoss(recovering, Rtt(), now);
    if (d.wait) {
      rack_timer_.Arm(*time_, now + *d.wait, [weak = weak_from_this()] {
        if (auto t = weak.lock()) t->OnRackTimer();
      });
    } else {
      rack_timer_.Stop(*time_);
    }
    return d.lost;
  }

  // Tail loss probes: when the ACKs stop with data outstanding, two round trips on the sender
  // probes with one segment, whose ACK or SACK lets RACK find a lost tail before the
  // retransmission timeout.
  void ArmProbe() {
    if (!sack_ok_ || in_recovery_ || SeqLt(snd_una_, recover_) || probe_.Active() ||
        snd_una_ == snd_max_ || rack_.Empty() || state_ == State::kClosed) {
      tlp_timer_.Stop(*time_);
      return;
    }
    const auto at = time_->Now() + TailLossProbe::Timeout(Rtt(), snd_max_ - snd_una_, mss_);
    if (timer_.Armed() && at >= timer_.At()) {
      tlp_timer_.Stop(*time_);  // the retransmission timeout comes first
      return;
    }
    tlp_timer_.Arm(*time_, at, [weak = weak_from_this()] {
      if (auto t = weak.lock()) t->OnProbe();
    });
  }

  void OnProbe() {
    tlp_timer_.Fired();
    if (!sack_ok_ || in_recovery_ || probe_.Active() || snd_una_ == snd_max_ || rack_.Empty() ||
        state_ == State::kClosed) {
      return;
    }
    auto self = shared_from_this();
    // New data when the peer's window takes it, else the last segment again.
    const uint32_t in_flight = snd_max_ - snd_una_;
    const size_t unsent = sndbuf_.size() - std::min<size_t>(in_flight, sndbuf_.size());
    bool rexmit = false;
    if (unsent > 0 && snd_nxt_ == snd_max_ && snd_wnd_ > in_flight) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>({unsent, mss_, snd_wnd_ - in_flight}));
      SendData(snd_max_, n, n == unsent);
      snd_nxt_ = snd_max_ += n;
    } else {
      const Rack::Segment last = rack_.Last();
      uint32_t seq = SeqMax(last.start, snd_una_);
      SendData(seq, last.end - seq, last.end == snd_una_ + static_cast<uint32_t>(sndbuf_.size()));
      timing_ = false;  // Karn
      rexmit = true;
    }
    probe_.Sent(snd_max_, rexmit);
    ArmTimer(rto_);
  }

  // A retransmitted probe that repaired a loss is answered for by the window.
  void TlpOnAck(const TcpHeader& h, uint32_t prior_flight, Clock::time_point now) {
    if (probe_.OnAck(h) && !in_recovery_) cc_->OnLoss(prior_flight, now);
  }

  void OnRackTimer() {
    rack_timer_.Fired();
    if (state_ == State::kClosed) return;
    auto self = shared_from_this();
    if (RackDetectLoss()) {
      MaybeEnterRecovery(true, time_->Now());
      TrySend();
    }
  }

  // Fast retransmit (RFC 6675, 5): segments found lost (RACK with SACK, three duplicate ACKs
  // without). Not again for data that was outstanding at the last timeout or recovery (RFC
  // 6582, 3.2).
  void MaybeEnterRecovery(bool lost, Clock::time_point now) {
    if (!in_recovery_ && snd_una_ != snd_max_ && snd_nxt_ == snd_max_ &&
        SeqGe(snd_una_, recover_) && lost) {
      EnterRecovery(now);
    }
  }

  void ResendSynAck() {
    TcpSegment s = Reply(iss_, kSyn | kAck);
    s.opts.mss = our_mss_;
    if (offer_wscale_) s.opts.wscale = rcv_shift_;
    s.opts.sack_permitted = sack_ok_;
    if (ts_ok_) {
      s.opts.timestamps = true;
      s.opts.ts_val = TsNow();
      s.opts.ts_ecr = ts_recent_;
    }
    s.window = static_cast<uint16_t>(std::min<size_t>(RcvWnd(), 65535));
    Send(s);
  }

  // The largest segment to send: the smaller MSS of the two ends, less the timestamps option.
  void SetMss(uint16_t peer_mss) {
    int mss = std::min(our_mss_, peer_mss) - (ts_ok_ ? int(kTimestampsLength) : 0);
    mss_ = static_cast<uint16_t>(std::max(mss, 64));
  }

  // TSval: a millisecond clock with a random offset per connection (RFC 7323, 5.4 and 7.1).
  uint32_t TsNow() const { return TsAt(time_->Now()); }

  // PAWS (RFC 7323, 5.3 R1): a segment with a timestamp older than TS.Recent is a duplicate
  // from long ago. Resets are exempt; TS.Recent idle for 24 days no longer counts.
  bool PawsRejects(const TcpHeader& h) const {
    if (!ts_ok_ || !h.opts.timestamps || (h.flags & kRst)) return false;
    if (!SeqLt(h.opts.ts_val, ts_recent_)) return false;
    return time_->Now() - ts_recent_at_ <= kTsRecentValid;
  }

  // An RTT sample from the echoed timestamp of an ACK (RFC 7323, 4.1). Returns whether
  // there was one.
  bool SampleEcho(const TcpHeader& h) {
    if (!ts_ok_ || !h.opts.timestamps || h.opts.ts_ecr == 0) return false;
    uint32_t rtt = TsNow() - h.opts.ts_ecr;
    if (rtt > uint32_t(opts_.tcp_max_rto.count())) return false;  // not an echo of ours
    Sample(Ms(rtt));
    return true;
  }

  // RFC 6298, section 2.
  void Sample(Ms r) {
    if (r < 1ms) r = 1ms;
    min_rtt_ = have_rtt_ ? std::min(min_rtt_, r) : r;
    if (!have_rtt_) {
      srtt_ = r;
      rttvar_ = r / 2;
      have_rtt_ = true;
    } else {
      Ms diff = srtt_ > r ? srtt_ - r : r - srtt_;
      rttvar_ = (3 * rttvar_ + diff) / 4;
      srtt_ = (7 * srtt_ + r) / 8;
    }
    rto_ =
        std::clamp(srtt_ + std::max<Ms>(10ms, 4 * rttvar_), opts_.tcp_min_rto, opts_.tcp_max_rto);
  }

  void ArmTimer(Ms d) {
    timer_.Arm(*time_, time_->Now() + d, [weak = weak_from_this()] {
      if (auto t = weak.lock()) t->OnTimer();
    });
  }

  void StopTimer() { timer_.Stop(*time_); }

  void OnTimer() {
    auto self = shared_from_this();
    timer_.Fired();
    switch (state_) {
      case State::kClosed:
        return;
      case State::kTimeWait:
      case State::kFinWait2:
        Terminate(Error(), true);
        return;
      case State::kSynSent:
      case State::kSynReceived:
        if (++retries_ > opts_.tcp_max_syn_retransmits) {
          Terminate(ErrTimedOut(), false);
          return;
        }
        rto_ = std::min(rto_ * 2, opts_.tcp_max_rto);
        if (state_ == State::kSynSent) {
          SendSyn();
        } else {
          ResendSynAck();
          ArmTimer(rto_);
        }
        return;
      default:
        break;
    }
    if (snd_una_ == snd_max_) {
      if (snd_wnd_ == 0 && !sndbuf_.empty()) {
        // Zero window probe: an old sequence number makes the peer answer with its window.
        Send(Reply(snd_una_ - 1, kAck));
        persist_ = std::min(persist_ == Ms(0) ? rto_ * 2 : persist_ * 2, opts_.tcp_max_rto);
        ArmTimer(persist_);
      }
      return;
    }
    if (++retries_ > opts_.tcp_max_retransmits) {
      SendReset(snd_nxt_);
      Terminate(ErrTimedOut(), false);
      return;
    }
    // RFC 6298 (5.4)-(5.6) and RFC 5681 (4): back off, shrink (once for a run of timeouts),
    // go back to the first hole. What the peer SACKed is kept and skipped (RFC 6675, 5.1);
    // the segment at snd_una goes again even if SACKed, in case the peer reneged.
    if (retries_ == 1) cc_->OnTimeout(snd_max_ - snd_una_, time_->Now());
    in_recovery_ = false;
    probe_.Cancel();
    tlp_timer_.Stop(*time_);
    dupacks_ = 0;
    recover_ = snd_max_;
    rto_ = std::min(rto_ * 2, opts_.tcp_max_rto);
    snd_nxt_ = high_rxt_ = snd_una_ + RetransmitFirst();
    ArmTimer(rto_);
  }

  void ArmKeepalive(Ms d) {
    if (opts_.tcp_keepalive_idle <= Ms(0)) return;
    ka_timer_.Arm(*time_, time_->Now() + d, [weak = weak_from_this()] {
      if (auto t = weak.lock()) t->OnKeepalive();
    });
  }

  void OnKeepalive() {
    ka_timer_.Fired();
    if (state_ != State::kEstablished && state_ != State::kCloseWait) return;
    auto self = shared_from_this();
    auto silent = std::chrono::duration_cast<Ms>(time_->Now() - last_heard_);
    if (ka_sent_ == 0 && silent < opts_.tcp_keepalive_idle) {
      ArmKeepalive(opts_.tcp_keepalive_idle - silent);
      return;
    }
    if (ka_sent_ >= opts_.tcp_keepalive_probes) {
      SendReset(snd_nxt_);
      Terminate(ErrTimedOut(), false);
      return;
    }
    ++ka_sent_;
    Send(Reply(snd_una_ - 1, kAck));  // an old sequence number: the peer must answer
    ArmKeepalive(opts_.tcp_keepalive_interval);
  }

  void LeaveHalfOpen() {
    if (!half_open_at_) return;
    if (auto s = stack_.lock()) s->RemoveHalfOpen(*half_open_at_);
    half_open_at_.reset();
  }

  void EnterTimeWait() {
    state_ = State::kTimeWait;
    ArmTimer(opts_.tcp_time_wait);
  }

  // Ends the connection: wakes the application with `err` (or end of stream for an orderly
  // end) and leaves the stack's table.
  void Terminate(const Error& err, bool orderly) {
    state_ = State::kClosed;
    LeaveHalfOpen();
    StopTimer();
    ka_timer_.Stop(*time_);
    rack_timer_.Stop(*time_);
    tlp_timer_.Stop(*time_);
    if (!orderly && error_.Empty() && !err.Empty()) error_ = err;
    if (orderly) rcv_fin_ = true;
    rd_.Notify();
    wr_.Notify();
    ooo_.clear();
    Account();
    if (auto s = stack_.lock()) s->RemoveTcb(key_);
  }

  TcpSegment Reply(uint32_t seq, uint8_t flags) {
    TcpSegment s;
    s.key = FlowKey{key_.dst, key_.src, key_.dport, key_.sport};
    s.seq = seq;
    s.ack = (flags & kAck) ? rcv_nxt_ : 0;
    s.flags = flags;
    // Receiver-side silly window avoidance (RFC 9293, 3.8.6.2.2): the right edge moves on only
    // by a useful amount, so duplicate ACKs keep the same window and stay duplicates.
    uint32_t room_edge = rcv_nxt_ + RcvWnd();
    uint32_t step = std::min<uint32_t>(uint32_t(opts_.tcp_receive_buffer / 2), mss_);
    if (SeqGe(room_edge, rcv_wnd_edge_ + step) || SeqLt(rcv_wnd_edge_, rcv_nxt_)) {
      rcv_wnd_edge_ = room_edge;
    }
    uint32_t w = SeqGt(rcv_wnd_edge_, rcv_nxt_) ? rcv_wnd_edge_ - rcv_nxt_ : 0;
    s.window = static_cast<uint16_t>(std::min<uint32_t>(w >> rcv_shift_, 65535));
    return s;
  }

  void Send(TcpSegment s) {
    auto st = stack_.lock();
    if (!st || st->Closed()) return;
    if (ts_ok_ && !(s.flags & kSyn)) {
      s.opts.timestamps = true;
      s.opts.ts_val = TsNow();
      s.opts.ts_ecr = ts_recent_;
    }
    if (sack_ok_ && !ooo_.empty() && (s.flags & kAck) && !(s.flags & (kSyn | kRst))) {
      FillSack(s);
    }
    if (s.flags & kAck) {
      last_ack_sent_ = s.ack;
      if (s.ack == rcv_nxt_) ack_deferred_ = false;
    }
    s.open_checksum = opts_.tcp_checksum_offload;
    st->SendTcp(s);
  }

  // SACK blocks for the out-of-order queue (RFC 2018, 4): first the range holding the most
  // recently received segment, then those of the segments before it, then the rest from the
  // lowest; as many as fit in the option space and, with data, within the peer's MSS.
  void FillSack(TcpSegment& s) const {
    size_t space = 40 - (s.opts.timestamps ? kTimestampsLength : 0);
    if (const size_t payload = s.payload.size() + s.payload_tail.size(); payload > 0) {
      size_t full = mss_ + (ts_ok_ ? kTimestampsLength : 0);
      size_t used = payload + (s.opts.timestamps ? kTimestampsLength : 0);
      space = std::min(space, full > used ? full - used : 0);
    }
    size_t fit = space >= 12 ? std::min<size_t>((space - 4) / 8, kMaxSackBlocks) : 0;
    if (fit == 0) return;
    std::array<SackBlock, kMaxSackBlocks> recent{}, rest{};
    std::array<bool, kMaxSackBlocks> have{};
    size_t n_rest = 0;
    auto add = [&](SackBlock r) {
      for (size_t i = 0; i < sack_recent_n_; ++i) {
        if (SeqGe(sack_recent_[i], r.start) && SeqLt(sack_recent_[i], r.end)) {
          recent[i] = r;
          have[i] = true;
          return;
        }
      }
      if (n_rest < rest.size()) rest[n_rest++] = r;
    };
    auto it = ooo_.begin();
    SackBlock cur{it->first, it->first + static_cast<uint32_t>(it->second.size())};
    for (++it; it != ooo_.end(); ++it) {
      uint32_t end = it->first + static_cast<uint32_t>(it->second.size());
      if (SeqLe(it->first, cur.end)) {
        cur.end = SeqMax(cur.end, end);
      } else {
        add(cur);
        cur = {it->first, end};
      }
    }
    add(cur);
    uint8_t n = 0;
    for (size_t i = 0; i < sack_recent_n_ && n < fit; ++i) {
      if (have[i]) s.opts.sack[n++] = recent[i];
    }
    for (size_t i = 0; i < n_rest && n < fit; ++i) s.opts.sack[n++] = rest[i];
    s.opts.sack_count = n;
  }

  // Remembers the start of a segment just queued out of order, newest first.
  void NoteOutOfOrder(uint32_t seq) {
    size_t i = 0;
    while (i < sack_recent_n_ && sack_recent_[i] != seq) ++i;
    if (i == sack_recent_n_ && sack_recent_n_ < sack_recent_.size()) ++sack_recent_n_;
    if (i == sack_recent_.size()) i = sack_recent_.size() - 1;
    for (; i > 0; --i) sack_recent_[i] = sack_recent_[i - 1];
    sack_recent_[0] = seq;
  }

  void SendAck() {
    if (state_ == State::kClosed) return;
    Send(Reply(snd_nxt_, kAck));
  }

  // In-order data that arrived in a batch of the device's packets is acknowledged once, when
  // the batch ends (as a receiver with coalesced segments does), up to kMaxAckStretch bytes: a
  // bulk transfer then costs the tunnel and the sender one ACK per batch instead of one per
  // segment. Anything out of order, a FIN or a gap is acknowledged at once. False when the ACK
  // has to go now.
  bool DeferAck() {
    auto st = stack_.lock();
    if (!st || !st->InBatch() || state_ != State::kEstablished || !ooo_.empty() ||
        rcv_nxt_ - last_ack_sent_ >= kMaxAckStretch) {
      return false;
    }
    if (!ack_deferred_) {
      ack_deferred_ = true;
      st->DeferAck(shared_from_this());
    }
    return true;
  }

 public:
  void FlushDeferredAck() {
    if (ack_deferred_) SendAck();
    ack_deferred_ = false;
  }

 private:
  void SendReset(uint32_t seq) {
    TcpSegment s = Reply(seq, kRst | kAck);
    s.window = 0;
    Send(s);
  }

  std::weak_ptr<StackImpl> stack_;
  // Its place among the stack's half-open connections, until the handshake completes.
  std::optional<StackImpl::HalfOpenList::iterator> half_open_at_;
  const std::shared_ptr<Timers> time_;  // before everything that holds timers
  const std::shared_ptr<const Options> shared_opts_;
  const Options& opts_;
  FlowKey key_;
  net::Socksaddr local_, remote_;
  State state_ = State::kSynReceived;

  // Send side.
  uint32_t iss_ = 0, snd_una_ = 0, snd_nxt_ = 0, snd_max_ = 0;
  uint32_t snd_wnd_ = 0, snd_wl1_ = 0, snd_wl2_ = 0;
  int snd_shift_ = 0, rcv_shift_ = 0;
  bool offer_wscale_ = false;
  uint16_t mss_ = 536, our_mss_ = 1460;
  ByteRing sndbuf_;  // from snd_una on
  bool fin_queued_ = false, fin_sent_ = false, fin_acked_ = false;
  std::unique_ptr<CongestionController> cc_;
  uint32_t recover_ = 0;   // snd_max when the last recovery or timeout began
  uint32_t high_rxt_ = 0;  // sent again in this recovery up to here (RFC 6675 HighRxt)
  int dupacks_ = 0;
  bool in_recovery_ = false;
  // With SACK: what the peer holds, and the segments sent with RACK's view of them.
  SackScoreboard sacked_;
  Rack rack_;
  Timer rack_timer_;
  // The tail loss probe: its timer, and the probe outstanding.
  Timer tlp_timer_;
  TailLossProbe probe_;

  // Options agreed in the handshake.
  bool sack_ok_ = false, ts_ok_ = false;
  uint32_t ts_offset_ = 0, ts_recent_ = 0, last_ack_sent_ = 0;
  bool ack_deferred_ = false;  // an ACK waits for the end of the batch
  Clock::time_point ts_recent_at_;

  // Receive side.
  uint32_t irs_ = 0, rcv_nxt_ = 0, rcv_wnd_edge_ = 0;
  ByteRing rcvbuf_;
  std::map<uint32_t, std::vector<uint8_t>, SeqLess> ooo_;
  std::array<uint32_t, kMaxSackBlocks> sack_recent_{};  // see NoteOutOfOrder
  uint8_t sack_recent_n_ = 0;
  bool have_fin_ = false, rcv_fin_ = false;
  uint32_t fin_seq_ = 0;

  // Timers (RFC 6298).
  Timer timer_;
  Timer ka_timer_;
  Clock::time_point last_heard_;
  int ka_sent_ = 0;
  Ms rto_{1000}, srtt_{0}, rttvar_{0}, persist_{0}, min_rtt_{0};
  bool have_rtt_ = false, timing_ = false;
  uint32_t timed_seq_ = 0;
  Clock::time_point timed_at_;
  int retries_ = 0;

  // Application side.
  Waker rd_, wr_;
  uint64_t next_ticket_ = 0, serving_ = 0;
  std::set<uint64_t> abandoned_;
  bool app_closed_ = false, handed_out_ = false, announced_ = false;
  Error error_;
  size_t charged_ = 0;
};

void AbortTcb(Tcb& t) { t.Abort(); }
void EvictTcb(Tcb& t) { t.Evict(); }
void TrimTcb(Tcb& t) { t.DropOutOfOrder(); }
void FlushAckTcb(Tcb& t) { t.FlushDeferredAck(); }

async::Task<Result<net::ConnPtr>> StackImpl::Dial(net::Socksaddr local, net::Socksaddr remote) {
  if (!local.IsIp() || !remote.IsIp())
    co_return Fail(Error("dial: addresses must be IP addresses"));
  Ip l = Ip::FromAddr(local.Addr().Unmap()), r = Ip::FromAddr(remote.Addr().Unmap());
  if (l.v6 != r.v6) co_return Fail(Error("dial: address families differ"));
  if (closed_) co_return Fail(Error::Wrap(ErrClosed, "dial"));
  if (tcbs_.size() >= opts_.tcp_max_connections)
    co_return Fail(Error("dial: too many connections"));
  if (OverMemory()) co_return Fail(Error("dial: the stack's memory bound is reached"));
  FlowKey k{r, l, remote.Port(), local.Port()};
  if (k.dport == 0) {
    for (int i = 0; i < 64; ++i) {
      k.dport = static_cast<uint16_t>(49152 + RandomIss() % 16384);
      if (!tcbs_.count(k)) break;
    }
  }
  if (tcbs_.count(k)) co_return Fail(Error("dial: address already in use"));
  auto t = std::make_shared<Tcb>(shared_from_this(), k);
  tcbs_.emplace(k, t);
  {
    Timers::Moment moment(*timers_);
    t->SendSyn();
  }
  t->Account();
  auto st = co_await t->WaitEstablished();
  if (!st) co_return Fail(Wrapf(st.error(), "dial tcp {}", remote.ToString()));
  co_return net::ConnPtr(t);
}

void SendResetFor(StackImpl& s, const Parsed& p) {
  const TcpHeader& h = p.tcp;
  if (h.flags & kRst) return;
  TcpSegment r;
  r.key = FlowKey{p.dst, p.src, p.dport, p.sport};
  if (h.flags & kAck) {
    r.seq = h.ack;
    r.flags = kRst;
  } else {
    r.seq = 0;
    r.ack = h.seq + static_cast<uint32_t>(p.payload.size()) + ((h.flags & kSyn) ? 1 : 0) +
            ((h.flags & kFin) ? 1 : 0);
    r.flags = kRst | kAck;
  }
  r.open_checksum = s.Opts().tcp_checksum_offload;
  s.SendTcp(r);
}

void StackImpl::TcpInput(const Parsed& p) {
  FlowKey k{p.src, p.dst, p.sport, p.dport};
  if (auto it = tcbs_.find(k); it != tcbs_.end()) {
    auto t = it->second;
    t->Segment(p);
    t->Account();
    return;
  }
  // Waiting for its verdict: the SYN's retransmissions and anything else are ignored.
  if (tcp_pending_.contains(k)) return;
  const TcpHeader& h = p.tcp;
  if (h.flags & kRst) return;
  if ((h.flags & (kSyn | kAck)) != kSyn) {
    SendResetFor(*this, p);
    return;
  }
  if (tcbs_.size() >= opts_.tcp_max_connections || OverMemory()) {
    SendResetFor(*this, p);
    return;
  }
  AskVerdict(Transport::kTcp, p);
}

void StackImpl::TcpDecided(const Parsed& syn, Verdict v) {
  switch (v) {
    case Verdict::kAccept:
      break;
    case Verdict::kReset:
      SendResetFor(*this, syn);
      return;
    case Verdict::kUnreachable:
      BuildUnreachable(syn, false, Scratch());
      Emit();
      return;
    case Verdict::kDrop:
      return;
  }
  FlowKey k{syn.src, syn.dst, syn.sport, syn.dport};
  if (tcbs_.contains(k)) return;
  MakeRoomForHalfOpen();
  if (tcbs_.size() >= opts_.tcp_max_connections || OverMemory()) {
    SendResetFor(*this, syn);
    return;
  }
  auto t = std::make_shared<Tcb>(shared_from_this(), syn);
  tcbs_.emplace(k, t);
  t->SetHalfOpen(AddHalfOpen(t));
  t->SendSynAck();
  t->Account();
}

void StackImpl::MakeRoomForHalfOpen() {
  while (!half_open_.empty() && half_open_.size() >= opts_.tcp_max_half_open) {
    auto oldest = half_open_.front().lock();
    if (!oldest) {
      half_open_.pop_front();
      continue;
    }
    ++counters_.half_open_evicted;
    EvictTcb(*oldest);  // leaves the list
  }
}

}  // namespace kit::netstack
