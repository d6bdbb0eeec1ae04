/*
 * Builds DNS rules from their options and answers the matching questions that are specific to DNS.
 * NewDNSRule checks an option tree, then hands it to the builder for a default or a logical rule;
 * the logical builder calls NewDNSRule again for its sub-rules, so groups can nest. A finished
 * rule is matched in two ways: Match ignores destination address conditions, while
 * MatchAddressLimit takes them into account. WithAddressLimit tells whether a rule has such
 * conditions at all.
 */
#include "pelorix/route/rule/dns_rule.h"

#include <utility>
#include <vector>

#include "pelorix/adapter/services.h"
#include "pelorix/route/rule/rule_build.h"

namespace pelorix::route::rule {
namespace {

// Declared ahead because the two validity checks call each other: a logical rule may contain
// further logical rules.
bool IsValidDNSRule(const option::DNSRule& r);

// At least one sub-rule, and every sub-rule valid (an empty type counts as "default").
bool IsValidLogicalDNS(const option::LogicalDNSRule& l) {
  if (l.raw.rules.empty()) return false;
  for (const auto& r : l.raw.rules) {
    if (!IsValidDNSRule(r)) return false;
  }
  return true;
}

// An unknown type counts as invalid, so inside a logical rule it surfaces as "missing conditions";
// at the top level NewDNSRule reports it as "unknown rule type".
bool IsValidDNSRule(const option::DNSRule& r) {
  if (r.type.empty() || r.type == kRuleTypeDefault) return r.default_options.IsValid();
  if (r.type == kRuleTypeLogical) return IsValidLogicalDNS(r.logical_options);
  return false;
}

// A routing action (named "route", or none) without a server.
bool MissingServer(const option::DNSRuleAction& a) {
  // Other actions, such as "reject" or "predefined", need no server and pass.
  return (a.action.empty() || a.action == kActionTypeRoute) && a.route_options.server.empty();
}

}  // namespace

bool DefaultDNSRule::Match(adapter::InboundContext& metadata) {
  // The flag lives in the caller's metadata, so it is raised just for this match. The result is
  // kept in a local so that the flag can be cleared before returning; left set, it would also
  // affect a later MatchAddressLimit on the same metadata. It is set to false, not to its earlier
  // value.
  metadata.ignore_destination_ip_cidr_match = true;
  const bool result = MatchDefault(metadata);
  metadata.ignore_destination_ip_cidr_match = false;
  return result;
}

bool DefaultDNSRule::MatchAddressLimit(adapter::InboundContext& metadata) {
  // Leaves the ignore flag alone and relies on it being false, as Match leaves it.
  return MatchDefault(metadata);
}

bool DefaultDNSRule::WithAddressLimit() const {
  if (!destination_ip_cidr_items.empty()) return true;
  // A rule set can bring destination address conditions of its own, so a rule without direct ones
  // may still have an address limit.
  for (const auto& item : rule_set_items_) {
    if (item->ContainsDestinationIPCIDRRule()) return true;
  }
  return false;
}

bool LogicalDNSRule::MatchAddressLimit(adapter::InboundContext& metadata) {
  // Passes the per-rule call as a function so that sub-rules are asked for MatchAddressLimit
  // rather than Match; nested groups recurse the same way.
  return MatchWith(metadata,
                   [](DNSRule& r, adapter::InboundContext& m) { return r.MatchAddressLimit(m); });
}

bool LogicalDNSRule::WithAddressLimit() const {
  // One sub-rule with an address limit is enough, whether the group's mode is "and" or "or".
  for (const auto& r : rules) {
    if (r->WithAddressLimit()) return true;
  }
  return false;
}

kit::Result<DNSRulePtr> NewDNSRule(const kit::async::ContextPtr& ctx,
                                   log::ContextLoggerPtr logger, const option::DNSRule& options,
                                   bool check_server) {
  if (options.type.empty() || options.type == kRuleTypeDefault) {
    // Conditions are checked before the server, so a rule lacking both reports "missing
    // conditions".
    if (!options.default_options.IsValid()) return kit::Fail("missing conditions");
    if (check_server && MissingServer(options.default_options.action)) {
      return kit::Fail("missing server field");
    }
    KIT_ASSIGN_OR_RETURN(auto rule,
                         NewDefaultDNSRule(ctx, std::move(logger), options.default_options));
    return DNSRulePtr(std::move(rule));
  }
  if (options.type == kRuleTypeLogical) {
    // This walks the whole tree, so an invalid rule deep inside is refused before anything is
    // built.
    if (!IsValidLogicalDNS(options.logical_options)) return kit::Fail("missing conditions");
    if (check_server && MissingServer(options.logical_options.action)) {
      return kit::Fail("missing server field");
    }
    KIT_ASSIGN_OR_RETURN(auto rule,
                         NewLogicalDNSRule(ctx, std::move(logger), options.logical_options));
    return DNSRulePtr(std::move(rule));
  }
  return kit::Fail(kit::Errorf("unknown rule type: {}", options.type));
}

kit::Result<std::shared_ptr<DefaultDNSRule>> NewDefaultDNSRule(
    const kit::async::ContextPtr& ctx, log::ContextLoggerPtr logger,
    const option::DefaultDNSRule& options) {
  auto rule = std::make_shared<DefaultDNSRule>();
  // The action comes first, so its error wins over errors in the conditions. The logger is not
  // used again here and can be moved.
  KIT_ASSIGN_OR_RETURN(rule->action_, NewDNSRuleAction(std::move(logger), options.action));
  rule->invert = options.raw.invert;
  // Locking gives a strong reference for the length of the build, or null if the service does not
  // exist.
  auto router = adapter::ServicesOf(ctx)->router.lock();
  auto network_manager = adapter::ServicesOf(ctx)->network.lock();

  const option::RawDefaultDNSRule& o = options.raw;
  AbstractDefaultRule& r = *rule;
  if (!o.inbound.empty()) r.AddItem(NewInboundRule(Strings(o.inbound)));
  // Zero means unset. 4 and 6 become false and true for the item; 5, for example, fails with
  // "invalid ip version: 5".
  if (o.ip_version > 0) {
    if (o.ip_version != 4 && o.ip_version != 6) {
      return kit::Fail(kit::Errorf("invalid ip version: {}", o.ip_version));
    }
    r.AddItem(NewIPVersionItem(o.ip_version == 6));
  }
  if (!o.query_type.empty()) {
    std::vector<uint16_t> types;
    types.reserve(o.query_type.size());
    for (const auto& t : o.query_type) types.push_back(t.value);
    r.AddItem(NewQueryTypeItem(std::move(types)));
  }
  if (!o.network.empty()) r.AddItem(NewNetworkItem(Strings(o.network)));
  if (!o.auth_user.empty()) r.AddItem(NewAuthUserItem(Strings(o.auth_user)));
  if (!o.protocol.empty()) r.AddItem(NewProtocolItem(Strings(o.protocol)));
  KIT_TRY(AddDomainItems(r, o.domain, o.domain_suffix, o.domain_keyword, o.domain_regex));
  KIT_TRY(RefuseGeoDatabases(o.geosite, o.source_geoip, o.geoip));
  if (!o.source_ip_cidr.empty()) {
    // The flag passed to the item tells source (true) from destination (false), and must agree
    // with the Add method used below; the same holds for the private-address items.
    KIT_ASSIGN_OR_RETURN(auto item, Keyed("source_ip_cidr",
                                          NewIPCIDRItem(true, Strings(o.source_ip_cidr))));
    r.AddSourceAddressItem(std::move(item));
  }
  if (!o.ip_cidr.empty()) {
    KIT_ASSIGN_OR_RETURN(auto item, Keyed("ip_cidr", NewIPCIDRItem(false, Strings(o.ip_cidr))));
    r.AddDestinationIPCIDRItem(std::move(item));
  }
  if (o.source_ip_is_private) r.AddSourceAddressItem(NewIPIsPrivateItem(true));
  if (o.ip_is_private) r.AddDestinationIPCIDRItem(NewIPIsPrivateItem(false));
  if (o.ip_accept_any) r.AddDestinationIPCIDRItem(NewIPAcceptAnyItem());
  KIT_TRY(AddPortItems(r, o.source_port, o.source_port_range, o.port, o.port_range));
  KIT_TRY(AddProcessItems(r, o.process_name, o.process_path, o.process_path_regex,
                          o.package_name, o.user, o.user_id));
  if (!o.outbound.empty()) r.AddItem(NewOutboundRule(ctx, Strings(o.outbound)));
  if (!o.clash_mode.empty()) r.AddItem(NewClashModeItem(ctx, o.clash_mode));
  AddNetworkStateItems(r, network_manager, o.network_type, o.network_is_expensive,
                       o.network_is_constrained, o.wifi_ssid, o.wifi_bssid);
  if (!o.rule_set.empty()) {
    const bool match_source = RuleSetMatchSource(ctx, o.rule_set_ip_cidr_match_source,
                                                 o.deprecated_rule_set_ipcidr_match_source);
    RuleSetItemPtr item = NewRuleSetItem(router, Strings(o.rule_set), match_source,
                                         o.rule_set_ip_cidr_accept_empty);
    // The same item goes into two lists: this one serves WithAddressLimit, the other serves
    // matching. The copy has to come before the move, which would leave the pointer empty.
    rule->rule_set_items_.push_back(item);
    r.AddItem(std::move(item));
  }
  return rule;
}

kit::Result<std::shared_ptr<LogicalDNSRule>> NewLogicalDNSRule(
    const kit::async::ContextPtr& ctx, log::ContextLoggerPtr logger,
    const option::LogicalDNSRule& options) {
  auto rule = std::make_shared<LogicalDNSRule>();
  rule->rules.reserve(options.raw.rules.size());
  // The logger is copied here, not moved, because the loop below still passes it to the sub-rules.
  KIT_ASSIGN_OR_RETURN(rule->action_, NewDNSRuleAction(logger, options.action));
  rule->invert = options.raw.invert;
  KIT_TRY(ParseLogicalMode(options.raw.mode, rule->mode_and));
  for (size_t i = 0; i < options.raw.rules.size(); ++i) {
    // False turns off the server check: sub-rules may omit a server, and the check is made on the
    // outermost rule's action.
    auto built = NewDNSRule(ctx, logger, options.raw.rules[i], false);
    // The index counts from zero, so a failure in the second sub-rule is reported under "sub
    // rule[1]"; nested groups add one such prefix per level.
    if (!built) return kit::Fail(kit::Wrapf(built.error(), "sub rule[{}]", i));
    rule->rules.push_back(std::move(*built));
  }
  return rule;
}

}  // namespace pelorix::route::rule
