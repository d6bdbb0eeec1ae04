// Router construction, staged start, close and the small accessors.
#include "pelorix/route/router.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pelorix/adapter/services.h"
#include "pelorix/common/taskmonitor/taskmonitor.h"
#include "pelorix/route/rule/rule.h"

namespace pelorix::route {

namespace {

// Works for both routing and DNS rules, whose raw options are separate types sharing these field
// names. A single filled field is enough.
template <class Raw>
bool IsProcessRaw(const Raw& r) {
  return !r.process_name.empty() || !r.process_path.empty() || !r.process_path_regex.empty() ||
         !r.package_name.empty() || !r.user.empty() || !r.user_id.empty();
}

template <class Raw>
bool IsWIFIRaw(const Raw& r) {
  return !r.wifi_ssid.empty() || !r.wifi_bssid.empty();
}

// Walks default rules and the sub-rules of logical ones; other types are skipped.
template <class R, class Cond>
bool HasRule(const std::vector<R>& rules, const Cond& cond) {
  for (const auto& r : rules) {
    // An empty type counts as a default rule, so a rule written without one is still examined.
    if (r.type == "default" || r.type.empty()) {
      if (cond(r.default_options.raw)) return true;
    } else if (r.type == "logical") {
      // Logical rules can nest to any depth: a default rule with a process name two levels down is
      // found by two recursive calls, and the first hit ends the whole walk.
      if (HasRule(r.logical_options.raw.rules, cond)) return true;
    }
  }
  return false;
}

}  // namespace

bool HasProcessRule(const std::vector<option::Rule>& rules) {
  return HasRule(rules, [](const option::RawDefaultRule& r) { return IsProcessRaw(r); });
}
bool HasProcessDNSRule(const std::vector<option::DNSRule>& rules) {
  return HasRule(rules, [](const option::RawDefaultDNSRule& r) { return IsProcessRaw(r); });
}
bool HasWIFIRule(const std::vector<option::Rule>& rules) {
  return HasRule(rules, [](const option::RawDefaultRule& r) { return IsWIFIRaw(r); });
}
bool HasWIFIDNSRule(const std::vector<option::DNSRule>& rules) {
  return HasRule(rules, [](const option::RawDefaultDNSRule& r) { return IsWIFIRaw(r); });
}

Router::Router(ContextPtr ctx, adapter::ServicesPtr services, log::Factory& log_factory,
               const option::RouteOptions& options, const option::DNSOptions& dns_options)
    : ctx_(std::move(ctx)),
      closing_(kit::async::WithCancel(ctx_)),
      logger_(log_factory.NewLogger("router")),
      services_(services ? std::move(services) : std::make_shared<const adapter::Services>()) {
  const adapter::Services& s = *services_;
  // Shares the services' registry while it exists and otherwise creates its own, so registry_ can
  // be used without a null check in Close and AdmitPacketAssociation.
  registry_ = s.connections.lock();
  if (!registry_) registry_ = adapter::ConnectionRegistry::New();
  // Without a DNS router hijacker_ stays null, and a flow that a rule hijacks then fails with
  // "missing DNS router".
  if (!s.dns_router.expired()) {
    hijacker_ = NewDNSHijacker(s.dns_router, logger_);
  }
  // Only the configured rules are known at this point; what the rule sets contain is added in the
  // kStart stage, once they are loaded.
  need_find_process_ = HasProcessRule(options.rules) || HasProcessDNSRule(dns_options.raw.rules) ||
                       options.find_process;
  need_wifi_state_ = HasWIFIRule(options.rules) || HasWIFIDNSRule(dns_options.raw.rules);
  rules_.reserve(options.rules.size());
}

Router::~Router() = default;

// Builds the rules and rule sets in configured order, which starting and closing follow too. The
// first failure returns at once and leaves the entries built so far in place.
kit::Status Router::Initialize(const std::vector<option::Rule>& rules,
                               const std::vector<option::RuleSet>& rule_sets) {
  for (size_t i = 0; i < rules.size(); ++i) {
    auto rule = rule::NewRule(ctx_, logger_, rules[i], false);
    if (!rule) return kit::Fail(kit::Wrapf(rule.error(), "parse rule[{}]", i));
    rules_.push_back(std::move(*rule));
  }
  for (size_t i = 0; i < rule_sets.size(); ++i) {
    const auto& o = rule_sets[i];
    if (rule_set_map_.count(o.tag))
      return kit::Fail(kit::Error("duplicate rule-set tag: " + o.tag));
    // The factory is needed only when a rule set is configured; an empty list passes without one.
    if (!rule_set_factory_) {
      return kit::Fail(kit::Wrapf(kit::Error("rule sets are not available in this build"),
                                  "parse rule-set[{}]", i));
    }
    auto set = rule_set_factory_(ctx_, logger_, o);
    if (!set) return kit::Fail(kit::Wrapf(set.error(), "parse rule-set[{}]", i));
    rule_sets_.push_back(*set);
    rule_set_map_[o.tag] = *set;
  }
  return kit::Ok();
}

kit::Status Router::LoadRuleSets() {
  // At most five load at once; the first failure cancels the group, so sets still waiting are
  // not loaded and loads under way see their context end.
  constexpr size_t kParallel = 5;
  // A child of ctx_, so cancelling the group after a failed load leaves the router's own context
  // running.
  auto group = kit::async::WithCancel(ctx_);
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  std::vector<kit::Error> errors;
  std::vector<std::thread> threads;
  adapter::HTTPStartContext http(group);
  for (size_t i = 0; i < rule_sets_.size(); ++i) {
    {
      std::unique_lock lock(mu);
      // With seven sets, 0 to 4 start at once and set 5 waits until a finished load brings running
      // down to 4. Only finishing loads notify, so a cancelled ctx_ is noticed here when the next
      // one ends.
      cv.wait(lock, [&] { return running < kParallel || group->Done(); });
      if (group->Done()) break;
      ++running;
    }
    auto* loader = dynamic_cast<RuleSetLoader*>(rule_sets_[i].get());
    // The index and loader are copied because they change with each pass. The rest is captured by
    // reference, which holds because the threads are joined before these locals go. A set that is
    // no RuleSetLoader counts as loaded.
    threads.emplace_back([&, i, loader] {
      kit::Status st = loader ? loader->StartContext(group, http) : kit::Ok();
      std::lock_guard lock(mu);
      if (!st) {
        errors.push_back(kit::Wrapf(st.error(), "initialize rule-set[{}]", i));
        group->Cancel();
      }
      --running;
      cv.notify_all();
    });
  }
  // Joining comes first: the loads use http, and errors is read below without the lock.
  for (auto& t : threads) t.join();
  http.Close();
  // When the router's own context ended, that is the error returned, not the load failures it
  // caused.
  if (ctx_->Done()) return kit::Fail(ctx_->Err());
  return kit::JoinStatus(std::move(errors));
}

kit::Status Router::Start(adapter::StartStage stage) {
  common::taskmonitor::Monitor monitor(logger_, limits_.start);
  switch (stage) {
    case adapter::StartStage::kInitialize:
      return kit::Ok();
    case adapter::StartStage::kStart: {
      if (!rule_sets_.empty()) {
        monitor.Start("initialize rule-set");
        auto st = LoadRuleSets();
        monitor.Finish();
        if (!st) return st;
      }
      // Evaluated after loading, so that process and Wi-Fi rules inside the sets count as well.
      // The searcher is put in use only if something needs it.
      bool need_process = need_find_process_;
      for (const auto& s : rule_sets_) {
        auto md = s->Metadata();
        need_process = need_process || md.contains_process_rule;
        if (md.contains_wifi_rule) need_wifi_state_ = true;
      }
      if (need_process && searcher_candidate_) {
        monitor.Start("initialize process searcher");
        process_searcher_ = searcher_candidate_;
        monitor.Finish();
      }
      return kit::Ok();
    }
    // Rules start one stage after the sets were loaded. A failure returns before started_ is set.
    case adapter::StartStage::kPostStart: {
      for (size_t i = 0; i < rules_.size(); ++i) {
        monitor.Start("initialize rule[", i, "]");
        auto st = rules_[i]->Start();
        monitor.Finish();
        if (!st) return kit::Fail(kit::Wrapf(st.error(), "initialize rule[{}]", i));
      }
      for (const auto& s : rule_sets_) {
        const std::string name = s->Name();
        monitor.Start("post start rule_set[", name, "]");
        auto st = s->PostStart();
        monitor.Finish();
        if (!st) return kit::Fail(kit::Wrapf(st.error(), "post start rule_set[{}]", name));
      }
      started_ = true;
      return kit::Ok();
    }
    case adapter::StartStage::kFinishStart:
      for (const auto& s : rule_sets_) s->Cleanup();
      return kit::Ok();
  }
  return kit::Ok();
}

// With two routings under way, Close returns Ok and the second LeaveRules closes the rules. A
// repeated call finds rules_closed_ set, or users still present, and does not close them again.
kit::Status Router::Close() {
  // The connections end (a matching once its waits stop); none is waited for. The rules close
  // here unless a routing still holds them: then the last one to leave closes them.
  bool close_now;
  {
    std::lock_guard lock(rules_mu_);
    rules_closing_ = true;
    close_now = rule_users_ == 0 && !rules_closed_;
    if (close_now) rules_closed_ = true;
  }
  // Done after releasing rules_mu_, because a routing that ends as a result takes that mutex in
  // LeaveRules.
  closing_->Cancel();
  registry_->Close();
  return close_now ? CloseRules() : kit::Ok();
}

// Returns a token whose release calls LeaveRules, or null once closing has begun. The token does
// not own the router, so its holder must keep the router alive separately and drop the token
// first.
std::shared_ptr<void> Router::UseRules() {
  std::lock_guard lock(rules_mu_);
  if (rules_closing_) return nullptr;
  ++rule_users_;
  return std::shared_ptr<void>(static_cast<void*>(this),
                               [](void* router) { static_cast<Router*>(router)->LeaveRules(); });
}

void Router::LeaveRules() {
  {
    std::lock_guard lock(rules_mu_);
    // The decrement happens on every call. Going from 2 to 1 returns here; going from 1 to 0
    // closes the rules only if Close has already been called.
    if (--rule_users_ != 0 || !rules_closing_ || rules_closed_) return;
    rules_closed_ = true;
  }
  // Close has already returned by now, so a failure can only be logged.
  if (auto st = CloseRules(); !st) logger_->Error("close rules: ", st.error().Message());
}

// Carries on past failures and joins them, so one bad rule does not keep the others open. Callers
// set rules_closed_ under the lock beforehand, which limits this to one run.
kit::Status Router::CloseRules() {
  common::taskmonitor::Monitor monitor(logger_, limits_.close);
  std::vector<kit::Error> errors;
  for (size_t i = 0; i < rules_.size(); ++i) {
    monitor.Start("close rule[", i, "]");
    auto st = rules_[i]->Close();
    monitor.Finish();
    if (!st) errors.push_back(kit::Wrapf(st.error(), "close rule[{}]", i));
  }
  for (size_t i = 0; i < rule_sets_.size(); ++i) {
    monitor.Start("close rule-set[", i, "]");
    auto st = rule_sets_[i]->Close();
    monitor.Finish();
    if (!st) errors.push_back(kit::Wrapf(st.error(), "close rule-set[{}]", i));
  }
  return kit::JoinStatus(std::move(errors));
}

// Routing passes a connection through the trackers in the order added, each receiving what the
// previous one returned. Neither side locks, so add them before connections are served.
void Router::AppendTracker(adapter::ConnectionTrackerPtr tracker) {
  trackers_.push_back(std::move(tracker));
}

// Both services are held weakly; one that is already gone is skipped.
void Router::ResetNetwork() {
  if (auto network = services_->network.lock()) network->ResetNetwork();
  if (auto dns = services_->dns_router.lock()) dns->ResetNetwork();
}

std::pair<adapter::RuleSetPtr, bool> Router::RuleSetByTag(const std::string& tag) const {
  auto it = rule_set_map_.find(tag);
  if (it == rule_set_map_.end()) return {nullptr, false};
  return {it->second, true};
}

// The router must be owned by a shared_ptr, since its serving entries call shared_from_this.
std::shared_ptr<Router> NewRouter(ContextPtr ctx, adapter::ServicesPtr services,
                                  log::Factory& log_factory, const option::RouteOptions& options,
                                  const option::DNSOptions& dns_options) {
  return std::make_shared<Router>(std::move(ctx), std::move(services), log_factory, options,
                                  dns_options);
}

}  // namespace pelorix::route
