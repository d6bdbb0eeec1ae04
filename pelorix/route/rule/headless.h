// Headless rules: rules without an action, the unit rule sets are made of. They match with the
// same default and logical machinery as route rules, on the metadata of the rule that names the
// set (no cache reset between the rules of one set; a logical rule resets before each
// sub-rule).
//
// The compiled fields of a rule-set rule's options carry, when set: `domain_matcher` a
// common::domain::Matcher, `source_ip_set` and `ip_set` a common::ipset::IPSet,
// `adguard_domain_matcher` a common::domain::AdGuardMatcher.
#pragma once

#include <memory>
#include <string>

#include "kit/async/context.h"
#include "kit/base/error.h"
#include "pelorix/adapter/router.h"
#include "pelorix/option/rule.h"
#include "pelorix/route/rule/rule_abstract.h"

namespace pelorix::route::rule {

// What the rule sets hold: HeadlessRule plus the operations route rules offer.
class HeadlessRuleBase : public adapter::HeadlessRule {
 public:
  virtual std::string Type() const = 0;
  // Always none: headless rules have no action.
  const adapter::RuleAction* Action() const { return nullptr; }
  virtual kit::Status Start() = 0;
  virtual kit::Status Close() = 0;
};
using HeadlessRulePtr = std::shared_ptr<HeadlessRuleBase>;

class DefaultHeadlessRule : public HeadlessRuleBase {
 public:
  bool Match(adapter::InboundContext& metadata) override { return rule.MatchDefault(metadata); }
  std::string String() const override { return rule.Text(); }
  std::string Type() const override { return std::string(kRuleTypeDefault); }
  kit::Status Start() override { return rule.StartItems(); }
  kit::Status Close() override { return rule.CloseItems(); }

  AbstractDefaultRule rule;
};

class LogicalHeadlessRule : public HeadlessRuleBase {
 public:
  bool Match(adapter::InboundContext& metadata) override { return rule.MatchLogical(metadata); }
  std::string String() const override { return rule.Text(); }
  std::string Type() const override { return std::string(kRuleTypeLogical); }
  kit::Status Start() override { return rule.StartRules(); }
  kit::Status Close() override { return rule.CloseRules(); }

  AbstractLogicalRule<HeadlessRuleBase> rule;
};

// Type "" or "default": a default rule ("missing conditions" without any); "logical": a
// logical rule ("missing conditions" without sub-rules or with an invalid one); any other type:
// "unknown rule type: <type>". `ctx` may carry a network manager in its services record.
kit::Result<HeadlessRulePtr> NewHeadlessRule(const kit::async::ContextPtr& ctx,
                                             const option::HeadlessRule& options);
kit::Result<std::shared_ptr<DefaultHeadlessRule>> NewDefaultHeadlessRule(
    const kit::async::ContextPtr& ctx, const option::DefaultHeadlessRule& options);
// Errors: "unknown logical mode: <mode>", "sub rule[<i>]: <cause>".
kit::Result<std::shared_ptr<LogicalHeadlessRule>> NewLogicalHeadlessRule(
    const kit::async::ContextPtr& ctx, const option::LogicalHeadlessRule& options);

}  // namespace pelorix::route::rule
