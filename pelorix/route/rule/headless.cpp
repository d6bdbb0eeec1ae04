/*
 * Turns the options of rule-set rules into runnable headless rules. NewHeadlessRule picks the
 * default or logical constructor by type and refuses options without conditions. The default
 * constructor adds one item per condition to the group it belongs to, and the logical one calls
 * back into NewHeadlessRule for each sub-rule, so nesting may go to any depth. The first error
 * ends the build and travels up with the key or sub-rule index in front where one is added. The
 * rules come back unstarted.
 */
#include "pelorix/route/rule/headless.h"

#include <vector>

#include "pelorix/adapter/services.h"
#include "pelorix/common/domain/matcher.h"
#include "pelorix/common/ipset/ipset.h"
#include "pelorix/route/rule/item.h"

namespace pelorix::route::rule {

namespace {

// Makes a separate plain vector for an item to take over, leaving the options unchanged. Option
// lists derived from std::vector are accepted too.
template <class T>
std::vector<T> Values(const std::vector<T>& list) {
  return std::vector<T>(list.begin(), list.end());
}

// The cast is not checked at run time: the type named by the caller must be the one that the
// option field carries.
template <class T>
std::shared_ptr<const T> Compiled(const option::CompiledMatcher& m) {
  return std::static_pointer_cast<const T>(m);
}

}  // namespace

kit::Result<HeadlessRulePtr> NewHeadlessRule(const kit::async::ContextPtr& ctx,
                                             const option::HeadlessRule& options) {
  // Validity is checked before anything is built. Sub-rules come through here as well, so an empty
  // one deep in a logical rule is refused too.
  if (options.type.empty() || options.type == kRuleTypeDefault) {
    if (!options.default_options.IsValid()) return kit::Fail("missing conditions");
    KIT_ASSIGN_OR_RETURN(auto rule, NewDefaultHeadlessRule(ctx, options.default_options));
    return HeadlessRulePtr(std::move(rule));
  }
  if (options.type == kRuleTypeLogical) {
    if (!options.logical_options.IsValid()) return kit::Fail("missing conditions");
    KIT_ASSIGN_OR_RETURN(auto rule, NewLogicalHeadlessRule(ctx, options.logical_options));
    return HeadlessRulePtr(std::move(rule));
  }
  return kit::Fail(kit::Errorf("unknown rule type: {}", options.type));
}

kit::Result<std::shared_ptr<DefaultHeadlessRule>> NewDefaultHeadlessRule(
    const kit::async::ContextPtr& ctx, const option::DefaultHeadlessRule& o) {
  // The services record must be there, but the network manager may be absent, in which case the
  // pointer is null.
  auto network_manager = adapter::ServicesOf(ctx)->network.lock();
  auto out = std::make_shared<DefaultHeadlessRule>();
  AbstractDefaultRule& r = out->rule;
  r.invert = o.invert;

  if (!o.network.empty()) r.AddItem(NewNetworkItem(Values(o.network)));
  // Full names and suffixes share one item. The compiled matcher is used only when both lists are
  // empty, so written-out lists win over it. Errors of this item go up without a key in front.
  if (!o.domain.empty() || !o.domain_suffix.empty()) {
    KIT_ASSIGN_OR_RETURN(auto item, NewDomainItem(Values(o.domain), Values(o.domain_suffix)));
    r.AddDestinationAddressItem(std::move(item));
  } else if (o.domain_matcher) {
    r.AddDestinationAddressItem(
        NewRawDomainItem(Compiled<common::domain::Matcher>(o.domain_matcher)));
  }
  if (!o.domain_keyword.empty()) {
    r.AddDestinationAddressItem(NewDomainKeywordItem(Values(o.domain_keyword)));
  }
  if (!o.domain_regex.empty()) {
    // Unwrapped by hand, not with the macro, so that the key can be put before the error.
    auto item = NewDomainRegexItem(Values(o.domain_regex));
    if (!item) return kit::Fail(kit::Wrapf(item.error(), "domain_regex"));
    r.AddDestinationAddressItem(std::move(*item));
  }
  // The flag given to the address and port items picks the side they look at: true for source,
  // false for destination.
  if (!o.source_ip_cidr.empty()) {
    auto item = NewIPCIDRItem(true, Values(o.source_ip_cidr));
    if (!item) return kit::Fail(kit::Wrapf(item.error(), "source_ip_cidr"));
    r.AddSourceAddressItem(std::move(*item));
  } else if (o.source_ip_set) {
    r.AddSourceAddressItem(
        NewRawIPCIDRItem(true, Compiled<common::ipset::IPSet>(o.source_ip_set)));
  }
  // Kept apart from the domain items above, because the destination IP-CIDR group is the one that
  // a DNS rule leaves out of its first phase.
  if (!o.ip_cidr.empty()) {
    auto item = NewIPCIDRItem(false, Values(o.ip_cidr));
    if (!item) return kit::Fail(kit::Wrapf(item.error(), "ipcidr"));
    r.AddDestinationIPCIDRItem(std::move(*item));
  } else if (o.ip_set) {
    r.AddDestinationIPCIDRItem(NewRawIPCIDRItem(false, Compiled<common::ipset::IPSet>(o.ip_set)));
  }
  // Single ports and ranges are not alternatives: when both are given, both items go into the same
  // port group.
  if (!o.source_port.empty()) r.AddSourcePortItem(NewPortItem(true, Values(o.source_port)));
  if (!o.source_port_range.empty()) {
    auto item = NewPortRangeItem(true, Values(o.source_port_range));
    if (!item) return kit::Fail(kit::Wrapf(item.error(), "source_port_range"));
    r.AddSourcePortItem(std::move(*item));
  }
  if (!o.port.empty()) r.AddDestinationPortItem(NewPortItem(false, Values(o.port)));
  if (!o.port_range.empty()) {
    auto item = NewPortRangeItem(false, Values(o.port_range));
    if (!item) return kit::Fail(kit::Wrapf(item.error(), "port_range"));
    r.AddDestinationPortItem(std::move(*item));
  }
  if (!o.process_name.empty()) r.AddItem(NewProcessItem(Values(o.process_name)));
  if (!o.process_path.empty()) r.AddItem(NewProcessPathItem(Values(o.process_path)));
  if (!o.process_path_regex.empty()) {
    auto item = NewProcessPathRegexItem(Values(o.process_path_regex));
    if (!item) return kit::Fail(kit::Wrapf(item.error(), "process_path_regex"));
    r.AddItem(std::move(*item));
  }
  if (!o.package_name.empty()) r.AddItem(NewPackageNameItem(Values(o.package_name)));
  // These items need the manager to ask about the current network. Without one, their conditions
  // are left out and the rule is built from the others.
  if (network_manager) {
    if (!o.network_type.empty()) {
      r.AddItem(NewNetworkTypeItem(network_manager, Values(o.network_type)));
    }
    if (o.network_is_expensive) r.AddItem(NewNetworkIsExpensiveItem(network_manager));
    if (o.network_is_constrained) r.AddItem(NewNetworkIsConstrainedItem(network_manager));
    if (!o.wifi_ssid.empty()) r.AddItem(NewWIFISSIDItem(network_manager, Values(o.wifi_ssid)));
    if (!o.wifi_bssid.empty()) {
      r.AddItem(NewWIFIBSSIDItem(network_manager, Values(o.wifi_bssid)));
    }
  }
  // As with domains, the written-out list wins over the compiled matcher.
  if (!o.adguard_domain.empty()) {
    r.AddDestinationAddressItem(NewAdGuardDomainItem(o.adguard_domain));
  } else if (o.adguard_domain_matcher) {
    r.AddDestinationAddressItem(NewRawAdGuardDomainItem(
        Compiled<common::domain::AdGuardMatcher>(o.adguard_domain_matcher)));
  }
  return out;
}

kit::Result<std::shared_ptr<LogicalHeadlessRule>> NewLogicalHeadlessRule(
    const kit::async::ContextPtr& ctx, const option::LogicalHeadlessRule& o) {
  auto out = std::make_shared<LogicalHeadlessRule>();
  auto& r = out->rule;
  r.invert = o.invert;
  r.rules.reserve(o.rules.size());
  // Parsed before the sub-rules, so an unknown mode is reported even if a sub-rule is also bad.
  KIT_TRY(ParseLogicalMode(o.mode, r.mode_and));
  for (size_t i = 0; i < o.rules.size(); ++i) {
    auto sub = NewHeadlessRule(ctx, o.rules[i]);
    // Each level adds its own index, counted from 0. A bad regex in the second sub-rule of the
    // first one reads "sub rule[0]: sub rule[1]: domain_regex: ...".
    if (!sub) return kit::Fail(kit::Wrapf(sub.error(), "sub rule[{}]", i));
    r.rules.push_back(std::move(*sub));
  }
  return out;
}

}  // namespace pelorix::route::rule
