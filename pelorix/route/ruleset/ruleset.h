// Rule sets: named lists of headless rules that route and DNS rules use through their
// "rule_set" condition. Local sets hold rules written inline, read from a file (watched and
// reloaded when it changes) or produced by the site and IP databases ("geosite:", "geoip:");
// remote sets download theirs (remote.h).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/async/context.h"
#include "kit/base/error.h"
#include "pelorix/adapter/router.h"
#include "pelorix/common/ipset/ipset.h"
#include "pelorix/log/log.h"
#include "pelorix/option/rule.h"
#include "pelorix/route/router.h"
#include "pelorix/route/rule/headless.h"
#include "pelorix/route/ruleset/snapshot.h"

namespace pelorix::route::ruleset {

// Rules for a database code ("cn" of "geoip:cn"), installed by the core at start.
using RulesHook =
    std::function<kit::Result<std::vector<option::HeadlessRule>>(std::string_view code)>;
void SetGeoIPRulesHook(RulesHook hook);
void SetGeositeRulesHook(RulesHook hook);

class FileWatcher;

// What every rule set shares: the current rules with their metadata, the callbacks after each
// change, and the reference count that decides whether unused rules are dropped.
class RuleSetBase : public adapter::RuleSet, public RuleSetLoader {
 public:
  using Callback = std::function<void(RuleSetBase&)>;
  using CallbackHandle = std::list<Callback>::iterator;

  std::string Name() const override { return tag_; }
  std::string String() const override;
  adapter::RuleSetMetadata Metadata() const override;
  bool Match(adapter::InboundContext& metadata) override;
  void IncRef() override { refs_.fetch_add(1); }
  void DecRef() override;
  // Drops the rules while nobody refers to the set.
  void Cleanup() override;

  // The address sets of the destination "ip_cidr" conditions of the current rules.
  std::vector<std::shared_ptr<const common::ipset::IPSet>> ExtractIPSet() const override;
  // Called after every change of the rules, in registration order, outside the lock.
  CallbackHandle RegisterCallback(Callback callback);
  void UnregisterCallback(CallbackHandle handle);

 protected:
  RuleSetBase(kit::async::ContextPtr ctx, log::ContextLoggerPtr logger, std::string tag)
      : ctx_(std::move(ctx)), logger_(std::move(logger)), tag_(std::move(tag)) {}
  // Builds the rules ("parse rule_set.rules.[i]: ..." on the first failure, nothing replaced),
  // publishes them and calls the callbacks.
  kit::Status LoadRules(std::vector<option::HeadlessRule> options);
  void DropRules();
  int32_t Refs() const { return refs_.load(); }

  kit::async::ContextPtr ctx_;
  log::ContextLoggerPtr logger_;
  std::string tag_;

 private:
  using Rules = std::vector<rule::HeadlessRulePtr>;
  // Guards the options, metadata and callbacks, and orders the writers of `rules_`.
  mutable std::shared_mutex access_;
  // The current rules, published whole: Match takes a snapshot without a lock, so matching on
  // many connections never waits for a reload.
  AtomicSnapshot<Rules> rules_;
  std::shared_ptr<const std::vector<option::HeadlessRule>> options_;
  adapter::RuleSetMetadata metadata_;
  std::list<Callback> callbacks_;
  std::atomic<int32_t> refs_{0};
};

// The rules of rule-set content in `format` ("binary" or "source"; anything else fails with
// "unknown rule-set format: <format>"), after the version check.
kit::Result<std::vector<option::HeadlessRule>> DecodeRules(std::string_view content,
                                                           const std::string& format);

class LocalRuleSet final : public RuleSetBase {
 public:
  static kit::Result<std::shared_ptr<LocalRuleSet>> New(const kit::async::ContextPtr& ctx,
                                                        const log::ContextLoggerPtr& logger,
                                                        const option::RuleSet& options);
  ~LocalRuleSet() override;

  // Starts watching the file of a file-backed set; a watcher that cannot start is logged.
  kit::Status StartContext(kit::async::ContextPtr ctx, adapter::HTTPStartContext& http) override;
  kit::Status PostStart() override { return kit::Ok(); }
  kit::Status Close() override;

  // Reads the file again and loads its rules (the watcher's reload).
  kit::Status ReloadFile();

 private:
  LocalRuleSet(kit::async::ContextPtr ctx, log::ContextLoggerPtr logger, std::string tag);

  std::string format_;
  std::string path_;  // absolute; empty unless the set is file-backed
  std::unique_ptr<FileWatcher> watcher_;
};

// The factory the router uses: "local", "inline" (and an empty type) give a LocalRuleSet,
// "remote" a RemoteRuleSet; any other type fails with "unknown rule-set type: <type>".
kit::Result<adapter::RuleSetPtr> NewRuleSet(const kit::async::ContextPtr& ctx,
                                            const log::ContextLoggerPtr& logger,
                                            const option::RuleSet& options);

// Whether any default rule, also inside logical rules at any depth, satisfies `pred`.
bool HasHeadlessRule(const std::vector<option::HeadlessRule>& rules,
                     const std::function<bool(const option::DefaultHeadlessRule&)>& pred);

}  // namespace pelorix::route::ruleset
