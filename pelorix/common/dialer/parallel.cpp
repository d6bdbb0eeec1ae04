// Racing dials: over interfaces chosen by a strategy, and over the two address families.
#include <boost/asio/this_coro.hpp>

#include "kit/async/channel.h"
#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "pelorix/common/dialer/default_impl.h"

namespace pelorix::common::dialer {

namespace {

using kit::async::Clock;
using Runner = std::function<Task<kit::Result<ConnPtr>>(ContextPtr)>;

// For this long after a recorded fallback win, DialParallelInterface starts both groups at once
// instead of giving the primaries a head start.
constexpr auto kFallbackWindow = std::chrono::seconds(15);
constexpr auto kDefaultFallbackDelay = std::chrono::milliseconds(300);

// When `timer` is set the message only reports that the delay has passed, and `result` must not be
// read as an attempt's outcome.
struct RaceMsg {
  bool timer = false;
  bool primary = false;
  kit::Result<ConnPtr> result;
};

// Shared by the race and its attempts, since a losing attempt can still be running after Race has
// returned.
struct RaceState {
  explicit RaceState(size_t capacity) : chan(capacity) {}
  kit::async::Channel<RaceMsg> chan;
  std::atomic<bool> done{false};
};

struct RaceSpec {
  std::vector<Runner> primaries, fallbacks;
  // Head start of the primaries; a failing primary cuts it short.
  Clock::Duration delay{kDefaultFallbackDelay};
  // The fallback group starts together with the primaries.
  bool all_at_once = false;
  // Fail with the primaries' errors only (address families); else with all of them.
  bool primary_error_only = false;
  // Called by a primary attempt that connected after the race was decided.
  std::function<void()> on_late_primary;
};

struct RaceWin {
  ConnPtr conn;
  bool primary = false;
};

// One attempt: offers its result to the race; a connection nobody takes any more is closed.
Task<void> RunAttempt(std::shared_ptr<RaceState> st, Runner run, ContextPtr ctx, bool primary,
                      std::function<void()> on_late) {
  auto task = run(ctx);
  auto r = co_await std::move(task);
  ConnPtr conn;
  // Keeps a second reference, because `r` is moved into the message and the connection must still
  // be closable if the push fails.
  if (r) conn = *r;
  RaceMsg m;
  m.primary = primary;
  m.result = std::move(r);
  if (st->done.load() || !st->chan.TryPush(std::move(m))) {
    if (conn) {
      if (on_late) on_late();
      conn->Close();
    }
  }
}

Task<void> RunTimer(std::shared_ptr<RaceState> st, ContextPtr ctx, Clock::Duration d) {
  auto slept = co_await kit::async::Sleep(ctx, d);
  // A cancelled sleep sends nothing, so a timer stopped by start_fallbacks does not wake the race
  // again.
  if (slept && !st->done.load()) {
    RaceMsg m;
    m.timer = true;
    st->chan.TryPush(std::move(m));
  }
}

// Runs the attempts as separate coroutines and waits on one channel for their results. The first
// connection wins; the race fails once every attempt has failed. Fallbacks start at once, after
// the delay, or on the first primary failure, whichever applies first. The spec needs at least one
// runner, as with none no message would ever arrive.
Task<kit::Result<RaceWin>> Race(ContextPtr ctx, RaceSpec spec) {
  auto ex = co_await boost::asio::this_coro::executor;
  const size_t total = spec.primaries.size() + spec.fallbacks.size();
  // Each attempt pushes at most one message and the timer one, so the channel cannot fill up and a
  // push fails only once it is closed.
  auto st = std::make_shared<RaceState>(total + 2);
  ContextPtr primary_ctx = kit::async::WithCancel(ctx);
  ContextPtr fallback_ctx = kit::async::WithCancel(ctx);
  ContextPtr timer_ctx = kit::async::WithCancel(ctx);
  struct Cleanup {
    std::shared_ptr<RaceState> st;
    ContextPtr a, b, c;
    ~Cleanup() {
      // Set before the cancels, so that an attempt finishing from here on closes its own
      // connection. Runs on every way out of Race, including success.
      st->done.store(true);
      a->Cancel();
      b->Cancel();
      c->Cancel();
      st->chan.Close();
      // Picks up connections pushed between the winner's message and the close. The winner itself
      // was already popped, so it is not closed here.
      while (auto m = st->chan.TryPop()) {
        if (m->result && *m->result) (*m->result)->Close();
      }
    }
  } cleanup{st, primary_ctx, fallback_ctx, timer_ctx};

  for (const auto& p : spec.primaries) {
    kit::async::Spawn(ex, RunAttempt(st, p, primary_ctx, true, spec.on_late_primary));
  }
  bool fallback_started = false;
  // Can be asked for by the timer and by several failing primaries; the flag keeps the fallbacks
  // from being spawned twice.
  auto start_fallbacks = [&] {
    if (fallback_started) return;
    fallback_started = true;
    timer_ctx->Cancel();
    for (const auto& f : spec.fallbacks) {
      kit::async::Spawn(ex, RunAttempt(st, f, fallback_ctx, false, nullptr));
    }
  };
  if (!spec.fallbacks.empty()) {
    if (spec.all_at_once) {
      start_fallbacks();
    } else {
      kit::async::Spawn(ex, RunTimer(st, timer_ctx, spec.delay));
    }
  }
  size_t failed = 0;
  std::vector<kit::Error> all, primary_errors;
  for (;;) {
    auto m = co_await st->chan.Pop();
    if (!m) co_return kit::Fail(m.error());
    if (m->timer) {
      start_fallbacks();
      continue;
    }
    if (m->result) co_return RaceWin{*m->result, m->primary};
    all.push_back(m->result.error());
    if (m->primary) primary_errors.push_back(m->result.error());
    // Counts both groups. With two primaries and one fallback, the third failure ends the race;
    // the fallback has surely been started by then, because the first primary failure starts it.
    if (++failed == total) {
      co_return kit::Fail(kit::Join(spec.primary_error_only && !primary_errors.empty()
                                        ? std::move(primary_errors)
                                        : std::move(all)));
    }
    // One failed primary is enough, even while others are still connecting: waiting out the delay
    // would gain nothing for the one that failed.
    if (m->primary && !spec.fallbacks.empty()) start_fallbacks();
  }
}

// Zero and negative durations count as unset and give the 300 ms default.
Clock::Duration DelayOr(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return kDefaultFallbackDelay;
  return std::chrono::duration_cast<Clock::Duration>(d);
}

bool HasType(const std::vector<InterfaceType>& types, uint8_t t) {
  for (auto x : types) {
    if (static_cast<uint8_t>(x) == t) return true;
  }
  return false;
}

// Given addresses take precedence over the destination's own. A domain without addresses yields an
// empty list, which the callers reject.
std::vector<IpAddr> AddressesOr(const Socksaddr& destination, std::vector<IpAddr> addresses) {
  if (addresses.empty() && destination.IsIp()) addresses.push_back(destination.Addr());
  return addresses;
}

// Takes its arguments by value because the attempt may outlive the dial that started it. The error
// names the real interface index even when `bind_index` is 0.
Task<kit::Result<ConnPtr>> DialOnInterface(std::shared_ptr<DefaultDialer::Impl> impl,
                                           ContextPtr ctx, std::string network, Socksaddr dest,
                                           int bind_index, std::string name, int index) {
  auto r = co_await impl->DialPlain(ctx, network, dest, bind_index);
  if (!r) co_return kit::Fail(kit::Wrapf(r.error(), "dial {} ({})", name, index));
  co_return r;
}

Task<kit::Result<ConnPtr>> DialSerialRunner(ContextPtr ctx, Dialer* dialer, std::string network,
                                            Socksaddr destination, std::vector<IpAddr> addresses,
                                            InterfaceStrategy strategy) {
  co_return co_await DialSerialNetwork(ctx, dialer, network, destination, addresses, strategy);
}

}  // namespace

// Splits the interfaces into those tried first and those held back. For kFallback without type
// lists, interfaces 2, 3 and 4 with 2 as default give primaries {2} and fallbacks {3, 4}. Either
// list may come back empty, and the callers fail only when both are.
std::pair<std::vector<adapter::NetworkInterface>, std::vector<adapter::NetworkInterface>>
SelectInterfaces(const std::vector<adapter::NetworkInterface>& interfaces,
                 const std::optional<adapter::NetworkInterface>& default_interface,
                 NetworkStrategy strategy, const std::vector<InterfaceType>& types,
                 const std::vector<InterfaceType>& fallback_types) {
  std::vector<adapter::NetworkInterface> primaries, fallbacks;
  auto by_types = [&](const std::vector<InterfaceType>& t) {
    std::vector<adapter::NetworkInterface> out;
    // The result follows the order of `interfaces`, not that of the type list.
    for (const auto& i : interfaces) {
      if (HasType(t, i.type)) out.push_back(i);
    }
    return out;
  };
  auto default_or_all = [&](bool first_only) {
    std::vector<adapter::NetworkInterface> out;
    // With no known default every interface qualifies, even when `first_only` is set. A default
    // that is not in the list gives an empty result instead.
    if (!default_interface) return interfaces;
    for (const auto& i : interfaces) {
      if (i.index == default_interface->index) {
        out.push_back(i);
        if (first_only) break;
      }
    }
    return out;
  };
  switch (strategy) {
    case NetworkStrategy::kDefault:
      primaries = !types.empty() ? by_types(types) : default_or_all(false);
      break;
    case NetworkStrategy::kFallback:
      primaries = !types.empty() ? by_types(types) : default_or_all(true);
      if (!fallback_types.empty()) {
        // Chosen by type alone, so an interface whose type is in both lists lands in both groups.
        fallbacks = by_types(fallback_types);
      } else {
        for (const auto& i : interfaces) {
          bool is_primary = false;
          for (const auto& p : primaries) is_primary = is_primary || p.index == i.index;
          if (!is_primary) fallbacks.push_back(i);
        }
      }
      break;
    case NetworkStrategy::kHybrid:
      // Everything eligible is a primary, so all of it is dialed at the same time and no delay
      // applies.
      primaries = !types.empty() ? by_types(types) : interfaces;
      break;
  }
  return {std::move(primaries), std::move(fallbacks)};
}

// Dials one resolved address over several interfaces and returns the first connection. Settings in
// `s` win over the dialer's own, field by field; an empty list or a delay of zero counts as not
// given.
Task<kit::Result<ConnPtr>> DefaultDialer::DialParallelInterface(ContextPtr ctx,
                                                                std::string network,
                                                                Socksaddr destination,
                                                                InterfaceStrategy s) {
  if (!ctx) ctx = kit::async::Context::Background();
  if (!destination.IsIp()) {
    co_return kit::Fail(kit::Error(destination.IsFqdn() ? "domain not resolved"
                                                        : "invalid address"));
  }
  std::optional<NetworkStrategy> strategy = s.strategy;
  // The configured strategy counts only while has_strategy is set; a permission failure below may
  // clear it. Without any strategy this is a plain dial.
  if (!strategy && impl_->has_strategy.load()) strategy = impl_->strategy;
  if (!strategy) co_return co_await impl_->DialPlain(ctx, network, destination, 0);
  const auto& types = !s.types.empty() ? s.types : impl_->types;
  const auto& fallback_types = !s.fallback_types.empty() ? s.fallback_types : impl_->fallback_types;
  const auto delay = DelayOr(s.fallback_delay.count() > 0 ? s.fallback_delay
                                                          : impl_->fallback_delay);
  // The manager is held weakly. If it is gone, the system's list is used and no default interface
  // is known.
  auto nm = impl_->network_manager.lock();
  auto interfaces = nm ? nm->NetworkInterfaces() : SystemInterfaces();
  auto def = nm ? nm->DefaultNetworkInterface() : std::nullopt;
  auto [primaries, fallbacks] = SelectInterfaces(interfaces, def, *strategy, types, fallback_types);
  if (primaries.empty() && fallbacks.empty()) {
    co_return kit::Fail(kit::Error("no available network interface"));
  }
  const auto& clock = ctx->GetClock();
  const auto start = clock->Now();
  const int64_t last = impl_->last_fallback.load();
  // Zero means no fallback win is on record. With one recorded at second 0, a dial at second 10
  // starts both groups together, while one at second 16 gives the primaries their head start
  // again.
  const bool fast = last != 0 && start - Clock::TimePoint(Clock::Duration(last)) < kFallbackWindow;
  RaceSpec spec;
  spec.delay = delay;
  spec.all_at_once = fast;
  auto runner = [&](const adapter::NetworkInterface& i) -> Runner {
    // The default interface gets index 0, the same value the plain dial passes.
    const int bind = def && def->index == i.index ? 0 : i.index;
    // Captures by value, impl_ included, since losing attempts can run on after this coroutine has
    // ended.
    return [impl = impl_, network, destination, bind, name = i.name, index = i.index](
               ContextPtr c) {
      return DialOnInterface(impl, c, network, destination, bind, name, index);
    };
  };
  for (const auto& i : primaries) spec.primaries.push_back(runner(i));
  for (const auto& i : fallbacks) spec.fallbacks.push_back(runner(i));
  if (fast) {
    spec.on_late_primary = [impl = impl_, clock, start, delay] {
      // A primary that connected within the delay would have won with its head start, so the
      // record is dropped. With a 300 ms delay, connecting at 200 ms clears it and at 400 ms does
      // not.
      if (clock->Now() - start <= delay) impl->last_fallback.store(0);
    };
  }
  auto won = co_await Race(ctx, std::move(spec));
  if (won) {
    // Wins during the window do not renew it, so the primaries get their head start back at the
    // latest 15 seconds after the recorded win.
    if (!fast && !won->primary) {
      impl_->last_fallback.store(clock->Now().time_since_epoch().count());
    }
    co_return won->conn;
  }
  // When the strategy is only a default, lacking the permission turns it off for later calls too,
  // and this dial is repeated without it.
  if (impl_->default_strategy && kit::IsCode(won.error(), std::errc::operation_not_permitted)) {
    impl_->has_strategy.store(false);
    co_return co_await impl_->DialPlain(ctx, network, destination, 0);
  }
  co_return kit::Fail(won.error());
}

// Chooses interfaces as DialParallelInterface does, but tries them one after another, so neither
// the delay nor the fallback record plays a part.
Task<kit::Result<PacketConnPtr>> DefaultDialer::ListenSerialInterfacePacket(ContextPtr ctx,
                                                                           Socksaddr destination,
                                                                           InterfaceStrategy s) {
  if (!ctx) ctx = kit::async::Context::Background();
  std::optional<NetworkStrategy> strategy = s.strategy;
  if (!strategy && impl_->has_strategy.load()) strategy = impl_->strategy;
  std::vector<Control> none;
  if (!strategy) co_return co_await impl_->ListenPlain(ctx, destination, 0, true, none);
  const auto& types = !s.types.empty() ? s.types : impl_->types;
  const auto& fallback_types = !s.fallback_types.empty() ? s.fallback_types : impl_->fallback_types;
  auto nm = impl_->network_manager.lock();
  auto interfaces = nm ? nm->NetworkInterfaces() : SystemInterfaces();
  auto def = nm ? nm->DefaultNetworkInterface() : std::nullopt;
  auto [primaries, fallbacks] = SelectInterfaces(interfaces, def, *strategy, types, fallback_types);
  if (primaries.empty() && fallbacks.empty()) {
    co_return kit::Fail(kit::Error("no available network interface"));
  }
  // Fallbacks go behind the primaries, so they are reached only after every primary has failed.
  primaries.insert(primaries.end(), fallbacks.begin(), fallbacks.end());
  std::vector<kit::Error> errors;
  for (const auto& i : primaries) {
    const int bind = def && def->index == i.index ? 0 : i.index;
    auto r = co_await impl_->ListenPlain(ctx, destination, bind, true, none);
    if (r) co_return r;
    errors.push_back(kit::Wrapf(r.error(), "listen {} ({})", i.name, i.index));
  }
  kit::Error err = kit::Join(std::move(errors));
  if (impl_->default_strategy && kit::IsCode(err, std::errc::operation_not_permitted)) {
    impl_->has_strategy.store(false);
    co_return co_await impl_->ListenPlain(ctx, destination, 0, true, none);
  }
  co_return kit::Fail(err);
}

// Tries the addresses in order and returns the first connection, or all errors joined.
Task<kit::Result<ConnPtr>> DialSerialNetwork(ContextPtr ctx, Dialer* dialer, std::string network,
                                             Socksaddr destination, std::vector<IpAddr> addresses,
                                             InterfaceStrategy strategy) {
  addresses = AddressesOr(destination, std::move(addresses));
  if (addresses.empty()) co_return kit::Fail(kit::Error("invalid usage"));
  // Tested first, because such a dialer takes the whole address list, while the other kinds are
  // given one address at a time.
  if (auto* pn = dynamic_cast<ParallelNetworkDialer*>(dialer)) {
    co_return co_await pn->DialParallelNetwork(ctx, network, destination, addresses, strategy);
  }
  auto* pi = dynamic_cast<ParallelInterfaceDialer*>(dialer);
  std::vector<kit::Error> errors;
  for (const auto& a : addresses) {
    Socksaddr target(a, destination.Port());
    // Separate statements: g++ 12 mishandles co_await inside a conditional expression.
    kit::Result<ConnPtr> r;
    if (pi) {
      r = co_await pi->DialParallelInterface(ctx, network, target, strategy);
    } else {
      r = co_await dialer->DialContext(ctx, network, target);
    }
    if (r) co_return r;
    errors.push_back(r.error());
    // Once the context is done the remaining addresses are skipped; the errors so far are still
    // reported.
    if (ctx && ctx->Done()) break;
  }
  co_return kit::Fail(kit::Join(std::move(errors)));
}

// Races the two address families, each tried serially within itself. `dialer` is kept as a plain
// pointer by both attempts, so it must outlive them, and the loser may finish after this returns.
Task<kit::Result<ConnPtr>> DialParallelNetwork(ContextPtr ctx, Dialer* dialer,
                                               std::string network, Socksaddr destination,
                                               std::vector<IpAddr> addresses, bool prefer_ipv6,
                                               InterfaceStrategy strategy) {
  if (!ctx) ctx = kit::async::Context::Background();
  addresses = AddressesOr(destination, std::move(addresses));
  if (addresses.empty()) co_return kit::Fail(kit::Error("invalid usage"));
  // Stored back into the strategy, so an interface race further down gets this delay rather than
  // the dialer's configured one.
  strategy.fallback_delay = DelayOr(strategy.fallback_delay);
  std::vector<IpAddr> v4, v6;
  for (const auto& a : addresses) {
    // IPv4-mapped addresses are grouped with IPv4.
    if (a.Is4() || a.Is4In6()) {
      v4.push_back(a);
    } else if (a.IsValid()) {
      v6.push_back(a);
    }
  }
  // With a single family there is nothing to race.
  if (v4.empty() || v6.empty()) {
    co_return co_await DialSerialNetwork(ctx, dialer, network, destination, addresses, strategy);
  }
  RaceSpec spec;
  spec.delay = std::chrono::duration_cast<Clock::Duration>(strategy.fallback_delay);
  spec.primary_error_only = true;
  auto runner = [&](std::vector<IpAddr> list) -> Runner {
    return [dialer, network, destination, list = std::move(list), strategy](ContextPtr c) {
      return DialSerialRunner(c, dialer, network, destination, list, strategy);
    };
  };
  // With `prefer_ipv6` and the list A4, B6, C4, the primary tries B6, and the fallback tries A4
  // then C4 after the delay or as soon as B6 fails.
  spec.primaries.push_back(runner(prefer_ipv6 ? v6 : v4));
  spec.fallbacks.push_back(runner(prefer_ipv6 ? v4 : v6));
  auto won = co_await Race(ctx, std::move(spec));
  if (!won) co_return kit::Fail(won.error());
  co_return won->conn;
}

// Serial counterpart for packet sockets.
Task<kit::Result<ListenResult>> ListenSerialNetworkPacket(ContextPtr ctx, Dialer* dialer,
                                                          Socksaddr destination,
                                                          std::vector<IpAddr> addresses,
                                                          InterfaceStrategy strategy) {
  addresses = AddressesOr(destination, std::move(addresses));
  if (addresses.empty()) co_return kit::Fail(kit::Error("invalid usage"));
  if (auto* pn = dynamic_cast<ParallelNetworkDialer*>(dialer)) {
    co_return co_await pn->ListenSerialNetworkPacket(ctx, destination, addresses, strategy);
  }
  auto* pi = dynamic_cast<ParallelInterfaceDialer*>(dialer);
  std::vector<kit::Error> errors;
  for (const auto& a : addresses) {
    Socksaddr target(a, destination.Port());
    kit::Result<PacketConnPtr> r;
    if (pi) {
      r = co_await pi->ListenSerialInterfacePacket(ctx, target, strategy);
    } else {
      r = co_await dialer->ListenPacket(ctx, target);
    }
    // The address is returned with the socket, so the caller learns which one of the list it was
    // opened for.
    if (r) co_return ListenResult{*r, a};
    errors.push_back(r.error());
  }
  co_return kit::Fail(kit::Join(std::move(errors)));
}

}  // namespace pelorix::common::dialer
