/*
 * Measures the members of a group through a test URL and keeps one choice for TCP and one for UDP.
 * Start resolves the members and settles the history storage, and PostStart allows the background
 * loop and spawns a first measurement. Each dial calls Touch, which starts the loop or marks the
 * group as active; the loop calls Run every interval and ends after the idle time-out. Run writes
 * delays to history_, and UpdateChoice turns them into the two selected slots through Select.
 * access_ guards the loop's contexts, the pause registration and the started and closed flags,
 * while the slots and the activity time are atomics.
 */
#include "pelorix/protocol/group/urltest.h"

#include <algorithm>
#include <set>

#include "kit/async/runtime.h"
#include "kit/async/task_group.h"
#include "kit/async/timer.h"
#include "pelorix/adapter/dial_context.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/services.h"
#include "pelorix/common/urltest/urltest.h"
#include "pelorix/protocol/group/internal/hand_on.h"
#include "pelorix/protocol/group/selector.h"

namespace pelorix::protocol::group {

namespace {

bool Offers(const adapter::Outbound& o, const std::string& network) {
  auto n = o.Network();
  return std::find(n.begin(), n.end(), network) != n.end();
}

}  // namespace

// ctx_ is a child of the caller's context, so Close and the destructor can cancel the group's own
// work through it. Both networks are announced here regardless of what the members offer; Select
// sorts that out per member.
URLTestOutbound::URLTestOutbound(adapter::ContextPtr ctx, log::ContextLoggerPtr logger,
                                 std::string tag, option::URLTestOutboundOptions options)
    : Adapter("urltest", std::move(tag), {"tcp", "udp"}, options.outbounds),
      ctx_(kit::async::WithCancel(ctx)),
      logger_(std::move(logger)),
      tags_(std::move(options.outbounds)),
      link_(std::move(options.url)),
      interval_(std::chrono::duration_cast<Clock::duration>(options.interval)),
      tolerance_(options.tolerance),
      idle_timeout_(std::chrono::duration_cast<Clock::duration>(options.idle_timeout)),
      interrupt_external_(options.interrupt_exist_connections) {}

// Covers a group that is dropped without Close. The loop and the probes hold a shared pointer to
// the group, so this runs only after they have let go of it.
URLTestOutbound::~URLTestOutbound() { ctx_->Cancel(); }

kit::Result<std::shared_ptr<URLTestOutbound>> NewURLTest(adapter::ContextPtr ctx, adapter::Router*,
                                                         log::ContextLoggerPtr logger,
                                                         std::string tag,
                                                         option::URLTestOutboundOptions options) {
  if (options.outbounds.empty()) return kit::Fail("missing tags");
  return std::make_shared<URLTestOutbound>(std::move(ctx), std::move(logger), std::move(tag),
                                           std::move(options));
}

kit::Status URLTestOutbound::Start() {
  auto manager = adapter::ServicesOf(ctx_)->outbounds.lock();
  if (!manager) return kit::Fail("missing outbound manager");
  for (size_t i = 0; i < tags_.size(); ++i) {
    auto [o, ok] = manager->Outbound(tags_[i]);
    if (!ok) return kit::Fail(kit::Errorf("outbound {} not found: {}", i, tags_[i]));
    outbounds_.push_back(o);
  }
  // The defaults must be filled in before the comparison, or an unset idle time-out would count as
  // zero and fail against any interval. With an interval of 45 minutes and no idle time-out, 30 is
  // less than 45 and the start fails.
  if (idle_timeout_ == Clock::duration::zero()) idle_timeout_ = std::chrono::minutes(30);
  if (interval_ == Clock::duration::zero()) interval_ = std::chrono::minutes(3);
  if (idle_timeout_ < interval_) {
    return kit::Fail("interval must be less or equal than idle_timeout");
  }
  if (tolerance_ == 0) tolerance_ = 50;
  // Storage offered as a service comes first, then the one held by the control server, then a
  // private one. The last step matters because later code uses history_ without a null check.
  if (auto h = adapter::ServicesOf(ctx_)->url_test_history.lock()) {
    history_ = std::move(h);
  } else if (auto server = adapter::ServicesOf(ctx_)->clash_server.lock()) {
    history_ = server->SharedHistoryStorage();
  }
  if (!history_) history_ = std::make_shared<common::urltest::HistoryStorage>();
  // May be null when no pause service exists; Touch, StopLoop and Loop test it before use.
  pause_ = adapter::ServicesOf(ctx_)->pause.lock();
  return kit::Ok();
}

kit::Status URLTestOutbound::PostStart() {
  {
    std::lock_guard lock(access_);
    // Touch does nothing until this is set, so a dial made before this point cannot start the
    // loop.
    started_ = true;
    last_active_.store(Clock::now().time_since_epoch().count());
  }
  auto self = shared_from_this();
  // The group is passed as a parameter, not captured: parameters are kept in the coroutine frame,
  // whereas the lambda object is gone once this statement ends.
  kit::async::Spawn(adapter::RuntimeOf(ctx_).NextExecutor(),
                    [](std::shared_ptr<URLTestOutbound> self) -> adapter::Task<void> {
                      co_await self->CheckOutbounds(false);
                    }(self));
  return kit::Ok();
}

kit::Status URLTestOutbound::Close() {
  StopLoop(nullptr, true);
  ctx_->Cancel();
  return kit::Ok();
}

void URLTestOutbound::StopLoop(const adapter::ContextPtr& only, bool closing) {
  adapter::ContextPtr loop, sleep;
  std::optional<common::pause::Manager::Registration> registration;
  {
    std::lock_guard lock(access_);
    // Set before the early return below, so that closing a group with no loop running still keeps
    // Touch from starting one.
    if (closing) closed_ = true;
    // A null `only` matches whichever loop runs. With a value, a loop that is ending itself cannot
    // take down a newer one.
    if (!loop_ctx_ || (only && loop_ctx_ != only)) return;
    loop = std::move(loop_ctx_);
    sleep = std::move(sleep_ctx_);
    // Moving from an optional leaves it engaged, hence the exchange with nullopt.
    registration = std::exchange(pause_registration_, std::nullopt);
  }
  // Outside the lock: a cancellation may resume the loop at once, and it takes the lock.
  if (pause_ && registration) pause_->UnregisterCallback(*registration);
  if (sleep) sleep->Cancel();
  loop->Cancel();
}

// The TCP choice wins when both slots are filled; the string is empty until the first UpdateChoice
// has filled one.
std::string URLTestOutbound::Now() const {
  if (auto t = selected_tcp_.load()) return t->Tag();
  if (auto u = selected_udp_.load()) return u->Tag();
  return "";
}

// The current choice sets the mark to beat, and another member must be faster by more than the
// tolerance. With 120 ms now and a tolerance of 50, a member at 80 does not win (120 > 130 is
// false), but one at 60 does (120 > 110). Without a current choice the first measured member sets
// the mark, so the result may be slower than the fastest by up to the tolerance.
std::pair<adapter::OutboundPtr, bool> URLTestOutbound::Select(const std::string& network) const {
  adapter::OutboundPtr candidate = network == "tcp" ? selected_tcp_.load() : selected_udp_.load();
  // Wide enough that delay plus tolerance never wraps around.
  uint32_t delay = 0;
  if (candidate) {
    if (auto h = history_->LoadURLTestHistory(RealTag(*candidate))) {
      delay = h->delay;
    } else {
      // A choice whose result is gone, for instance after a failed probe, loses its advantage and
      // must compete from scratch.
      candidate = nullptr;
    }
  }
  for (const auto& o : outbounds_) {
    if (!Offers(*o, network)) continue;
    auto h = history_->LoadURLTestHistory(RealTag(*o));
    if (!h) continue;
    if (delay == 0 || delay > uint32_t(h->delay) + tolerance_) {
      candidate = o;
      delay = h->delay;
    }
  }
  if (candidate) return {candidate, true};
  // With no result to go by, the first member in configured order that offers the network is
  // returned, marked as not backed by a measurement.
  for (const auto& o : outbounds_) {
    if (Offers(*o, network)) return {o, false};
  }
  return {nullptr, false};
}

void URLTestOutbound::UpdateChoice() {
  bool changed = false;
  for (auto* slot : {&selected_tcp_, &selected_udp_}) {
    auto [candidate, stored] = Select(slot == &selected_tcp_ ? "tcp" : "udp");
    auto current = slot->load();
    // An empty slot accepts even an unmeasured fallback, but a filled one gives way only to a
    // measured member. So when all results are lost, the current choice stays.
    if (candidate && (!current || (stored && candidate != current))) {
      slot->store(candidate);
      if (current) changed = true;
    }
  }
  // Both slots share one interrupt group, so a change of either is signalled once, after both are
  // settled, and reaches TCP and UDP connections alike.
  if (changed) interrupt_->Interrupt(interrupt_external_);
}

adapter::Task<kit::Result<URLTestOutbound::Delays>> URLTestOutbound::URLTest(
    adapter::ContextPtr ctx) {
  // Probes run under the caller's context here, while CheckOutbounds runs them under the group's
  // own.
  co_return co_await Run(ctx, false);
}

adapter::Task<URLTestOutbound::Delays> URLTestOutbound::CheckOutbounds(bool force) {
  co_return co_await Run(ctx_, force);
}

adapter::Task<URLTestOutbound::Delays> URLTestOutbound::Run(adapter::ContextPtr ctx, bool force) {
  auto result = std::make_shared<Delays>();
  // One measurement at a time: a call that arrives during another returns an empty map at once and
  // does not wait for the running one.
  if (checking_.exchange(true)) co_return *result;
  auto self = shared_from_this();
  auto manager = adapter::ServicesOf(ctx_)->outbounds.lock();
  auto mu = std::make_shared<std::mutex>();
  kit::async::TaskGroup probes(10);
  std::set<std::string> handled;
  for (const auto& member : outbounds_) {
    const std::string tag = member->Tag();
    const std::string real = RealTag(*member);
    // Members that stand for the same outbound are probed once. If "a" is a member and group "g"
    // currently uses "a", only the first of the two in the list is probed, and the returned map
    // holds that one's tag alone.
    if (handled.count(real)) continue;
    if (!force) {
      auto h = history_->LoadURLTestHistory(real);
      // Ages are taken on the system clock because the stored time is a system time; the idle
      // check uses the steady clock.
      if (h && std::chrono::system_clock::now() - h->time < interval_) continue;
    }
    handled.insert(real);
    if (!manager) continue;
    // Looking up the real tag sends the probe to the underlying outbound instead of through the
    // nested group, whose choice could change meanwhile.
    auto [target, ok] = manager->Outbound(real);
    if (!ok) continue;
    // Captures nothing: the lambda ends with this loop pass while the probe may still run, so all
    // it needs travels as parameters. Holding `self` also keeps history_ and logger_ alive.
    auto probe = [](std::shared_ptr<URLTestOutbound> self, adapter::ContextPtr ctx,
                    adapter::OutboundPtr target, std::string tag, std::string real,
                    std::shared_ptr<Delays> result,
                    std::shared_ptr<std::mutex> mu) -> adapter::Task<kit::Status> {
      auto pctx = kit::async::WithTimeout(ctx, std::chrono::seconds(15));
      auto delay = co_await common::urltest::URLTest(pctx, self->link_, *target);
      pctx->Cancel();
      if (!delay) {
        self->logger_->Debug("outbound ", tag, " unavailable: ", delay.error().Message());
        // Without an entry, Select no longer counts this member as measured. The probe still
        // returns Ok, so one unreachable member is not reported to the task group as an error.
        self->history_->DeleteURLTestHistory(real);
        co_return kit::Ok();
      }
      self->logger_->Debug("outbound ", tag, " available: ", *delay, "ms");
      self->history_->StoreURLTestHistory(real, {std::chrono::system_clock::now(), *delay});
      // Probes may finish at the same time, and the map has no locking of its own.
      std::lock_guard lock(*mu);
      (*result)[tag] = *delay;
      co_return kit::Ok();
    };
    if (!co_await probes.Spawn(probe(self, ctx, target, tag, real, result, mu))) break;
  }
  (void)co_await probes.Wait();
  // Runs after the wait, so the choice rests on the finished probes, and before checking_ is
  // cleared, so two runs never update the slots at once.
  UpdateChoice();
  checking_.store(false);
  co_return *result;
}

// Called at the start of each dial. A running loop only gets its activity time renewed; otherwise
// loop_ctx_ is set under the lock, so of several simultaneous dials just one goes on to start a
// loop.
void URLTestOutbound::Touch() {
  adapter::ContextPtr loop;
  {
    std::lock_guard lock(access_);
    if (!started_ || closed_) return;
    if (loop_ctx_) {
      last_active_.store(Clock::now().time_since_epoch().count());
      return;
    }
    loop = loop_ctx_ = kit::async::WithCancel(ctx_);
  }
  if (pause_) {
    // A pause or a wake cuts the current wait short; the loop then rests or starts a full
    // interval.
    std::weak_ptr<URLTestOutbound> weak = weak_from_this();
    auto registration = pause_->RegisterCallback([weak](common::pause::Event) {
      auto self = weak.lock();
      if (!self) return;
      adapter::ContextPtr sleep;
      {
        std::lock_guard lock(self->access_);
        sleep = self->sleep_ctx_;
      }
      if (sleep) sleep->Cancel();
    });
    std::lock_guard lock(access_);
    // The callback was registered without the lock, so StopLoop may have run in between and found
    // no registration to remove. In that case it is removed here instead of being stored.
    if (loop_ctx_ == loop) {
      pause_registration_ = registration;
    } else {
      pause_->UnregisterCallback(registration);
    }
  }
  kit::async::Spawn(adapter::RuntimeOf(ctx_).NextExecutor(), Loop(shared_from_this(), loop));
}

adapter::Task<void> URLTestOutbound::Loop(std::shared_ptr<URLTestOutbound> self,
                                          adapter::ContextPtr loop_ctx) {
  auto since_active = [&] {
    return Clock::now() - Clock::time_point(Clock::duration(self->last_active_.load()));
  };
  // After a quiet spell longer than the interval the results are stale, so a measurement runs at
  // once. With an interval of 3 minutes, activity 10 minutes ago triggers it and activity 1 minute
  // ago does not. Renewing the time also stops a restarted loop from counting as idle straight
  // away.
  if (since_active() > self->interval_) {
    self->last_active_.store(Clock::now().time_since_epoch().count());
    co_await self->CheckOutbounds(false);
  }
  for (;;) {
    if (!loop_ctx->Err().Empty()) co_return;
    // While paused, nothing is measured and the idle time-out is not examined; the state is looked
    // at again each second.
    if (self->pause_ && self->pause_->IsPaused()) {
      (void)co_await kit::async::Sleep(loop_ctx, std::chrono::seconds(1));
      continue;
    }
    adapter::ContextPtr sleep_ctx = kit::async::WithCancel(loop_ctx);
    {
      std::lock_guard lock(self->access_);
      // StopLoop clears loop_ctx_ under the same lock, so a loop stopped by now leaves here and
      // does not publish a wait that nobody would cancel.
      if (self->loop_ctx_ != loop_ctx) co_return;
      self->sleep_ctx_ = sleep_ctx;
    }
    auto st = co_await kit::async::Sleep(sleep_ctx, self->interval_);
    sleep_ctx->Cancel();
    if (!loop_ctx->Err().Empty()) co_return;
    if (!st) continue;  // paused or woken: wait a full interval again
    if (since_active() > self->idle_timeout_) {
      // closed_ stays false, so the next dial starts a fresh loop through Touch.
      self->StopLoop(loop_ctx, false);
      co_return;
    }
    co_await self->CheckOutbounds(false);
  }
}

adapter::Task<kit::Result<adapter::ConnPtr>> URLTestOutbound::DialContext(
    adapter::ContextPtr ctx, std::string network, adapter::Socksaddr destination) {
  Touch();
  const std::string family = adapter::NetworkFamily(network);
  adapter::OutboundPtr member;
  if (family == "tcp") {
    member = selected_tcp_.load();
  } else if (family == "udp") {
    member = selected_udp_.load();
  } else {
    co_return kit::Fail("unknown network: " + network);
  }
  // The slot is empty until the first measurement has finished, so early dials ask Select directly
  // and may get an unmeasured member. The slot itself is left for UpdateChoice to fill.
  if (!member) member = Select(family).first;
  if (!member) co_return kit::Fail("missing supported outbound");
  auto conn = co_await member->DialContext(ctx, std::move(network), std::move(destination));
  if (!conn) {
    logger_->ErrorContext(adapter::LogContextFrom(ctx), conn.error().Message());
    history_->DeleteURLTestHistory(member->Tag());
    co_return conn;
  }
  // Registering the connection lets UpdateChoice interrupt it when the choice changes.
  co_return interrupt_->NewConn(std::move(*conn),
                                common::interrupt::IsExternalConnectionFromContext(ctx));
}

adapter::Task<kit::Result<adapter::PacketConnPtr>> URLTestOutbound::ListenPacket(
    adapter::ContextPtr ctx, adapter::Socksaddr destination) {
  Touch();
  // Packet traffic is UDP by nature, so the UDP slot is read without a look at the network name.
  adapter::OutboundPtr member = selected_udp_.load();
  if (!member) member = Select("udp").first;
  if (!member) co_return kit::Fail("missing supported outbound");
  auto conn = co_await member->ListenPacket(ctx, std::move(destination));
  if (!conn) {
    logger_->ErrorContext(adapter::LogContextFrom(ctx), conn.error().Message());
    history_->DeleteURLTestHistory(member->Tag());
    co_return conn;
  }
  co_return interrupt_->NewPacketConn(std::move(*conn),
                                      common::interrupt::IsExternalConnectionFromContext(ctx));
}

adapter::Task<kit::Error> URLTestOutbound::ServeConnection(adapter::ContextPtr ctx,
                                                   adapter::ConnPtr conn,
                                                   adapter::InboundContext metadata) {
  // The group dials itself: the connection manager dials through DialContext.
  return internal::HandOn(ctx_, nullptr, shared_from_this(), std::move(ctx), std::move(conn),
                           std::move(metadata));
}

adapter::Task<kit::Error> URLTestOutbound::ServePacketConnection(adapter::ContextPtr ctx,
                                                         adapter::PacketConnPtr conn,
                                                         adapter::InboundContext metadata) {
  // As above, no member is named: the null stands where Selector passes its chosen one, and
  // shared_from_this keeps the group alive for the task.
  return internal::HandOn(ctx_, nullptr, shared_from_this(), std::move(ctx), std::move(conn),
                           std::move(metadata));
}

}  // namespace pelorix::protocol::group
