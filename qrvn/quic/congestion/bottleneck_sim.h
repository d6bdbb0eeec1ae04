// A discrete-event model of one bulk sender behind a bottleneck, for the controller tests: the
// link drains a drop-tail queue at a fixed rate, packets may also be lost at random before the
// queue, and every delivered packet is acknowledged one propagation round trip after it left
// the link. The sender plays the QUIC layer's part: it sends whenever the controller's window
// and pacer allow, keeps RTT statistics, and declares packets lost by the packet threshold (3)
// or, when acknowledgements stop, by a time-out (which, to stand in for the probes a real
// connection would send, only ever declares packets the network really dropped). Time is simulated
// (a manual clock), so runs are exact and repeatable.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <vector>

#include "kit/async/clock.h"
#include "kit/quic/congestion.h"
#include "qrvn/quic/congestion/brutal.h"
#include "qrvn/quic/congestion/pacer.h"

namespace qrvn::quic::sim {

inline constexpr int64_t kMs = kNanosPerMilli;
inline constexpr int64_t kSec = kNanosPerSecond;

inline std::shared_ptr<kit::async::ManualClock> NewClock() {
  return std::make_shared<kit::async::ManualClock>();
}

class SimRtt final : public kit::quic::RTTStats {
 public:
  int64_t MinRTT() const override { return min_; }
  int64_t SmoothedRTT() const override { return smoothed_; }
  int64_t LatestRTT() const override { return latest_; }
  int64_t MeanDeviation() const override { return mdev_; }
  void Update(int64_t rtt) {
    latest_ = rtt;
    if (min_ == 0 || rtt < min_) min_ = rtt;
    if (smoothed_ == 0) {
      smoothed_ = rtt;
      mdev_ = rtt / 2;
      return;
    }
    mdev_ = (3 * mdev_ + std::abs(smoothed_ - rtt)) / 4;
    smoothed_ = (7 * smoothed_ + rtt) / 8;
  }

 private:
  int64_t min_ = 0, smoothed_ = 0, latest_ = 0, mdev_ = 0;
};

struct Link {
  int64_t rate_bps = 10'000'000;
  int64_t rtt = 40 * kNanosPerMilli;  // propagation, both ways
  int64_t queue_bytes = -1;           // -1: one bandwidth-delay product
  double loss = 0;                    // random loss before the queue
  uint64_t seed = 1;
  int64_t packet_size = 1200;

  int64_t Bdp() const { return rate_bps / 8 * rtt / kNanosPerSecond; }
};

struct Stats {
  int64_t sent = 0, delivered_bytes = 0, random_drops = 0, queue_drops = 0, declared_lost = 0;
  // Queueing delay seen by packets admitted to the queue (ns).
  int64_t queue_delay_max = 0;
  double queue_delay_sum = 0;
  int64_t queue_delay_count = 0;
  double MeanQueueDelay() const {
    return queue_delay_count ? queue_delay_sum / static_cast<double>(queue_delay_count) : 0;
  }
};

class Bottleneck {
 public:
  Bottleneck(Link link, kit::quic::CongestionController& cc,
             std::shared_ptr<kit::async::ManualClock> clock)
      : link_(link), cc_(cc), clock_(std::move(clock)), rng_(link.seed) {
    if (link_.queue_bytes < 0) link_.queue_bytes = link_.Bdp();
    start_ = MonoNanos(*clock_);
    now_ = start_;
    cc_.SetRTTStatsProvider(&rtt_);
  }

  // Runs until `duration` after the start. Stats count from `measure_from` on.
  void Run(int64_t duration, int64_t measure_from = 0) {
    measure_from_ = start_ + measure_from;
    if (!started_) {
      started_ = true;
      TrySend();
    }
    const int64_t end = start_ + duration;
    stop = false;
    while (!stop && !events_.empty() && events_.top().time <= end) {
      const Event e = events_.top();
      events_.pop();
      AdvanceTo(e.time);
      switch (e.kind) {
        case Kind::kAck:
          OnAck(e.pn);
          break;
        case Kind::kWake:
          if (e.time == wake_at_) wake_at_ = 0;
          break;
        case Kind::kLossTimer:
          if (e.time == loss_timer_at_) {
            loss_timer_at_ = 0;
            OnLossTimer();
          }
          break;
      }
      TrySend();
      if (on_event) on_event(now_ - start_);
    }
    if (!stop) AdvanceTo(end);
  }

  // Delivered bytes as a share of the link's capacity over the measured time up to `now`.
  double Utilisation() const {
    const double secs = static_cast<double>(now_ - measure_from_) / kNanosPerSecond;
    return static_cast<double>(stats_.delivered_bytes) * 8 /
           (static_cast<double>(link_.rate_bps) * secs);
  }
  double DeliveredRate() const {  // bytes per second over the measured time
    const double secs = static_cast<double>(now_ - measure_from_) / kNanosPerSecond;
    return static_cast<double>(stats_.delivered_bytes) / secs;
  }

  const Stats& stats() const { return stats_; }
  const Link& link() const { return link_; }
  const SimRtt& rtt() const { return rtt_; }
  int64_t BytesInFlight() const { return in_flight_; }
  int64_t Now() const { return now_; }

  // Called after every event with the time since the start; setting `stop` ends Run there.
  std::function<void(int64_t elapsed)> on_event;
  bool stop = false;

 private:
  enum class Kind { kAck, kWake, kLossTimer };
  struct Event {
    int64_t time;
    uint64_t seq;
    Kind kind;
    int64_t pn;
    bool operator>(const Event& o) const { return time != o.time ? time > o.time : seq > o.seq; }
  };
  struct Sent {
    int64_t time;
    int64_t size;
    bool dropped = false;
  };

  void Push(int64_t time, Kind kind, int64_t pn = -1) {
    events_.push({time, next_seq_++, kind, pn});
  }
  void AdvanceTo(int64_t t) {
    if (t > now_) {
      clock_->Advance(std::chrono::nanoseconds(t - now_));
      now_ = t;
    }
  }
  bool Measuring() const { return now_ >= measure_from_; }

  void TrySend() {
    for (int guard = 0; guard < 100000; ++guard) {
      if (!cc_.CanSend(in_flight_)) return;
      if (!cc_.HasPacingBudget(now_)) {
        const int64_t at = std::max(cc_.TimeUntilSend(in_flight_), now_ + 1000);
        if (wake_at_ == 0 || at < wake_at_) {
          wake_at_ = at;
          Push(at, Kind::kWake);
        }
        return;
      }
      SendOne();
    }
  }

  void SendOne() {
    const int64_t pn = next_pn_++;
    const int64_t size = link_.packet_size;
    cc_.OnPacketSent(now_, in_flight_, pn, size, true);
    in_flight_ += size;
    unacked_[pn] = {now_, size};
    ++stats_.sent;
    ArmLossTimer();
    const double u = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
    if (u < link_.loss) {
      ++stats_.random_drops;
      unacked_[pn].dropped = true;
      return;
    }
    const int64_t backlog_ns = std::max<int64_t>(link_free_ - now_, 0);
    const int64_t backlog_bytes = backlog_ns * (link_.rate_bps / 8) / kNanosPerSecond;
    if (backlog_bytes + size > link_.queue_bytes) {
      ++stats_.queue_drops;
      unacked_[pn].dropped = true;
      return;
    }
    if (Measuring()) {
      stats_.queue_delay_max = std::max(stats_.queue_delay_max, backlog_ns);
      stats_.queue_delay_sum += static_cast<double>(backlog_ns);
      ++stats_.queue_delay_count;
    }
    const int64_t tx = size * 8 * kNanosPerSecond / link_.rate_bps;
    link_free_ = std::max(link_free_, now_) + tx;
    Push(link_free_ + link_.rtt, Kind::kAck, pn);
  }

  void ArmLossTimer() {
    if (unacked_.empty() || loss_timer_at_ != 0) return;
    const int64_t srtt = rtt_.SmoothedRTT() ? rtt_.SmoothedRTT() : 100 * kNanosPerMilli;
    loss_timer_at_ = std::max(unacked_.begin()->second.time + 2 * srtt, now_) + 10 * kNanosPerMilli;
    Push(loss_timer_at_, Kind::kLossTimer);
  }

  void OnAck(int64_t pn) {
    auto it = unacked_.find(pn);
    if (it == unacked_.end()) return;  // declared lost already
    const int64_t prior = in_flight_;
    rtt_.Update(now_ - it->second.time);
    std::vector<kit::quic::AckedPacketInfo> acked{{pn, it->second.size, now_}};
    in_flight_ -= it->second.size;
    if (Measuring()) stats_.delivered_bytes += it->second.size;
    unacked_.erase(it);
    std::vector<kit::quic::LostPacketInfo> lost;
    while (!unacked_.empty() && unacked_.begin()->first <= pn - 3) {
      lost.push_back({unacked_.begin()->first, unacked_.begin()->second.size});
      in_flight_ -= unacked_.begin()->second.size;
      unacked_.erase(unacked_.begin());
    }
    stats_.declared_lost += static_cast<int64_t>(lost.size());
    cc_.OnCongestionEventEx(prior, now_, acked, lost);
    ArmLossTimer();
  }

  void OnLossTimer() {
    const int64_t srtt = rtt_.SmoothedRTT() ? rtt_.SmoothedRTT() : 100 * kNanosPerMilli;
    const int64_t prior = in_flight_;
    std::vector<kit::quic::LostPacketInfo> lost;
    for (auto it = unacked_.begin(); it != unacked_.end() && it->second.time + 2 * srtt <= now_;) {
      if (!it->second.dropped) {
        ++it;
        continue;
      }
      lost.push_back({it->first, it->second.size});
      in_flight_ -= it->second.size;
      it = unacked_.erase(it);
    }
    if (!lost.empty()) {
      stats_.declared_lost += static_cast<int64_t>(lost.size());
      cc_.OnCongestionEventEx(prior, now_, {}, lost);
    }
    ArmLossTimer();
  }

  Link link_;
  kit::quic::CongestionController& cc_;
  std::shared_ptr<kit::async::ManualClock> clock_;
  std::mt19937_64 rng_;
  SimRtt rtt_;
  Stats stats_;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
  std::map<int64_t, Sent> unacked_;
  int64_t start_ = 0, now_ = 0, measure_from_ = 0;
  int64_t next_pn_ = 0, in_flight_ = 0, link_free_ = 0;
  int64_t wake_at_ = 0, loss_timer_at_ = 0;
  uint64_t next_seq_ = 0;
  bool started_ = false;
};

}  // namespace qrvn::quic::sim
