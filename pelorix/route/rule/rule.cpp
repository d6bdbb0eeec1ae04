/*
 * Turns decoded rule options into running rules. NewRule checks the record and hands it to the
 * builder for its type; the logical builder calls NewRule again for its sub-rules, so logical
 * rules can nest. Both builders make the action first and then fill the matcher, and the group an
 * item is put into settles how it combines with the others. The order of the steps also decides
 * which error is reported when there are several, and the order of the items in the rule's text.
 */
#include "pelorix/route/rule/rule.h"

#include <utility>
#include <vector>

#include "pelorix/adapter/services.h"
#include "pelorix/experimental/deprecated/deprecated.h"
#include "pelorix/route/rule/rule_build.h"

namespace pelorix::route::rule {
namespace {

// Declared ahead because IsValidLogical and IsValidRule call each other; the recursion ends at
// default rules or at a type that is neither.
bool IsValidRule(const option::Rule& r);

// At least one sub-rule, and every sub-rule valid (an empty type counts as "default").
bool IsValidLogical(const option::LogicalRule& l) {
  if (l.raw.rules.empty()) return false;
  for (const auto& r : l.raw.rules) {
    if (!IsValidRule(r)) return false;
  }
  return true;
}

bool IsValidRule(const option::Rule& r) {
  if (r.type.empty() || r.type == kRuleTypeDefault) return r.default_options.IsValid();
  if (r.type == kRuleTypeLogical) return IsValidLogical(r.logical_options);
  return false;
}

}  // namespace

kit::Result<adapter::RulePtr> NewRule(const kit::async::ContextPtr& ctx,
                                      log::ContextLoggerPtr logger, const option::Rule& options,
                                      bool check_outbound) {
  // Only route actions need an outbound, and an empty action name counts as "route". A "reject"
  // rule passes even with check_outbound set.
  auto missing_outbound = [&](const option::RuleAction& a) {
    return check_outbound && (a.action.empty() || a.action == kActionTypeRoute) &&
           a.route_options.outbound.empty();
  };
  if (options.type.empty() || options.type == kRuleTypeDefault) {
    if (!options.default_options.IsValid()) return kit::Fail("missing conditions");
    if (missing_outbound(options.default_options.action)) {
      return kit::Fail("missing outbound field");
    }
    KIT_ASSIGN_OR_RETURN(auto rule, NewDefaultRule(ctx, std::move(logger), options.default_options));
    return adapter::RulePtr(std::move(rule));
  }
  if (options.type == kRuleTypeLogical) {
    // Looks through the whole tree, so an empty list nested deep inside gives a plain "missing
    // conditions" here, without the "sub rule[i]" prefix.
    if (!IsValidLogical(options.logical_options)) return kit::Fail("missing conditions");
    if (missing_outbound(options.logical_options.action)) {
      return kit::Fail("missing outbound field");
    }
    KIT_ASSIGN_OR_RETURN(auto rule, NewLogicalRule(ctx, std::move(logger), options.logical_options));
    return adapter::RulePtr(std::move(rule));
  }
  return kit::Fail(kit::Errorf("unknown rule type: {}", options.type));
}

kit::Result<std::shared_ptr<DefaultRule>> NewDefaultRule(const kit::async::ContextPtr& ctx,
                                                         log::ContextLoggerPtr logger,
                                                         const option::DefaultRule& options) {
  // The action is built before the items, so its error is the one returned when an item is bad as
  // well.
  auto action = NewRuleAction(ctx, logger, options.action);
  if (!action) return kit::Fail(kit::Error::Wrap(action.error(), "action"));
  auto rule = std::make_shared<DefaultRule>();
  rule->action_ = std::move(*action);
  rule->invert = options.raw.invert;
  auto router = adapter::ServicesOf(ctx)->router.lock();
  auto network_manager = adapter::ServicesOf(ctx)->network.lock();

  const option::RawDefaultRule& o = options.raw;
  AbstractDefaultRule& r = *rule;
  if (!o.inbound.empty()) r.AddItem(NewInboundRule(Strings(o.inbound)));
  // Zero and negative values add no condition, 4 and 6 add one, and other positive values such as
  // 5 are refused.
  if (o.ip_version > 0) {
    if (o.ip_version != 4 && o.ip_version != 6) {
      return kit::Fail(kit::Errorf("invalid ip version: {}", o.ip_version));
    }
    r.AddItem(NewIPVersionItem(o.ip_version == 6));
  }
  if (!o.network.empty()) r.AddItem(NewNetworkItem(Strings(o.network)));
  if (!o.auth_user.empty()) r.AddItem(NewAuthUserItem(Strings(o.auth_user)));
  if (!o.protocol.empty()) r.AddItem(NewProtocolItem(Strings(o.protocol)));
  if (!o.client.empty()) r.AddItem(NewClientItem(Strings(o.client)));
  KIT_TRY(AddDomainItems(r, o.domain, o.domain_suffix, o.domain_keyword, o.domain_regex));
  // Runs after the domain items: a bad "domain_regex" beside a "geosite" key is reported as the
  // regex error.
  KIT_TRY(RefuseGeoDatabases(o.geosite, o.source_geoip, o.geoip));
  if (!o.source_ip_cidr.empty()) {
    KIT_ASSIGN_OR_RETURN(auto item, Keyed("source_ip_cidr",
                                          NewIPCIDRItem(true, Strings(o.source_ip_cidr))));
    r.AddSourceAddressItem(std::move(item));
  }
  // Same group as "source_ip_cidr", so either condition is enough when both are given.
  if (o.source_ip_is_private) r.AddSourceAddressItem(NewIPIsPrivateItem(true));
  if (!o.ip_cidr.empty()) {
    KIT_ASSIGN_OR_RETURN(auto item, Keyed("ipcidr", NewIPCIDRItem(false, Strings(o.ip_cidr))));
    // MatchDefault lets this group share its flag with the domain items: a destination that
    // matches "domain_suffix" or "ip_cidr" satisfies both keys.
    r.AddDestinationIPCIDRItem(std::move(item));
  }
  if (o.ip_is_private) r.AddDestinationIPCIDRItem(NewIPIsPrivateItem(false));
  KIT_TRY(AddPortItems(r, o.source_port, o.source_port_range, o.port, o.port_range));
  KIT_TRY(AddProcessItems(r, o.process_name, o.process_path, o.process_path_regex,
                          o.package_name, o.user, o.user_id));
  if (!o.clash_mode.empty()) r.AddItem(NewClashModeItem(ctx, o.clash_mode));
  AddNetworkStateItems(r, network_manager, o.network_type, o.network_is_expensive,
                       o.network_is_constrained, o.wifi_ssid, o.wifi_bssid);
  if (!o.rule_set.empty()) {
    const bool match_source = RuleSetMatchSource(ctx, o.rule_set_ip_cidr_match_source,
                                                 o.deprecated_rule_set_ipcidr_match_source);
    // Goes in as a plain item, which MatchDefault evaluates after the address and port groups, so
    // the set sees the flags those groups have raised and can raise others itself.
    r.AddItem(NewRuleSetItem(router, Strings(o.rule_set), match_source, false));
  }
  return rule;
}

kit::Result<std::shared_ptr<LogicalRule>> NewLogicalRule(const kit::async::ContextPtr& ctx,
                                                         log::ContextLoggerPtr logger,
                                                         const option::LogicalRule& options) {
  auto action = NewRuleAction(ctx, logger, options.action);
  if (!action) return kit::Fail(kit::Error::Wrap(action.error(), "action"));
  auto rule = std::make_shared<LogicalRule>();
  rule->action_ = std::move(*action);
  rule->invert = options.raw.invert;
  rule->rules.reserve(options.raw.rules.size());
  // Parsed before the sub-rules are built, so an unknown mode is reported ahead of errors inside
  // them.
  KIT_TRY(ParseLogicalMode(options.raw.mode, rule->mode_and));
  for (size_t i = 0; i < options.raw.rules.size(); ++i) {
    // The outbound check stays off here because sub-rules usually carry conditions only, such as
    // {"port":443}; NewRule checks the outer action instead.
    auto built = NewRule(ctx, logger, options.raw.rules[i], false);
    // Each level adds its own index, so a nested failure reads "sub rule[1]: sub rule[2]:
    // <cause>".
    if (!built) return kit::Fail(kit::Wrapf(built.error(), "sub rule[{}]", i));
    rule->rules.push_back(std::move(*built));
  }
  return rule;
}

}  // namespace pelorix::route::rule
