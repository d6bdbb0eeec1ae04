#include "kit/netstack/timers.h"

#include <boost/asio/post.hpp>

namespace kit::netstack {

// What the clock's call holds: it may run on the clock's own thread while the timers go away,
// so it posts to the loop only while they live.
struct Timers::Wake {
  std::mutex mu;
  bool alive = true;
  async::Executor loop;
  std::weak_ptr<Timers> timers;
};

std::shared_ptr<Timers> Timers::New(async::ClockPtr clock, async::Executor loop) {
  std::shared_ptr<Timers> t(new Timers(std::move(clock), std::move(loop)));
  t->wake_->timers = t;
  return t;
}

Timers::Timers(async::ClockPtr clock, async::Executor loop)
    : clock_(clock ? std::move(clock) : async::SystemClock::Get()),
      loop_(std::move(loop)),
      wake_(std::make_shared<Wake>()) {
  wake_->loop = loop_;
}

Timers::~Timers() {
  {
    std::lock_guard lock(wake_->mu);
    wake_->alive = false;
  }
  if (wake_id_) clock_->Cancel(wake_id_);
}

Timers::Handle Timers::Add(TimePoint at, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  Handle h{at, next_id_++};
  entries_.emplace(std::make_pair(at, h.id), std::move(fn));
  Reschedule();
  return h;
}

void Timers::Remove(Handle& h) {
  if (!h) return;
  std::function<void()> fn;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find({h.at, h.id}); it != entries_.end()) {
      fn = std::move(it->second);
      entries_.erase(it);
    }
  }
  h = {};
}

void Timers::Reschedule() {
  if (entries_.empty()) return;
  TimePoint first = entries_.begin()->first.first;
  // A pending wake-up that comes too late is moved; one that comes early finds nothing due
  // and schedules the next.
  if (wake_id_ && wake_at_ <= first) return;
  if (wake_id_) clock_->Cancel(wake_id_);
  wake_at_ = first;
  uint64_t seq = ++wake_seq_;
  wake_id_ = clock_->Schedule(first, [w = wake_, seq] {
    std::lock_guard lock(w->mu);
    if (!w->alive) return;
    boost::asio::post(w->loop, [t = w->timers, seq] {
      if (auto self = t.lock()) self->RunDue(seq);
    });
  });
}

void Timers::RunDue(uint64_t wake_seq) {
  {
    std::lock_guard lock(mu_);
    if (wake_seq == wake_seq_) wake_id_ = 0;
  }
  // The calls due at this wake-up run as one moment, and those due by its time run in it.
  Moment moment(*this);
  const TimePoint now = Now();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.begin();
      if (it == entries_.end() || it->first.first > now) break;
      fn = std::move(it->second);
      entries_.erase(it);
    }
    fn();  // may add or remove entries
  }
  std::lock_guard lock(mu_);
  Reschedule();
}

}  // namespace kit::netstack
