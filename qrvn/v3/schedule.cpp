#include "qrvn/v3/schedule.h"

#include <algorithm>

namespace qrvn::v3 {

uint16_t RequestBook::Next(TimePoint now, bool carries_data) {
  ++seq_;
  if (carries_data) active_ = now;
  Sent s{.at = now, .serial = ++serial_};
  pending_[seq_] = s;
  order_.push_back({seq_, s});
  return seq_;
}

void RequestBook::Withdraw(uint16_t seq) { pending_.erase(seq); }

bool RequestBook::Answer(uint16_t seq) { return pending_.erase(seq) > 0; }

void RequestBook::Expire(TimePoint now) {
  while (!order_.empty() && now - order_.front().sent.at > kExpiry) {
    const Order& o = order_.front();
    if (auto it = pending_.find(o.seq);
        it != pending_.end() && it->second.serial == o.sent.serial) {
      pending_.erase(it);
    }
    order_.pop_front();
  }
}

RequestBook::Round RequestBook::Tick(TimePoint now) {
  Expire(now);
  const int pending = static_cast<int>(std::min<size_t>(pending_.size(), kMaxOutstanding + 1));
  if (Idle(now)) return {.polls = std::max(0, kIdleOutstanding - pending), .next = kIdleInterval};
  return {.polls = std::max(0, std::min(kMaxBurst, kMaxOutstanding - pending)),
          .next = kActiveInterval};
}

}  // namespace qrvn::v3
