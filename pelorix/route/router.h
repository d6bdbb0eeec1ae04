// The router: takes every connection and packet flow an inbound accepts, enriches its routing
// metadata, matches the route rules in order and hands it to the chosen outbound (itself, when
// it takes connections, else through the connection manager).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/async/context.h"
#include "kit/net/buffer.h"
#include "pelorix/adapter/connections.h"
#include "pelorix/adapter/dns.h"
#include "pelorix/adapter/http_start.h"
#include "pelorix/adapter/manager.h"
#include "pelorix/adapter/process_searcher.h"
#include "pelorix/adapter/registry.h"
#include "pelorix/adapter/router.h"
#include "pelorix/adapter/services.h"
#include "pelorix/log/log.h"
#include "pelorix/option/dns.h"
#include "pelorix/option/options.h"
#include "pelorix/route/sniff.h"

namespace pelorix::route::rule {
class RuleActionSniff;
class RuleActionResolve;
}  // namespace pelorix::route::rule

namespace pelorix::route {

using adapter::ContextPtr;
using adapter::InboundContext;
using kit::async::Task;
using kit::net::ConnPtr;
using kit::net::PacketConnPtr;

// Answers DNS on hijacked connections (the DNS module supplies it). Each call owns the
// connection and serves it to its end.
class DNSHijacker {
 public:
  virtual ~DNSHijacker() = default;
  // Serves length-prefixed queries until the stream ends. Returns no error for a closed or
  // cancelled end, else the error that ended it; the router then closes and calls back.
  virtual Task<kit::Status> HijackStream(ContextPtr ctx, ConnPtr conn, InboundContext metadata) = 0;
  // Serves the flow (the cached packets first) to its end. Returns no error for a clean or
  // closed end; an error means the flow failed and the router closes it.
  virtual Task<kit::Status> HijackPacket(ContextPtr ctx, PacketConnPtr conn,
                                         std::vector<CachedPacket> cached,
                                         InboundContext metadata) = 0;
};
using DNSHijackerPtr = std::shared_ptr<DNSHijacker>;

// Hijacking through the DNS module's handlers and `router` (the router's default when the
// context has a DNS router and no hijacker was set).
DNSHijackerPtr NewDNSHijacker(std::weak_ptr<adapter::DNSRouter> router,
                              log::ContextLoggerPtr logger);

// Builds a rule set from its options (the rule-set module supplies it).
using RuleSetFactory = std::function<kit::Result<adapter::RuleSetPtr>(
    const ContextPtr& ctx, const log::ContextLoggerPtr& logger, const option::RuleSet& options)>;

// A rule set that loads its rules at the "start" stage (local files, downloads). `ctx` ends when
// another rule set of the group failed or the router's context ended; `http` holds the clients
// that the sets starting together share for their downloads.
class RuleSetLoader {
 public:
  virtual ~RuleSetLoader() = default;
  virtual kit::Status StartContext(ContextPtr ctx, adapter::HTTPStartContext& http) = 0;
};

// The scans that decide whether process lookups or WIFI state are needed: a default rule (or
// one inside a logical rule) with a process condition ("process_name", "process_path",
// "process_path_regex", "package_name", "user", "user_id") or a WIFI condition ("wifi_ssid",
// "wifi_bssid").
bool HasProcessRule(const std::vector<option::Rule>& rules);
bool HasProcessDNSRule(const std::vector<option::DNSRule>& rules);
bool HasWIFIRule(const std::vector<option::Rule>& rules);
bool HasWIFIDNSRule(const std::vector<option::DNSRule>& rules);

// Process lookup (the interface lives with the adapters).
using adapter::ProcessSearcher;
using adapter::ProcessSearcherPtr;

class Router final : public adapter::Router, public std::enable_shared_from_this<Router> {
 public:
  // Use NewRouter.
  Router(ContextPtr ctx, adapter::ServicesPtr services, log::Factory& log_factory,
         const option::RouteOptions& options, const option::DNSOptions& dns_options);
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Builds the route rules and the rule sets: "parse rule[i]: ...", "duplicate rule-set tag: ",
  // "parse rule-set[i]: ...".
  kit::Status Initialize(const std::vector<option::Rule>& rules,
                         const std::vector<option::RuleSet>& rule_sets);

  // Staged start: rule sets load at "start" (at most five at once), rules start at "post-start",
  // unreferenced rule sets are dropped at "finish-start".
  kit::Status Start(adapter::StartStage stage) override;
  // Ends the instance's live connections without waiting for them, and closes the rules and
  // rule sets; failures are joined. A connection still being routed holds the router and its
  // rules (it keeps a shared reference for as long as it routes): it ends with the
  // router-closed error, and when one is still matching, the last to leave closes the rules
  // (its failures logged) instead of Close. A connection past routing no longer uses the router.
  kit::Status Close() override;

  // Routing entries: route and serve the connection on the caller's coroutine (the caller has
  // entered it in the registry). The router must be owned by a shared_ptr (NewRouter).
  Task<kit::Error> ServeConnection(ContextPtr ctx, ConnPtr conn, InboundContext metadata) override;
  Task<kit::Error> ServePacketConnection(ContextPtr ctx, PacketConnPtr conn,
                                         InboundContext metadata) override;
  // Complete when the connection is over. A routing failure is returned and the connection
  // left to the caller.
  Task<kit::Status> RouteConnection(ContextPtr ctx, ConnPtr conn, InboundContext metadata);
  // Always succeeds; a routing failure closes the flow and is logged.
  Task<kit::Status> RoutePacketConnection(ContextPtr ctx, PacketConnPtr conn,
                                          InboundContext metadata);
  // Whether the rules reject this connection (the reject error), a matching failure, or none.
  // Runs on the caller's loop; a process lookup or a resolve rule's query is awaited.
  Task<kit::Status> Admit(InboundContext metadata) override;
  Task<kit::Status> AdmitFlow(InboundContext metadata,
                              std::optional<adapter::ProcessInfo>& process) override;
  Task<kit::Status> AdmitPacketAssociation(InboundContext metadata) override;

  void AppendTracker(adapter::ConnectionTrackerPtr tracker) override;
  bool NeedWIFIState() const override { return need_wifi_state_.load(); }
  bool NeedFindProcess() const { return need_find_process_; }
  void ResetNetwork() override;
  std::pair<adapter::RuleSetPtr, bool> RuleSetByTag(const std::string& tag) const override;
  std::vector<adapter::RulePtr> Rules() const override { return rules_; }

  // Hooks the instance sets before it starts the router.
  void SetDNSHijacker(DNSHijackerPtr hijacker) { hijacker_ = std::move(hijacker); }
  void SetRuleSetFactory(RuleSetFactory factory) { rule_set_factory_ = std::move(factory); }
  // The searcher used when some rule needs process information (none: lookups are skipped).
  void SetProcessSearcher(ProcessSearcherPtr searcher) {
    searcher_candidate_ = std::move(searcher);
  }
  // Monitor limits of the start and close steps (tests shorten them).
  void SetMonitorLimits(adapter::MonitorLimits limits) { limits_ = limits; }

  // What the rule engine decided for one connection.
  struct MatchResult {
    adapter::RulePtr rule;  // null: no rule selected
    size_t index = 0;
    std::vector<kit::net::Buffer> buffers;
    std::vector<CachedPacket> packets;
    kit::Error error;  // fatal: nothing is routed
  };

 private:
  kit::Status LoadRuleSets();
  // A routing's hold on the rules; null once Close has begun. The last hold dropped after
  // Close closes the rules.
  std::shared_ptr<void> UseRules();
  void LeaveRules();
  kit::Status CloseRules();
  Task<kit::Status> routeConnection(std::shared_ptr<Router> self, ContextPtr ctx, ConnPtr conn,
                                    InboundContext metadata);
  Task<kit::Status> admitFlow(std::shared_ptr<Router> self, InboundContext metadata,
                              std::optional<adapter::ProcessInfo>& process);
  // Where route hands a connection on: the task that serves it, made but not started, and
  // what must live as long (the outbound or the detour inbound it goes through). The task is
  // awaited once route's frame is gone, so that a relayed connection does not keep it.
  struct HandOff {
    std::optional<Task<kit::Error>> serve;
    std::shared_ptr<void> hold;
    std::shared_ptr<void> hold_manager;  // the connection manager serving it, if any
  };
  // One body for streams and packet flows; `Flow` (route.cpp) says what differs. route returns
  // a routing failure, else hands the connection on (`next`) or serves it itself (DNS
  // hijacking; `ended`: how it ended); serve runs it and what it hands on, logging a failure
  // and failing the connection's handshake.
  template <class Flow>
  Task<kit::Status> route(ContextPtr ctx, typename Flow::Ptr conn, InboundContext metadata,
                          kit::Error& ended, HandOff& next);
  template <class Flow>
  Task<kit::Error> serve(std::shared_ptr<Router> self, ContextPtr ctx, typename Flow::Ptr conn,
                         std::unique_ptr<InboundContext> metadata);
  // A routing failure, logged as an error, or at debug level for a closed or rejected one.
  void LogRouteError(const ContextPtr& ctx, const kit::Error& err);
  // The rule engine: `metadata` is changed in place.
  Task<MatchResult> matchRule(ContextPtr ctx, InboundContext& metadata, bool pre_match,
                              ConnPtr conn, PacketConnPtr packet_conn);
  Task<kit::Status> actionSniff(ContextPtr ctx, InboundContext& metadata,
                                const rule::RuleActionSniff& action, ConnPtr conn,
                                PacketConnPtr packet_conn, MatchResult& result);
  Task<kit::Status> actionResolve(ContextPtr ctx, InboundContext& metadata,
                                  const rule::RuleActionResolve& action);
  // The lookup reads /proc and asks the kernel: it runs on the blocking pool, not on the loop,
  // as a job that owns what it reads. Close stops the wait (the router-closed error); a failed
  // lookup is logged and leaves the metadata as it was.
  Task<kit::Status> findProcess(ContextPtr ctx, InboundContext& metadata);

  ContextPtr ctx_;
  // Ends when Close starts: waits that cannot be interrupted (the process lookup) stop there.
  ContextPtr closing_;
  log::ContextLoggerPtr logger_;
  // The instance's parts, as weak handles: the router locks one only while it uses it.
  adapter::ServicesPtr services_;
  std::vector<adapter::RulePtr> rules_;
  bool need_find_process_ = false;
  std::vector<adapter::RuleSetPtr> rule_sets_;
  std::map<std::string, adapter::RuleSetPtr> rule_set_map_;
  ProcessSearcherPtr searcher_candidate_;
  ProcessSearcherPtr process_searcher_;
  std::vector<adapter::ConnectionTrackerPtr> trackers_;
  std::atomic<bool> need_wifi_state_{false};
  std::atomic<bool> started_{false};
  DNSHijackerPtr hijacker_;
  RuleSetFactory rule_set_factory_;
  adapter::MonitorLimits limits_;
  // The instance's live connections: Close ends them.
  adapter::ConnectionRegistryPtr registry_;
  std::mutex rules_mu_;
  size_t rule_users_ = 0;       // routings holding the rules
  bool rules_closing_ = false;  // Close has begun
  bool rules_closed_ = false;
};

// Makes the router of one platform instance: it keeps the record `services` and reaches the
// instance's parts through it; the rules it builds reach them through `ctx`. The logger is the
// factory's "router".
std::shared_ptr<Router> NewRouter(ContextPtr ctx, adapter::ServicesPtr services,
                                  log::Factory& log_factory, const option::RouteOptions& options,
                                  const option::DNSOptions& dns_options);

}  // namespace pelorix::route
