/*
 * Turns a byte stream into numbered segments and back, acting only when called. Write, Read and
 * Input change the queues, while segments are emitted only during Flush: acknowledgements first,
 * then data, then a ping when one is due. Both queues are indexed by a number's distance from the
 * first one they hold, so entries leave only from the front. Reading moves rcv_next_, and with it
 * the window that the next acknowledgement announces. Numbers and the caller's clock may wrap, so
 * both are compared by difference.
 */
#include "pelorix/transport/kcp/session.h"

#include <algorithm>
#include <cstring>

namespace pelorix::transport::kcp {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// A segment this many acknowledgements behind a later one is sent again at once.
constexpr uint32_t kFastResend = 2;
constexpr uint32_t kMaxRto = 10000;

// Sequence order across wrap-around.
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

uint32_t PerTti(uint32_t capacity, const Settings& s) {
  // With 5 MiB/s, a tti of 50 and an mtu of 1350 this is 262144000 / 1350000, so 194 segments.
  // kMiB makes the product 64 bits wide, and the clamp leaves 8 segments even for a capacity of
  // zero.
  const uint64_t n = capacity * kMiB * s.tti / (uint64_t{s.mtu} * 1000);
  return static_cast<uint32_t>(std::clamp<uint64_t>(n, 8, 1 << 16));
}

}  // namespace

// Has to pass before a Session is built: PerTti divides by the mtu, and the constructor subtracts
// the overheads from it. Zero capacities and buffers are accepted, since both places raise them to
// a minimum.
kit::Status CheckSettings(const Settings& s) {
  if (s.mtu < 576 || s.mtu > 1460) return kit::Fail(kit::Error("mkcp: mtu must be 576..1460"));
  if (s.tti < 10 || s.tti > 100) return kit::Fail(kit::Error("mkcp: tti must be 10..100"));
  if (s.uplink_capacity > 1024 || s.downlink_capacity > 1024) {
    return kit::Fail(kit::Error("mkcp: capacity over 1024 MiB/s"));
  }
  if (s.read_buffer_size > 1024 || s.write_buffer_size > 1024) {
    return kit::Fail(kit::Error("mkcp: buffer over 1024 MiB"));
  }
  return kit::Ok();
}

// Members are initialised in the order the class declares them, so mss_ and send_budget_ must stay
// declared ahead of the values computed from them.
Session::Session(uint16_t conv, const Settings& settings, size_t overhead, Output output,
                 uint32_t now)
    : conv_(conv),
      settings_(settings),
      mss_(settings.mtu - overhead - kDataOverhead),
      send_budget_(PerTti(settings.uplink_capacity, settings)),
      rcv_window_(std::min(PerTti(settings.downlink_capacity, settings),
                           static_cast<uint32_t>(std::clamp<uint64_t>(
                               settings.read_buffer_size * kMiB / mss_, 8, 1 << 16)))),
      write_limit_(std::max<size_t>(settings.write_buffer_size * kMiB, mss_ * 8)),
      output_(std::move(output)),
      state_since_(now),
      last_incoming_(now),
      last_ping_(now),
      control_window_(send_budget_),
      rto_(std::max<uint32_t>(4 * settings.tti, 200)) {}

size_t Session::Write(std::span<const uint8_t> data) {
  if (state_ != State::kActive) return 0;
  size_t taken = 0;
  while (taken < data.size() && send_bytes_ < write_limit_) {
    // A short segment is not topped up by a later call. With mss_ 1300 and enough room, a write of
    // 3000 bytes gives segments of 1300, 1300 and 400.
    const size_t n = std::min({mss_, data.size() - taken, write_limit_ - send_bytes_});
    Sent s;
    s.number = next_number_++;
    s.payload.assign(data.begin() + taken, data.begin() + taken + n);
    send_.push_back(std::move(s));
    send_bytes_ += n;
    taken += n;
  }
  return taken;
}

bool Session::Writable() const { return state_ == State::kActive && send_bytes_ < write_limit_; }

size_t Session::Read(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !rcv_.empty() && rcv_.front()) {
    const auto& p = *rcv_.front();
    const size_t take = std::min(out.size() - n, p.size() - rcv_offset_);
    if (take) std::memcpy(out.data() + n, p.data() + rcv_offset_, take);
    n += take;
    rcv_offset_ += take;
    if (rcv_offset_ == p.size()) {
      // The slot and rcv_next_ move together, which keeps rcv_[0] the segment numbered rcv_next_;
      // Data relies on that for its index.
      rcv_.pop_front();
      rcv_offset_ = 0;
      ++rcv_next_;
      window_moved_ = true;
    }
  }
  return n;
}

bool Session::AtEnd() const {
  if (!rcv_.empty() && rcv_.front()) return false;
  return peer_terminated_ || state_ == State::kTerminating || state_ == State::kTerminated;
}

void Session::SetState(State s, uint32_t now) {
  state_ = s;
  state_since_ = now;
}

uint8_t Session::Option() const {
  return state_ == State::kClosing || state_ == State::kTerminating ? kOptionClose : 0;
}

void Session::Emit(Segment s) {
  s.conv = conv_;
  s.option = Option();
  output_(s);
}

void Session::Input(Segment& s, uint32_t now) {
  if (state_ == State::kTerminated || s.conv != conv_) return;
  last_incoming_ = now;
  if ((s.option & kOptionClose) && state_ == State::kActive) SetState(State::kPeerClosing, now);
  switch (s.command) {
    case Command::kData:
      Data(s);
      break;
    case Command::kAck:
      Acknowledge(s, now);
      break;
    case Command::kTerminate:
      peer_terminated_ = true;
      ReceivingNext(s.receiving_next);
      // A repeated Terminate must not restart the kTerminateMs timer, or two ends answering each
      // other could keep the session from ending.
      if (state_ != State::kTerminating) SetState(State::kTerminating, now);
      break;
    case Command::kPing:
      ReceivingNext(s.receiving_next);
      break;
  }
}

void Session::Data(Segment& d) {
  // An old number wraps to a huge distance: with rcv_next_ at 10, number 9 gives 4294967295. One
  // test thus catches both old numbers and those too far ahead.
  const uint32_t idx = d.number - rcv_next_;
  if (idx >= rcv_window_) {
    // Read already (the peer missed our acknowledgement: the next one tells it where we are),
    // or beyond the window we gave.
    if (Before(d.number, rcv_next_)) window_moved_ = true;
    return;
  }
  if (rcv_.size() <= idx) rcv_.resize(idx + 1);
  // The first copy is kept. A repeat is still listed below, because the earlier acknowledgement
  // may have been lost.
  if (!rcv_[idx]) rcv_[idx] = std::move(d.payload);
  // Repeats of a segment between two flushes are acknowledged once the window's worth is
  // listed: a peer repeating itself cannot grow the list without bound.
  if (acks_.size() >= 2 * size_t{rcv_window_}) return;
  acks_.push_back(d.number);
  if (acks_.size() == 1 || Before(ack_timestamp_, d.timestamp)) ack_timestamp_ = d.timestamp;
}

uint32_t Session::FirstUnacknowledged() const {
  return send_.empty() ? next_number_ : send_.front().number;
}

void Session::PopAcked() {
  while (!send_.empty() && send_.front().acked) send_.pop_front();
}

void Session::ReceivingNext(uint32_t next) {
  for (auto& s : send_) {
    if (!Before(s.number, next)) break;
    // Bytes are given back only once per segment; one already acknowledged by number has been
    // subtracted from send_bytes_ before.
    if (!s.acked) {
      s.acked = true;
      send_bytes_ -= s.payload.size();
    }
  }
  PopAcked();
}

void Session::Acknowledge(const Segment& a, uint32_t now) {
  // Packets can arrive out of order, so an older acknowledgement must not pull the limit back.
  if (Before(remote_window_, a.receiving_window)) remote_window_ = a.receiving_window;
  ReceivingNext(a.receiving_next);
  if (a.numbers.empty()) return;
  uint32_t max_ack = 0;
  bool have_max = false, max_removed = false;
  for (uint32_t n : a.numbers) {
    bool removed = false;
    if (!send_.empty()) {
      // ReceivingNext may have popped segments, so the index is taken from the present front.
      // Numbers already gone wrap past the size and are ignored.
      const uint32_t idx = n - send_.front().number;
      if (idx < send_.size() && !send_[idx].acked) {
        send_[idx].acked = true;
        send_bytes_ -= send_[idx].payload.size();
        removed = true;
      }
    }
    if (!have_max || Before(max_ack, n)) {
      max_ack = n;
      have_max = true;
      max_removed = removed;
    }
  }
  // Holds only if the highest listed number itself cleared a segment, so a repeated
  // acknowledgement gives no RTT sample and counts no skips.
  if (max_removed) {
    if (now - a.timestamp < kMaxRto) UpdateRtt(now - a.timestamp);
    for (auto& s : send_) {
      if (!Before(s.number, max_ack)) break;
      if (s.acked || s.transmits == 0) continue;
      // One acknowledgement adds one skip however many numbers it lists. If 5, 6 and 7 were sent
      // and 6 and 7 are acknowledged separately, 5 falls due after the second.
      if (++s.skipped >= kFastResend) {
        s.timeout = now;
        resend_due_ = true;
      }
    }
  }
  PopAcked();
}

// A zero srtt_ means no sample yet, hence the floor of 1. With a tti of 50, a first sample of 100
// gives srtt_ 100, rttvar_ 50 and rto_ (100 + 200) * 5 / 4 = 375; a second of 180 gives 110, 57
// and 422.
void Session::UpdateRtt(uint32_t rtt) {
  if (srtt_ == 0) {
    srtt_ = std::max<uint32_t>(rtt, 1);
    rttvar_ = rtt / 2;
  } else {
    const uint32_t delta = rtt > srtt_ ? rtt - srtt_ : srtt_ - rtt;
    rttvar_ = (3 * rttvar_ + delta) / 4;
    srtt_ = std::max<uint32_t>((7 * srtt_ + rtt) / 8, 1);
  }
  const uint32_t rto = srtt_ + std::max(settings_.tti, 4 * rttvar_);
  rto_ = std::min(rto, kMaxRto) * 5 / 4;
}

// Once the peer has announced its close, this goes straight to Terminate, after which Flush sends
// no more data. In later states it does nothing, so a second call restarts no timer.
void Session::Close(uint32_t now) {
  if (state_ == State::kActive) {
    SetState(State::kClosing, now);
  } else if (state_ == State::kPeerClosing) {
    SetState(State::kTerminating, now);
  }
}

bool Session::WantsFlush() const {
  if (state_ != State::kActive && state_ != State::kClosing && state_ != State::kPeerClosing) {
    return false;
  }
  return resend_due_ || (Before(next_unsent_, next_number_) && Before(next_unsent_, Limit()));
}

uint32_t Session::Limit() const {
  const uint32_t first = FirstUnacknowledged();
  uint32_t limit = first + send_budget_;
  if (Before(remote_window_, limit)) limit = remote_window_;
  if (settings_.congestion && Before(first + control_window_, limit)) {
    limit = first + control_window_;
  }
  return limit;
}

void Session::Flush(uint32_t now) {
  if (state_ == State::kTerminated) return;
  // The difference is unsigned, so now must not fall behind an earlier reading: that would look
  // like a very long silence.
  if (now - last_incoming_ >= kIdleTimeoutMs) {
    failure_ = "mkcp: no packet from the peer for " + std::to_string(kIdleTimeoutMs / 1000) + " s";
    SetState(State::kTerminated, now);
    return;
  }
  if (state_ == State::kClosing && (send_.empty() || now - state_since_ >= kCloseLingerMs)) {
    SetState(State::kTerminating, now);
  }
  if (state_ == State::kPeerClosing && now - state_since_ >= kPeerCloseWaitMs) {
    SetState(State::kTerminating, now);
  }
  if (state_ == State::kTerminating) {
    Segment t;
    t.command = Command::kTerminate;
    t.sending_next = FirstUnacknowledged();
    t.receiving_next = rcv_next_;
    t.peer_rto = rto_;
    Emit(std::move(t));
    if (now - state_since_ >= kTerminateMs) SetState(State::kTerminated, now);
    return;
  }
  const bool ping = now - last_ping_ >= kPingIntervalMs;
  FlushAcks(ping);
  FlushData(now);
  if (ping) {
    last_ping_ = now;
    Segment p;
    p.command = Command::kPing;
    p.sending_next = FirstUnacknowledged();
    p.receiving_next = rcv_next_;
    p.peer_rto = rto_;
    Emit(std::move(p));
  }
}

void Session::FlushAcks(bool force) {
  const uint32_t window = rcv_next_ + rcv_window_;
  if (acks_.empty() && !window_moved_ && !force && window == window_sent_) return;
  size_t i = 0;
  // Runs once even with no numbers to list, so that a moved window or a forced repeat still goes
  // out.
  do {
    Segment a;
    a.command = Command::kAck;
    a.receiving_window = window;
    a.receiving_next = rcv_next_;
    a.timestamp = ack_timestamp_;
    const size_t n = std::min(kMaxAckNumbers, acks_.size() - i);
    a.numbers.assign(acks_.begin() + i, acks_.begin() + i + n);
    i += n;
    Emit(std::move(a));
  } while (i < acks_.size());
  acks_.clear();
  window_moved_ = false;
  window_sent_ = window;
}

void Session::FlushData(uint32_t now) {
  if (send_.empty()) return;
  const uint32_t first = send_.front().number;
  const uint32_t limit = Limit();
  // Time-outs are looked for once per TTI (and when a segment is due at once); flushes in
  // between only send what is new.
  const bool scan = resend_due_ || now - last_scan_ >= settings_.tti;
  if (scan) {
    last_scan_ = now;
    resend_due_ = false;
  }
  // Without a scan the walk starts at the first unsent segment. If acknowledgements have run past
  // next_unsent_, the subtraction would wrap, so it starts at the front.
  size_t i = scan || Before(next_unsent_, first) ? 0 : next_unsent_ - first;
  uint32_t sent = 0, lost = 0;
  for (; i < send_.size(); ++i) {
    Sent& s = send_[i];
    // Due segments left over when the budget runs out keep their past time-out, so a later scan
    // finds them.
    if (!Before(s.number, limit) || sent >= send_budget_) break;
    if (s.acked) continue;
    if (s.transmits > 0 && Before(now, s.timeout)) continue;
    if (s.transmits > 0) ++lost;
    ++s.transmits;
    s.skipped = 0;
    // With rto_ at 200 the waits are 200, 400, 800, then 1600 for each further send.
    const uint32_t backoff = std::min<uint32_t>(s.transmits - 1, 3);
    s.timeout = now + std::min(rto_ << backoff, kMaxRto);
    if (!Before(s.number, next_unsent_)) next_unsent_ = s.number + 1;
    Segment d;
    d.command = Command::kData;
    d.timestamp = now;
    d.number = s.number;
    d.sending_next = first;
    d.payload = s.payload;
    Emit(std::move(d));
    ++sent;
  }
  if (settings_.congestion && sent > 0) {
    // Resends count as losses. 3 of 20 is 15 percent and cuts a window of 194 to 145; a flush
    // without resends then raises it by 36 to 181. From 6 to 14 percent the window stays as it is.
    const uint32_t rate = lost * 100 / sent;
    if (rate >= 15) {
      control_window_ = std::max<uint32_t>(16, control_window_ * 3 / 4);
    } else if (rate <= 5) {
      control_window_ = std::min(2 * send_budget_, control_window_ + control_window_ / 4);
    }
  }
}

}  // namespace pelorix::transport::kcp
