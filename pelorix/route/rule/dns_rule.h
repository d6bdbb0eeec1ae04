// DNS rules: the running form of "dns"."rules". The DNS router asks them in order for every
// query, in two phases: Match before the query is sent (conditions on the answer's addresses
// take no part), and for rules WithAddressLimit, MatchAddressLimit once the answer's addresses
// are in DestinationAddresses, with the rule-match cache of the first phase kept.
#pragma once

#include <memory>
#include <string>

#include "kit/async/context.h"
#include "kit/base/error.h"
#include "pelorix/adapter/router.h"
#include "pelorix/log/log.h"
#include "pelorix/option/rule_action.h"
#include "pelorix/route/rule/action.h"
#include "pelorix/route/rule/rule_abstract.h"

namespace pelorix::route::rule {

class DNSRule : public adapter::Rule {
 public:
  // Second phase: DestinationAddresses holds the answer's addresses.
  virtual bool MatchAddressLimit(adapter::InboundContext& metadata) = 0;
  // Whether the rule has conditions on the answer's addresses (and so a second phase).
  virtual bool WithAddressLimit() const = 0;
};
using DNSRulePtr = std::shared_ptr<DNSRule>;

class DefaultDNSRule final : public DNSRule, public AbstractDefaultRule {
 public:
  const adapter::RuleAction* Action() const override { return action_.get(); }
  kit::Status Close() override { return CloseItems(); }
  // First phase: the destination IP-CIDR group is left out.
  bool Match(adapter::InboundContext& metadata) override;
  bool MatchAddressLimit(adapter::InboundContext& metadata) override;
  kit::Status Start() override { return StartItems(); }
  std::string String() const override { return Text(); }
  std::string Type() const override { return std::string(kRuleTypeDefault); }
  // True with destination IP-CIDR items, or with a rule-set item that looks at the answer and
  // whose sets hold IP-CIDR rules (known once the rule has started).
  bool WithAddressLimit() const override;

 private:
  friend kit::Result<std::shared_ptr<DefaultDNSRule>> NewDefaultDNSRule(
      const kit::async::ContextPtr&, log::ContextLoggerPtr, const option::DefaultDNSRule&);
  ActionPtr action_;
  std::vector<RuleSetItemPtr> rule_set_items_;
};

class LogicalDNSRule final : public DNSRule, public AbstractLogicalRule<DNSRule> {
 public:
  const adapter::RuleAction* Action() const override { return action_.get(); }
  kit::Status Close() override { return CloseRules(); }
  bool Match(adapter::InboundContext& metadata) override { return MatchLogical(metadata); }
  bool MatchAddressLimit(adapter::InboundContext& metadata) override;
  kit::Status Start() override { return StartRules(); }
  std::string String() const override { return Text(); }
  std::string Type() const override { return std::string(kRuleTypeLogical); }
  bool WithAddressLimit() const override;

 private:
  friend kit::Result<std::shared_ptr<LogicalDNSRule>> NewLogicalDNSRule(
      const kit::async::ContextPtr&, log::ContextLoggerPtr, const option::LogicalDNSRule&);
  ActionPtr action_;
};

// Builds a default or logical DNS rule. `ctx` is the platform's context (Router, NetworkManager
// and the deprecation receiver through its services record). Errors: "missing conditions",
// "missing server field" (with `check_server`, for a route action without a server),
// "unknown rule type: <type>", and those of the two constructors below. The DNS router builds
// its rules with `check_server` on; logical rules build their sub-rules with it off.
kit::Result<DNSRulePtr> NewDNSRule(const kit::async::ContextPtr& ctx,
                                   log::ContextLoggerPtr logger, const option::DNSRule& options,
                                   bool check_server);

// Errors: "invalid ip version: <n>", "<key>: <item error>" for the keys so marked, the item
// errors of "domain"/"domain_suffix" as they are, the geosite/geoip refusals.
kit::Result<std::shared_ptr<DefaultDNSRule>> NewDefaultDNSRule(
    const kit::async::ContextPtr& ctx, log::ContextLoggerPtr logger,
    const option::DefaultDNSRule& options);

// Errors: "unknown logical mode: <mode>", "sub rule[<i>]: <cause>".
kit::Result<std::shared_ptr<LogicalDNSRule>> NewLogicalDNSRule(
    const kit::async::ContextPtr& ctx, log::ContextLoggerPtr logger,
    const option::LogicalDNSRule& options);

}  // namespace pelorix::route::rule
