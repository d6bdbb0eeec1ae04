/*
 * Offers a group of outbounds as one, choosing a member for each connection by strategy, with an
 * optional fallback. When a probe URL is set, Start launches ProbeLoop, which times a request
 * through each member and records the delay in State; Pick weighs those delays, and failed dials
 * are recorded there as well. State is shared between the Balancer, the probe loop and dials in
 * progress, so it can outlive the Balancer. Its mutex guards the delays, the round robin position
 * and the random generator. Close or the destructor ends the probing by cancelling probe_ctx.
 */
#include "sidecar/balancer.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "kit/async/runtime.h"
#include "kit/async/timer.h"
#include "kit/http/client.h"
#include "pelorix/adapter/loop.h"
#include "pelorix/adapter/services.h"
#include "sidecar/translate.h"

namespace pelorix::option {
PELORIX_OPTION_RECORD(sidecar::BalancerOptions, FIELD("outbounds", outbounds, kAlways),
                      FIELD("strategy", strategy), FIELD("fallback", fallback),
                      FIELD("probe_url", probe_url), FIELD("probe_interval", probe_interval),
                      FIELD("probe_timeout", probe_timeout), FIELD("expected", expected),
                      FIELD("max_rtt", max_rtt))
}  // namespace pelorix::option

namespace sidecar {

namespace adapter = pelorix::adapter;
using adapter::Task;
using Steady = std::chrono::steady_clock;

namespace {

// The tags handed to the base class: the members, plus the fallback unless it is a member already,
// so that it is not listed twice.
std::vector<std::string> MemberTags(const BalancerOptions& o) {
  std::vector<std::string> deps = o.outbounds;
  if (!o.fallback.empty() &&
      std::find(deps.begin(), deps.end(), o.fallback) == deps.end()) {
    deps.push_back(o.fallback);
  }
  return deps;
}

}  // namespace

struct Balancer::State {
  adapter::ContextPtr box_ctx;
  pelorix::log::ContextLoggerPtr logger;
  std::string tag;
  // Set in the constructor and not changed afterwards, which is why the coroutines read it without
  // the lock.
  BalancerOptions options;
  kit::async::ContextPtr probe_ctx;  // ends at Close

  mutable std::mutex mu;
  std::map<std::string, int> delay;  // absent: not measured; -1 failed
  size_t next = 0;                   // round robin position
  // Drawing a number changes the generator, so it is used only under mu.
  std::mt19937 rng{std::random_device{}()};

  // The member for the next connection among those not in `tried`; the fallback when no member
  // is fit; empty when nothing is left.
  std::string Pick(const std::set<std::string>& tried) {
    std::lock_guard lock(mu);
    std::vector<std::string> fit;
    for (const auto& m : options.outbounds) {
      if (tried.count(m)) continue;
      auto d = delay.find(m);
      // A member not yet measured counts as fit; only a recorded failure rules it out. The two
      // delay-based strategies below narrow this to measured members.
      if (d == delay.end() || d->second >= 0) fit.push_back(m);
    }
    if (options.strategy == "leastLoad") {
      std::vector<std::pair<int, std::string>> measured;
      const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.max_rtt);
      for (const auto& m : fit) {
        auto d = delay.find(m);
        if (d == delay.end()) continue;
        // A max_rtt of zero or less sets no ceiling.
        if (max_ms.count() > 0 && d->second > max_ms.count()) continue;
        measured.emplace_back(d->second, m);
      }
      // The stable sort keeps members of equal delay in their configured order.
      std::stable_sort(measured.begin(), measured.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // With expected 2 and delays of 80, 30 and 50 ms, the choice is random between the 30 and
      // the 50. An expected value below 1 counts as 1, so keep is 0 only when nothing was
      // measured.
      const size_t keep =
          std::min(measured.size(), static_cast<size_t>(std::max(1, options.expected)));
      if (keep > 0) return measured[std::uniform_int_distribution<size_t>(0, keep - 1)(rng)].second;
      fit.clear();  // nothing measured alive: the fallback decides
    }
    if (options.strategy == "leastPing") {
      std::string best;
      int best_delay = 0;
      for (const auto& m : fit) {
        auto d = delay.find(m);
        if (d == delay.end()) continue;
        // The strict comparison lets the member listed first win a tie.
        if (best.empty() || d->second < best_delay) {
          best = m;
          best_delay = d->second;
        }
      }
      if (!best.empty()) return best;
      fit.clear();  // nothing measured alive: the fallback decides
    }
    if (!fit.empty()) {
      // The position runs on without being reset and is reduced by the current count: at 4 with
      // three fit members it gives index 1. The same position can mean another member once the fit
      // set changes.
      if (options.strategy == "roundRobin") return fit[next++ % fit.size()];
      if (options.strategy == "leastPing" || options.strategy == "leastLoad") return fit.front();
      // Any other strategy name, an empty one included, means a random choice.
      return fit[std::uniform_int_distribution<size_t>(0, fit.size() - 1)(rng)];
    }
    // The fallback is taken whatever its recorded delay.
    if (!options.fallback.empty() && !tried.count(options.fallback)) return options.fallback;
    // As a last resort, members marked failed are tried too, so a connection is attempted before
    // giving up.
    for (const auto& m : options.outbounds) {
      if (!tried.count(m)) return m;
    }
    return "";
  }

  // Replaces the previous result. After a failed dial has stored -1, only a successful probe
  // stores a delay again.
  void Record(const std::string& member, int ms) {
    std::lock_guard lock(mu);
    delay[member] = ms;
  }

  // Members are looked up by tag at each use, so no outbound is held between connections.
  kit::Result<adapter::OutboundPtr> Lookup(const std::string& member) const {
    auto manager = adapter::ServicesOf(box_ctx)->outbounds.lock();
    if (!manager) return kit::Fail(kit::Error("balancer " + tag + ": no outbound manager"));
    auto [out, found] = manager->Outbound(member);
    if (!found || !out) return kit::Fail(kit::Error("balancer " + tag + ": no outbound " + member));
    return out;
  }
};

namespace {

// One probe through `member`: the time to the response header of a GET of the probe URL.
Task<kit::Result<int>> ProbeOnce(std::shared_ptr<Balancer::State> state, std::string member) {
  KIT_CO_ASSIGN_OR_RETURN(adapter::OutboundPtr out, state->Lookup(member));
  kit::http::ClientOptions opts{};
  opts.keep_alive = false;
  // Sends the client's connection through the member, so that the probe measures that path.
  opts.dial = [out](kit::async::ContextPtr ctx, std::string host, uint16_t port)
      -> Task<kit::Result<kit::net::ConnPtr>> {
    co_return co_await out->DialContext(std::move(ctx), "tcp",
                                        kit::net::Socksaddr::FromHost(host, port));
  };
  KIT_CO_ASSIGN_OR_RETURN(auto client, kit::http::Client::New(std::move(opts)));
  // A redirect is taken as the answer, which keeps the time to a single exchange.
  client->SetRedirectPolicy(kit::http::NoRedirects());
  // A timeout of zero or less means 5 seconds.
  auto timeout = state->options.probe_timeout.count() > 0
                     ? std::chrono::duration_cast<Steady::duration>(state->options.probe_timeout)
                     : Steady::duration(std::chrono::seconds(5));
  // Derived from probe_ctx, so that Close also ends a probe that is waiting.
  auto ctx = kit::async::WithTimeout(state->probe_ctx, timeout);
  kit::http::Request req;
  req.method = "GET";
  req.url = state->options.probe_url;
  req.skip_body = true;
  const auto t0 = Steady::now();
  auto res = co_await client->Do(ctx, req);
  ctx->Cancel();
  // Only a failed request counts as failure; the response status is not looked at.
  if (!res) co_return kit::Fail(res.error());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0);
  // An answer in under a millisecond counts as 1, because Delay reports 0 for a member not
  // measured.
  co_return std::max<int>(1, static_cast<int>(ms.count()));
}

// Takes its own reference to State, since the Balancer may be gone while the loop is suspended.
Task<void> ProbeLoop(std::shared_ptr<Balancer::State> state) {
  auto interval = state->options.probe_interval.count() > 0
                      ? std::chrono::duration_cast<Steady::duration>(state->options.probe_interval)
                      : Steady::duration(std::chrono::minutes(1));
  while (!state->probe_ctx->Done()) {
    // Members are probed one after another and the pause follows, so a round lasts longer than the
    // interval: three members that each time out after 5 seconds, with the default minute, start a
    // new round every 75 seconds.
    for (const auto& member : state->options.outbounds) {
      if (state->probe_ctx->Done()) co_return;
      auto r = co_await ProbeOnce(state, member);
      // Checked again after the wait, or a probe cut short by Close would be recorded as a failure
      // of the member.
      if (state->probe_ctx->Done()) co_return;
      if (r) {
        state->logger->Debug("balancer ", state->tag, ": ", member, " ", *r, "ms");
      } else {
        state->logger->Debug("balancer ", state->tag, ": ", member, " failed: ",
                             r.error().Message());
      }
      state->Record(member, r ? *r : -1);
    }
    if (!co_await kit::async::Sleep(state->probe_ctx, interval)) co_return;
  }
}

}  // namespace

Balancer::Balancer(adapter::ContextPtr ctx, pelorix::log::ContextLoggerPtr logger, std::string tag,
                   BalancerOptions options)
    : Adapter(kBalancerType, tag, {"tcp", "udp"}, MemberTags(options)),
      state_(std::make_shared<State>()) {
  // The base class has already read the tag and options by this point, so they can be moved from
  // here.
  state_->box_ctx = std::move(ctx);
  state_->logger = std::move(logger);
  state_->tag = std::move(tag);
  state_->options = std::move(options);
  state_->probe_ctx = kit::async::WithCancel(kit::async::Context::Background());
}

// The loop's own reference keeps State alive, so without this cancel it would go on probing after
// the Balancer is gone.
Balancer::~Balancer() { state_->probe_ctx->Cancel(); }

kit::Status Balancer::Start(adapter::StartStage stage) {
  // Other stages do nothing. Without a probe URL no loop runs, and the delays hold only failures
  // seen while dialing.
  if (stage == adapter::StartStage::kPostStart && !state_->options.probe_url.empty()) {
    kit::async::Spawn(adapter::RuntimeOf(state_->box_ctx).NextExecutor(), ProbeLoop(state_));
  }
  return kit::Ok();
}

kit::Status Balancer::Close() {
  // Returns without waiting; the loop stops when it next sees the cancelled context.
  state_->probe_ctx->Cancel();
  return kit::Ok();
}

std::string Balancer::Now() const { return state_->Pick({}); }

int Balancer::Delay(const std::string& member) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->delay.find(member);
  // 0 means not measured, -1 failed, and anything else is at least 1 ms.
  return it == state_->delay.end() ? 0 : it->second;
}

Task<kit::Result<adapter::ConnPtr>> Balancer::DialContext(adapter::ContextPtr ctx,
                                                          std::string network,
                                                          adapter::Socksaddr destination) {
  // The coroutine's own reference keeps State valid if the Balancer is destroyed during a dial.
  auto state = state_;
  std::set<std::string> tried;
  kit::Error last("balancer " + state->tag + ": no outbound to use");
  // A member that fails to dial is passed over at once, and the next one tried.
  for (std::string member = state->Pick(tried); !member.empty(); member = state->Pick(tried)) {
    // Marked before dialing, so each tag is tried at most once and the loop must end.
    tried.insert(member);
    auto out = state->Lookup(member);
    // A tag with no outbound ends the dial at once instead of moving on to the next member.
    if (!out) co_return kit::Fail(out.error());
    auto conn = co_await (*out)->DialContext(ctx, network, destination);
    if (conn) co_return conn;
    // Must come before Record: when the caller has given up, the failure says nothing about the
    // member, and trying others is pointless.
    if (ctx && ctx->Done()) co_return kit::Fail(conn.error());
    last = conn.error();
    state->logger->Debug("balancer ", state->tag, ": ", member, " failed: ", last.Message());
    state->Record(member, -1);
  }
  // When every choice has failed, the caller gets the error of the last one tried.
  co_return kit::Fail(last);
}

Task<kit::Result<adapter::PacketConnPtr>> Balancer::ListenPacket(adapter::ContextPtr ctx,
                                                                 adapter::Socksaddr destination) {
  auto state = state_;
  // Packet connections get a single pick: a failure goes straight to the caller and is not
  // recorded.
  const std::string member = state->Pick({});
  if (member.empty()) co_return kit::Fail(kit::Error("balancer " + state->tag + ": no outbound"));
  KIT_CO_ASSIGN_OR_RETURN(adapter::OutboundPtr out, state->Lookup(member));
  co_return co_await out->ListenPacket(ctx, destination);
}

void RegisterBalancer(adapter::outbound::Registry& registry) {
  adapter::outbound::Register<BalancerOptions>(
      registry, kBalancerType,
      [](adapter::ContextPtr ctx, adapter::Router*, pelorix::log::ContextLoggerPtr logger,
         std::string tag, BalancerOptions options) -> kit::Result<std::shared_ptr<Balancer>> {
        // Refused at creation, so Pick has at least one member to choose from.
        if (options.outbounds.empty()) return kit::Fail(kit::Error("balancer without members"));
        return std::make_shared<Balancer>(std::move(ctx), std::move(logger), std::move(tag),
                                          std::move(options));
      });
}

}  // namespace sidecar
