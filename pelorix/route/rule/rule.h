// Route rules: the running form of "route"."rules". The router builds one per element in
// configuration order, starts them once the rule sets exist, and per connection resets the
// metadata's rule-match cache before asking each rule in turn; the first match decides.
#pragma once

#include <memory>
#include <string>

#include "kit/async/context.h"
#include "kit/base/error.h"
#include "pelorix/adapter/router.h"
#include "pelorix/log/log.h"
#include "pelorix/option/rule.h"
#include "pelorix/route/rule/action.h"
#include "pelorix/route/rule/rule_abstract.h"

namespace pelorix::route::rule {

class DefaultRule final : public adapter::Rule, public AbstractDefaultRule {
 public:
  const adapter::RuleAction* Action() const override { return action_.get(); }
  kit::Status Close() override { return CloseItems(); }
  bool Match(adapter::InboundContext& metadata) override { return MatchDefault(metadata); }
  kit::Status Start() override { return StartItems(); }
  std::string String() const override { return Text(); }
  std::string Type() const override { return std::string(kRuleTypeDefault); }

 private:
  friend kit::Result<std::shared_ptr<DefaultRule>> NewDefaultRule(
      const kit::async::ContextPtr&, log::ContextLoggerPtr, const option::DefaultRule&);
  ActionPtr action_;
};

class LogicalRule final : public adapter::Rule, public AbstractLogicalRule<adapter::Rule> {
 public:
  const adapter::RuleAction* Action() const override { return action_.get(); }
  kit::Status Close() override { return CloseRules(); }
  bool Match(adapter::InboundContext& metadata) override { return MatchLogical(metadata); }
  kit::Status Start() override { return StartRules(); }
  std::string String() const override { return Text(); }
  std::string Type() const override { return std::string(kRuleTypeLogical); }

 private:
  friend kit::Result<std::shared_ptr<LogicalRule>> NewLogicalRule(
      const kit::async::ContextPtr&, log::ContextLoggerPtr, const option::LogicalRule&);
  ActionPtr action_;
};

// Builds a default or logical rule. `ctx` is the platform's context: its services record gives
// the Router (rule-set items), the NetworkManager (network-state items) and the deprecation
// receiver. Errors: "missing conditions", "unknown rule type: <type>", and those of the two
// constructors below. With `check_outbound` set, a route action without an outbound fails with
// "missing outbound field" (the router builds its rules with it off).
kit::Result<adapter::RulePtr> NewRule(const kit::async::ContextPtr& ctx,
                                      log::ContextLoggerPtr logger, const option::Rule& options,
                                      bool check_outbound);

// Errors: "action: <cause>", "invalid ip version: <n>", the item errors (wrapped with their key
// where the key is named: "domain_regex", "source_ip_cidr", "ipcidr", "source_port_range",
// "port_range", "process_path_regex"), and the geosite/geoip refusals.
kit::Result<std::shared_ptr<DefaultRule>> NewDefaultRule(const kit::async::ContextPtr& ctx,
                                                         log::ContextLoggerPtr logger,
                                                         const option::DefaultRule& options);

// Errors: "action: <cause>", "unknown logical mode: <mode>", "sub rule[<i>]: <cause>".
kit::Result<std::shared_ptr<LogicalRule>> NewLogicalRule(const kit::async::ContextPtr& ctx,
                                                         log::ContextLoggerPtr logger,
                                                         const option::LogicalRule& options);

}  // namespace pelorix::route::rule
