// Rule items: the leaf conditions of route, DNS and rule-set rules. Each looks at the routing
// metadata of one connection, packet flow or DNS query and answers yes or no.
//
// Items are built once when the configuration loads, bound at start (the clash-mode and
// rule-set items), and then only read, by any number of connection tasks at once. Match never
// allocates for the set-like items (domains, suffixes, ranges, hash sets).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/async/context.h"
#include "kit/base/error.h"
#include "pelorix/adapter/inbound_context.h"
#include "pelorix/constant/constant.h"

namespace pelorix::adapter {
class NetworkManager;
class Router;
}  // namespace pelorix::adapter

namespace pelorix::common::domain {
class Matcher;
class AdGuardMatcher;
}  // namespace pelorix::common::domain

namespace pelorix::common::ipset {
class IPSet;
}  // namespace pelorix::common::ipset

namespace pelorix::route::rule {

class RuleItem {
 public:
  virtual ~RuleItem() = default;
  // Never fails: missing data makes the item not match. Safe from many tasks at once, each with
  // its own metadata.
  virtual bool Match(adapter::InboundContext& metadata) = 0;
  // The item's text for logs.
  virtual std::string String() const = 0;
  // The start step; only the clash-mode and rule-set items have one (others return success).
  virtual kit::Status Start() { return kit::Ok(); }
  virtual kit::Status Close() { return kit::Ok(); }
  // True for the rule-set item (a rule does not set DidMatch before it).
  virtual bool IsRuleSetItem() const { return false; }
};
using RuleItemPtr = std::shared_ptr<RuleItem>;

// The rule-set item, kept with its concrete shape by DNS rules.
class RuleSetItem : public RuleItem {
 public:
  bool IsRuleSetItem() const override { return true; }
  // False when the item matches on the source address; otherwise whether any bound set holds
  // an IP-CIDR rule.
  virtual bool ContainsDestinationIPCIDRRule() const = 0;
};
using RuleSetItemPtr = std::shared_ptr<RuleSetItem>;

// Membership of the plain metadata fields.
RuleItemPtr NewInboundRule(std::vector<std::string> inbounds);
RuleItemPtr NewIPVersionItem(bool is_ipv6);
RuleItemPtr NewNetworkItem(std::vector<std::string> networks);
RuleItemPtr NewAuthUserItem(std::vector<std::string> users);
RuleItemPtr NewProtocolItem(std::vector<std::string> protocols);
RuleItemPtr NewClientItem(std::vector<std::string> clients);

// Names: the sniffed domain, else the destination's host name, lower-cased.
// Errors: "domain: empty item is not allowed", "domain_suffix: empty item is not allowed".
kit::Result<RuleItemPtr> NewDomainItem(std::vector<std::string> domains,
                                       std::vector<std::string> domain_suffixes);
// A compiled domain set (from the binary rule-set reader); prints
// "domain/domain_suffix=<binary>".
RuleItemPtr NewRawDomainItem(std::shared_ptr<const common::domain::Matcher> matcher);
RuleItemPtr NewDomainKeywordItem(std::vector<std::string> keywords);
// Error: "parse expression <index>: <compiler message>".
kit::Result<RuleItemPtr> NewDomainRegexItem(std::vector<std::string> expressions);
// AdGuard-style filter lines ("||name^", "|name^", "name", "*" wildcards).
RuleItemPtr NewAdGuardDomainItem(const std::vector<std::string>& lines);
RuleItemPtr NewRawAdGuardDomainItem(std::shared_ptr<const common::domain::AdGuardMatcher> matcher);

// Addresses. Error: "parse [<index>]: <prefix parser message>".
kit::Result<RuleItemPtr> NewIPCIDRItem(bool is_source, std::vector<std::string> prefixes);
// A compiled range set; prints "ip_cidr=<binary>" or "source_ip_cidr=<binary>".
RuleItemPtr NewRawIPCIDRItem(bool is_source, std::shared_ptr<const common::ipset::IPSet> set);
RuleItemPtr NewIPIsPrivateItem(bool is_source);
RuleItemPtr NewIPAcceptAnyItem();

// Ports. NewPortRangeItem errors: "bad port range: <entry>" or
// "bad port range: <entry>: <number parser message>".
RuleItemPtr NewPortItem(bool is_source, std::vector<uint16_t> ports);
kit::Result<RuleItemPtr> NewPortRangeItem(bool is_source, std::vector<std::string> ranges);

// The owning process (never matches without process information).
RuleItemPtr NewProcessItem(std::vector<std::string> names);
RuleItemPtr NewProcessPathItem(std::vector<std::string> paths);
// Error: "parse expression <index>: <compiler message>".
kit::Result<RuleItemPtr> NewProcessPathRegexItem(std::vector<std::string> expressions);
RuleItemPtr NewPackageNameItem(std::vector<std::string> names);
RuleItemPtr NewUserItem(std::vector<std::string> users);
RuleItemPtr NewUserIDItem(std::vector<int32_t> user_ids);

// The control API's mode; Start binds the server found in `ctx`'s services record (none is
// no error: the item then never matches).
RuleItemPtr NewClashModeItem(kit::async::ContextPtr ctx, std::string mode);

// Network state, read through the network manager (may be null: the items never match).
RuleItemPtr NewNetworkTypeItem(std::weak_ptr<adapter::NetworkManager> network_manager,
                               std::vector<constant::InterfaceType> types);
RuleItemPtr NewNetworkIsExpensiveItem(std::weak_ptr<adapter::NetworkManager> network_manager);
RuleItemPtr NewNetworkIsConstrainedItem(std::weak_ptr<adapter::NetworkManager> network_manager);
RuleItemPtr NewWIFISSIDItem(std::weak_ptr<adapter::NetworkManager> network_manager,
                            std::vector<std::string> ssids);
RuleItemPtr NewWIFIBSSIDItem(std::weak_ptr<adapter::NetworkManager> network_manager,
                             std::vector<std::string> bssids);

// Rule sets by tag, bound at Start through `router` ("rule-set not found: <tag>"). `router` may
// be null; Start then fails for the first tag.
RuleSetItemPtr NewRuleSetItem(std::weak_ptr<adapter::Router> router, std::vector<std::string> tags,
                              bool ip_cidr_match_source, bool ip_cidr_accept_empty);

// DNS rules only. NewOutboundRule reports the "outbound-dns-rule-item" deprecation note to the
// receiver in `ctx`'s services record, when there is one.
RuleItemPtr NewOutboundRule(const kit::async::ContextPtr& ctx, std::vector<std::string> outbounds);
RuleItemPtr NewQueryTypeItem(std::vector<uint16_t> query_types);

}  // namespace pelorix::route::rule
