/*
 * Builds headless rules from option structs through NewHeadlessRule, then checks the error text,
 * the String() text and the Match result against hand-made connection metadata. Build stands for
 * the success path, while BuildErrors calls NewHeadlessRule directly to read the error. Match is
 * not a pure question: it leaves marks in the InboundContext for condition groups that already
 * matched. A context that goes to a second rule therefore needs ResetRuleCache first, unless the
 * carried-over marks are themselves what the test is about.
 */
#include "pelorix/route/rule/headless.h"

#include <gtest/gtest.h>

#include "pelorix/adapter/services.h"
#include "pelorix/common/domain/matcher.h"
#include "pelorix/common/ipset/ipset.h"

namespace pelorix::route::rule {
namespace {

using adapter::InboundContext;
using kit::net::IpAddr;
using kit::net::Socksaddr;

// The callback touches only default_options, so a test states just the keys it cares about and the
// rest stay at their defaults.
option::HeadlessRule Default(std::function<void(option::DefaultHeadlessRule&)> fill) {
  option::HeadlessRule o;
  o.type = "default";
  fill(o.default_options);
  return o;
}

// A build error is recorded with its message and null is returned. EXPECT is used because ASSERT
// needs a function returning void.
HeadlessRulePtr Build(const option::HeadlessRule& o) {
  auto r = NewHeadlessRule(nullptr, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : nullptr;
}

// The destination carries a name and no address, so domain items have something to read. The
// source is fixed, and CompiledIPSetFollowsMatchSource relies on it lying inside its prefix.
InboundContext ConnTo(std::string name, uint16_t port) {
  InboundContext m;
  m.destination = Socksaddr::FromFqdn(std::move(name), port);
  m.source = Socksaddr(*IpAddr::Parse("10.0.0.7"), 40000);
  return m;
}

TEST(HeadlessRule, BuildErrors) {
  struct Case {
    option::HeadlessRule options;
    std::string want;
  };
  // Inverting is not a condition of its own, so this counts as an empty rule.
  option::HeadlessRule only_invert = Default([](auto& d) { d.invert = true; });
  option::HeadlessRule unknown;
  unknown.type = "weird";
  option::HeadlessRule empty_logical;
  empty_logical.type = "logical";
  empty_logical.logical_options.mode = "and";
  option::HeadlessRule bad_mode = empty_logical;
  bad_mode.logical_options.rules = {Default([](auto& d) { d.network = {"tcp"}; })};
  // Mode names are case-sensitive. The rule list is filled here so that the mode is the sole
  // reason for the failure.
  bad_mode.logical_options.mode = "AND";
  option::HeadlessRule bad_sub = bad_mode;
  bad_sub.logical_options.mode = "or";
  bad_sub.logical_options.rules.push_back(Default([](auto& d) { d.network = {"udp"}; }));
  // bad_sub inherits the tcp rule from bad_mode and gains udp, so this one lands at index 2, the
  // number expected in the message.
  bad_sub.logical_options.rules.push_back(Default([](auto& d) { d.port_range = {"80"}; }));
  option::HeadlessRule bad_regex = Default([](auto& d) { d.domain_regex = {"("}; });
  option::HeadlessRule bad_cidr = Default([](auto& d) { d.ip_cidr = {"300.1.1.1"}; });
  option::HeadlessRule bad_domain = Default([](auto& d) { d.domain = {""}; });
  const Case cases[] = {
      {only_invert, "missing conditions"},
      {unknown, "unknown rule type: weird"},
      {empty_logical, "missing conditions"},
      {bad_mode, "unknown logical mode: AND"},
      {bad_sub, "sub rule[2]: port_range: bad port range: 80"},
      {bad_domain, "domain: empty item is not allowed"},
  };
  for (const auto& c : cases) {
    auto r = NewHeadlessRule(nullptr, c.options);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The rest of this message comes from the expression compiler and the prefix parser, so these
  // two cases compare just the beginning.
  auto re = NewHeadlessRule(nullptr, bad_regex);
  ASSERT_FALSE(re);
  EXPECT_TRUE(re.error().Message().starts_with("domain_regex: parse expression 0: "));
  auto cidr = NewHeadlessRule(nullptr, bad_cidr);
  ASSERT_FALSE(cidr);
  EXPECT_TRUE(cidr.error().Message().starts_with("ipcidr: parse [0]: "));
}

TEST(HeadlessRule, KeysThatBuildNoItem) {
  // query_type takes no part; wifi_ssid needs a network manager in the context.
  auto query_only = Build(Default([](auto& d) { d.query_type = {option::DNSQueryType{1}}; }));
  auto wifi_only = Build(Default([](auto& d) { d.wifi_ssid = {"home"}; }));
  // Neither rule holds an item that could say no, and a rule without items matches.
  InboundContext m = ConnTo("a.org", 1);
  EXPECT_TRUE(query_only->Match(m));
  EXPECT_TRUE(wifi_only->Match(m));
  EXPECT_EQ(query_only->String(), "");
  EXPECT_EQ(query_only->Type(), "default");
  EXPECT_EQ(query_only->Action(), nullptr);
}

TEST(HeadlessRule, KeysWinOverCompiledMatchers) {
  std::vector<std::string> other = {"other.org"};
  auto compiled = common::domain::Matcher::New({}, other);
  auto r = Build(Default([&](auto& d) {
    d.domain = {"a.org"};
    d.domain_matcher = compiled;
  }));
  EXPECT_EQ(r->String(), "domain=a.org");
  // The compiled suffix would accept this name. The miss shows that the listed domain replaces the
  // compiled matcher instead of being merged with it.
  InboundContext m = ConnTo("x.other.org", 1);
  EXPECT_FALSE(r->Match(m));

  auto raw = Build(Default([&](auto& d) { d.domain_matcher = compiled; }));
  EXPECT_EQ(raw->String(), "domain/domain_suffix=<binary>");
  m.ResetRuleCache();
  EXPECT_TRUE(raw->Match(m));
}

TEST(HeadlessRule, CompiledIPSetFollowsMatchSource) {
  common::ipset::IPSet::Builder b;
  b.Add(*kit::net::Prefix::Parse("10.0.0.0/8"));
  auto rule = Build(Default([&](auto& d) { d.ip_set = b.Build(); }));
  EXPECT_EQ(rule->String(), "ip_cidr=<binary>");
  InboundContext m = ConnTo("a.org", 443);
  // The named destination is replaced by an address outside the prefix, so that only the source
  // can match.
  m.destination = Socksaddr(*IpAddr::Parse("8.8.8.8"), 443);
  EXPECT_FALSE(rule->Match(m));
  m.ResetRuleCache();
  m.ip_cidr_match_source = true;  // as written by a rule-set item with match source
  EXPECT_TRUE(rule->Match(m));
}

TEST(HeadlessRule, LogicalResetsTheCacheASetDoesNot) {
  auto domain_and_port = Default([](auto& d) {
    d.domain = {"a.org"};
    d.port = {80};
  });
  auto other_domain = Default([](auto& d) { d.domain = {"b.org"}; });
  option::HeadlessRule logical;
  logical.type = "logical";
  logical.logical_options.mode = "or";
  logical.logical_options.rules = {domain_and_port, other_domain};
  auto l = Build(logical);
  EXPECT_EQ(l->String(), "domain=a.org port=80 || domain=b.org");

  // The name satisfies the first rule's domain but port 443 fails its port 80, and the second rule
  // wants another name. Each sub-rule has to fail by itself for the "or" to be false.
  InboundContext m = ConnTo("a.org", 443);
  EXPECT_FALSE(l->Match(m));

  // The same two rules side by side in one set: the domain group the first marked stays
  // marked for the second.
  std::vector<HeadlessRulePtr> set = {Build(domain_and_port), Build(other_domain)};
  InboundContext n = ConnTo("a.org", 443);
  n.ResetRuleCache();
  bool hit = false;
  // The first rule fails on the port but leaves the domain group marked. The second then needs no
  // match on b.org and reports a hit for a.org.
  for (const auto& r : set) hit = hit || r->Match(n);
  EXPECT_TRUE(hit);

  option::HeadlessRule inverted = logical;
  inverted.logical_options.invert = true;
  InboundContext k = ConnTo("a.org", 443);
  // The inner "or" is false for port 443, so the inverted rule matches.
  EXPECT_TRUE(Build(inverted)->Match(k));
  EXPECT_EQ(Build(inverted)->String(), "!(domain=a.org port=80 || domain=b.org)");
}

TEST(HeadlessRule, ItemOrderAndGroups) {
  auto r = Build(Default([](auto& d) {
    d.network = {"tcp"};
    d.domain_suffix = {"example.org"};
    d.domain_keyword = {"ads"};
    d.ip_cidr = {"1.1.1.0/24"};
    d.source_port = {1000};
    d.port_range = {"400:500"};
    d.process_name = {"curl"};
    d.adguard_domain = {"||tracker.net^"};
  }));
  // Assigning struct fields leaves no trace of their order, so this text pins the order in which
  // the builder creates items.
  EXPECT_EQ(r->String(),
            "network=tcp domain_suffix=example.org domain_keyword=ads ip_cidr=1.1.1.0/24 "
            "source_port=1000 port_range=400:500 process_name=curl "
            "!adguard_domain_rules=<binary>");
}

}  // namespace
}  // namespace pelorix::route::rule
