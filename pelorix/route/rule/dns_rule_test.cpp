/*
 * Exercises DNS rules decoded from JSON options: what they answer in each phase, which of them
 * need a second phase, which options are refused and with what message, and how rules and actions
 * print. In the table tests a row is decoded and built on a Platform double, which supplies the
 * context, the rule sets and the list of filed notes. Build also starts the rule, and RouterMatch
 * then plays the router's part, resetting the cache once and carrying it from the first phase into
 * the second. The test of early stopping uses no options and drives logical rules over sub-rules
 * that count their calls.
 */
#include "pelorix/route/rule/dns_rule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/rule_doubles.h"

namespace pelorix::route::rule {
namespace {

using testing::Decode;
using testing::Platform;

// Input of one table row. A row that gives a name alone asks for type 1 and has no answer
// addresses.
struct Query {
  std::string name;
  uint16_t type = 1;                  // A
  std::vector<std::string> answer;    // the answer's addresses, for the second phase
};

// Builds the metadata as it stands before the query is sent, so destination_addresses stays empty.
// The IP version follows the query type: type 28 (AAAA) gives 6, any other type gives 4. That is
// why {"a.test", 28} meets "ip_version":6 and {"a.test", 1} does not.
adapter::InboundContext Meta(const Query& q) {
  adapter::InboundContext m;
  m.network = "udp";
  m.source = kit::net::Socksaddr(*kit::net::IpAddr::Parse("10.0.0.2"), 50000);
  m.domain = q.name;
  m.query_type = q.type;
  m.ip_version = q.type == 28 ? 6 : 4;
  return m;
}

// An empty `second` means the second phase was not run, either because the rule has no address
// limit or because the first phase already failed. It is distinct from false, which means the
// phase ran and refused the answer.
struct Phases {
  bool first;
  std::optional<bool> second;  // only for rules with an address limit
};

// As the DNS router does it: reset the cache, first phase; then, for a rule with an address
// limit, the answer's addresses and the second phase on the same cache.
Phases RouterMatch(DNSRule& rule, const Query& q) {
  adapter::InboundContext m = Meta(q);
  m.ResetRuleCache();
  Phases p{rule.Match(m), std::nullopt};
  // The first phase must leave this flag down. The second phase runs on the same metadata, and a
  // flag still up would keep the destination IP-CIDR group out of the very phase that exists to
  // check it.
  EXPECT_FALSE(m.ignore_destination_ip_cidr_match);
  if (p.first && rule.WithAddressLimit()) {
    // Parse is dereferenced unchecked, so the answers in a table must be valid address literals.
    for (const auto& a : q.answer) m.destination_addresses.push_back(*kit::net::IpAddr::Parse(a));
    p.second = rule.MatchAddressLimit(m);
  }
  return p;
}

// Decodes, builds and starts a rule, or records a failure with the JSON and returns null. It uses
// EXPECT because the ASSERT macros return without a value and do not compile in a function that
// returns one. Callers check for null themselves when they go on to use the rule.
DNSRulePtr Build(Platform& p, std::string_view json, bool check_server = true) {
  auto rule = NewDNSRule(p.ctx, nullptr, Decode<option::DNSRule>(json), check_server);
  EXPECT_TRUE(rule) << json << ": " << (rule ? "" : rule.error().Message());
  if (!rule) return nullptr;
  // Starting comes before any question to the rule, since WithAddressLimit is known for rule-set
  // items only once the rule has started.
  EXPECT_TRUE((*rule)->Start());
  return *rule;
}

TEST(DNSRuleTest, TwoPhaseMatching) {
  struct Case {
    std::string rule;
    Query query;
    bool first;
    std::optional<bool> second;
  };
  const std::vector<Case> cases = {
      // Only a server: matches every query, also inverted.
      {R"({"server":"local"})", {"example.com"}, true, std::nullopt},
      {R"({"server":"local","invert":true})", {"example.com"}, true, std::nullopt},
      // Only answer addresses: the first phase passes, the second decides.
      {R"({"ip_cidr":"192.0.2.0/24","server":"s"})", {"a.test", 1, {"192.0.2.9"}}, true, true},
      {R"({"ip_cidr":"192.0.2.0/24","server":"s"})", {"a.test", 1, {"198.51.100.1"}}, true,
       false},
      {R"({"ip_cidr":"192.0.2.0/24","server":"s"})", {"a.test", 1, {"198.51.100.1", "192.0.2.1"}},
       true, true},
      {R"({"ip_cidr":"192.0.2.0/24","server":"s"})", {"a.test", 1, {}}, true, false},
      {R"({"ip_cidr":"192.0.2.0/24","invert":true,"server":"s"})", {"a.test", 1, {"192.0.2.9"}},
       true, false},
      {R"({"ip_cidr":"192.0.2.0/24","invert":true,"server":"s"})",
       {"a.test", 1, {"198.51.100.1"}}, true, true},
      // Domain and answer conditions: the domain decides, in both phases.
      {R"({"domain_suffix":"example.com","ip_cidr":"192.0.2.0/24","server":"s"})",
       {"www.example.com", 1, {"198.51.100.1"}}, true, true},
      {R"({"domain_suffix":"example.com","ip_cidr":"192.0.2.0/24","server":"s"})",
       {"www.other.org", 1, {"192.0.2.1"}}, false, std::nullopt},
      // Any address at all.
      {R"({"ip_accept_any":true,"server":"s"})", {"a.test", 1, {"192.0.2.1"}}, true, true},
      {R"({"ip_accept_any":true,"server":"s"})", {"a.test", 1, {}}, true, false},
      // Private answers.
      {R"({"ip_is_private":true,"server":"s"})", {"a.test", 1, {"10.1.2.3"}}, true, true},
      {R"({"ip_is_private":true,"server":"s"})", {"a.test", 1, {"8.8.8.8"}}, true, false},
      // Query type and IP version.
      {R"({"query_type":"AAAA","server":"s"})", {"a.test", 28}, true, std::nullopt},
      {R"({"query_type":["AAAA","HTTPS"],"server":"s"})", {"a.test", 1}, false, std::nullopt},
      {R"({"ip_version":6,"server":"s"})", {"a.test", 28}, true, std::nullopt},
      {R"({"ip_version":6,"server":"s"})", {"a.test", 1}, false, std::nullopt},
      {R"({"ip_version":-1,"domain":"a.test","server":"s"})", {"a.test", 28}, true, std::nullopt},
      // Logical rules, in both phases.
      {R"({"type":"logical","mode":"and","rules":[{"domain":"a.test"},)"
       R"({"ip_cidr":"192.0.2.0/24"}],"server":"s"})",
       {"a.test", 1, {"192.0.2.5"}}, true, true},
      {R"({"type":"logical","mode":"and","rules":[{"domain":"a.test"},)"
       R"({"ip_cidr":"192.0.2.0/24"}],"server":"s"})",
       {"a.test", 1, {"198.51.100.5"}}, true, false},
      {R"({"type":"logical","mode":"or","rules":[{"domain":"b.test"},{"domain":"a.test"}],)"
       R"("server":"s"})",
       {"a.test"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule + " / " + c.query.name);
    // A new Platform for each row keeps sets and notes of one rule from reaching the next.
    Platform p;
    auto rule = Build(p, c.rule);
    ASSERT_TRUE(rule);
    Phases got = RouterMatch(*rule, c.query);
    EXPECT_EQ(got.first, c.first);
    // Comparing the optionals also checks whether a second phase took place: a row with nullopt
    // fails if the rule ran one, whatever its result.
    EXPECT_EQ(got.second, c.second);
  }
}

TEST(DNSRuleTest, AddressLimit) {
  struct Case {
    std::string rule;
    bool limit;
  };
  // Conditions on the source address do not count, as they need no answer. A logical rule takes
  // the limit from its sub-rules at any depth: in the nested row the ip_accept_any item sits two
  // levels down and still gives the outer rule a second phase.
  const std::vector<Case> cases = {
      {R"({"server":"s"})", false},
      {R"({"domain":"a.test","server":"s"})", false},
      {R"({"ip_cidr":"192.0.2.0/24","server":"s"})", true},
      {R"({"ip_is_private":true,"server":"s"})", true},
      {R"({"ip_accept_any":true,"server":"s"})", true},
      {R"({"source_ip_cidr":"10.0.0.0/8","server":"s"})", false},
      {R"({"type":"logical","mode":"or","rules":[{"domain":"a.test"},)"
       R"({"type":"logical","mode":"and","rules":[{"ip_accept_any":true}]}],"server":"s"})",
       true},
      {R"({"type":"logical","mode":"or","rules":[{"domain":"a.test"}],"server":"s"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Platform p;
    auto rule = Build(p, c.rule);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->WithAddressLimit(), c.limit);
  }
}

TEST(DNSRuleTest, RuleSetsWithIPRules) {
  Platform p;
  auto with_ip = p.AddSet("ip");
  // Set before Build, because the rule learns what its sets hold when it starts.
  with_ip->metadata.contains_ip_cidr_rule = true;
  p.AddSet("names");

  auto rule = Build(p, R"({"rule_set":"ip","rule_set_ip_cidr_accept_empty":true,"server":"s"})");
  EXPECT_TRUE(rule->WithAddressLimit());
  // The double matches only while there are no destination addresses, so the query below, with an
  // empty answer, gets true from the second phase. The double also records the flags it was called
  // with, which the next two checks read.
  with_ip->match = [](adapter::InboundContext& m) { return m.destination_addresses.empty(); };
  EXPECT_EQ(RouterMatch(*rule, {"a.test", 1, {}}).second, std::optional<bool>(true));
  EXPECT_TRUE(with_ip->last_accept_empty);
  EXPECT_FALSE(with_ip->last_match_source);

  EXPECT_FALSE(Build(p, R"({"rule_set":"names","server":"s"})")->WithAddressLimit());
  // Looking at the source address needs no answer.
  EXPECT_FALSE(
      Build(p, R"({"rule_set":"ip","rule_set_ip_cidr_match_source":true,"server":"s"})")
          ->WithAddressLimit());
  // Neither the accept-empty key nor this spelling of the match-source key files a note.
  EXPECT_TRUE(p.notes.names.empty());

  // The spelling without the second underscore works the same way, looking at the source and
  // needing no second phase, but files a note.
  auto legacy = Build(p, R"({"rule_set":"ip","rule_set_ipcidr_match_source":true,"server":"s"})");
  EXPECT_EQ(p.notes.names, std::vector<std::string>{"bad-match-source"});
  EXPECT_FALSE(legacy->WithAddressLimit());
  // Called for its effect on the double: the match records that the source side was asked for.
  RouterMatch(*legacy, {"a.test"});
  EXPECT_TRUE(with_ip->last_match_source);

  // With both spellings present no further note is added. The list is shared by the rules built on
  // this Platform, so the count stays at the one from above.
  Build(p, R"({"rule_set":"ip","rule_set_ipcidr_match_source":true,)"
           R"("rule_set_ip_cidr_match_source":true,"server":"s"})");
  EXPECT_EQ(p.notes.names.size(), 1u);

  // An unknown tag builds; Start fails.
  auto missing = NewDNSRule(p.ctx, nullptr,
                            Decode<option::DNSRule>(R"({"rule_set":"nope","server":"s"})"), true);
  ASSERT_TRUE(missing);
  auto st = (*missing)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rule-set not found: nope");
}

TEST(DNSRuleTest, BuildErrors) {
  struct Case {
    std::string rule;
    std::string error;  // prefix; empty: builds
  };
  // The rows also fix which error wins when several apply: a bad domain_regex is reported before
  // geosite, and geosite before source_geoip. A route action without a server is refused on the
  // outer rule but accepted on a sub-rule. Modes are case-sensitive, so "OR" is unknown, and
  // sub-rules are numbered from 0, so the second one fails as "sub rule[1]".
  const std::vector<Case> cases = {
      {R"({"domain":"a.test","action":"route"})", "missing server field"},
      {R"({"type":"logical","mode":"and","rules":[{"domain":"a.test","action":"route"}],)"
       R"("server":"s"})",
       ""},
      {R"({"type":"logical","mode":"and","rules":[{"domain":"a.test"}],"action":"route"})",
       "missing server field"},
      {R"({"domain":"a.test","action":"reject"})", ""},
      {R"({"domain":"a.test","action":"predefined","rcode":"NXDOMAIN"})", ""},
      {R"({"domain":"a.test","action":"route-options","disable_cache":true})", ""},
      {R"({"ip_version":5,"server":"s"})", "invalid ip version: 5"},
      {R"({"geoip":"cn","server":"s"})",
       "geoip database is deprecated in Pelorix 1.8.0 and removed in Pelorix 1.12.0"},
      {R"({"geosite":"cn","source_geoip":"cn","server":"s"})",
       "geosite database is deprecated in Pelorix 1.8.0 and removed in Pelorix 1.12.0"},
      {R"({"domain_regex":"(","geosite":"cn","server":"s"})", "domain_regex: parse expression 0: "},
      {R"({"domain_suffix":[""],"server":"s"})", "domain_suffix: empty item is not allowed"},
      {R"({"ip_cidr":"x","server":"s"})", "ip_cidr: parse [0]: "},
      {R"({"source_ip_cidr":"x","server":"s"})", "source_ip_cidr: parse [0]: "},
      {R"({"port_range":"1-2","server":"s"})", "port_range: bad port range: 1-2"},
      {R"({"source_port_range":"x","server":"s"})", "source_port_range: bad port range: x"},
      {R"({"process_path_regex":"(","server":"s"})", "process_path_regex: parse expression 0: "},
      {R"({"type":"logical","mode":"OR","rules":[{"domain":"a.test"}],"server":"s"})",
       "unknown logical mode: OR"},
      {R"({"type":"logical","mode":"or","rules":[],"server":"s"})", "missing conditions"},
      {R"({"type":"logical","mode":"or","rules":[{"domain":"a.test"},{"domain_regex":"("}],)"
       R"("server":"s"})",
       "sub rule[1]: domain_regex: parse expression 0: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Platform p;
    auto rule = NewDNSRule(p.ctx, nullptr, Decode<option::DNSRule>(c.rule), true);
    if (c.error.empty()) {
      EXPECT_TRUE(rule) << rule.error().Message();
      continue;
    }
    ASSERT_FALSE(rule);
    // Only the start is compared, since the regex and address errors go on after the prefix with
    // details from their parsers.
    EXPECT_TRUE(rule.error().Message().starts_with(c.error)) << rule.error().Message();
  }

  Platform p;
  // Options with no type count as a default rule, so the complaint is about conditions and not
  // about the type.
  option::DNSRule empty;
  auto r = NewDNSRule(p.ctx, nullptr, empty, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "missing conditions");
  option::DNSRule unknown;
  unknown.type = "magic";
  r = NewDNSRule(p.ctx, nullptr, unknown, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown rule type: magic");
  // With the check off a route action without a server builds.
  EXPECT_TRUE(NewDNSRule(p.ctx, nullptr,
                         Decode<option::DNSRule>(R"({"domain":"a.test","action":"route"})"),
                         false));
}

TEST(DNSRuleTest, OutboundItemFilesItsNote) {
  Platform p;
  auto rule = Build(p, R"({"outbound":"any","server":"s"})");
  EXPECT_EQ(p.notes.names, std::vector<std::string>{"outbound-dns-rule-item"});
  adapter::InboundContext m = Meta({"a.test"});
  m.outbound = "proxy";
  // Each Match here starts from a clean cache. Without the reset after the outbound is cleared,
  // results kept from the earlier match could stand in for a new one.
  m.ResetRuleCache();
  EXPECT_TRUE(rule->Match(m));
  m.outbound.clear();
  m.ResetRuleCache();
  EXPECT_FALSE(rule->Match(m));
}

TEST(DNSRuleTest, TextsAndActions) {
  Platform p;
  auto rule = Build(p, R"({"domain":"a.test","invert":true,"server":"remote","disable_cache":true})");
  // The expected texts are put together from a separately built item, so the test fixes how rules
  // wrap and join item texts, not how a domain item prints.
  auto domain = NewDomainItem({"a.test"}, {});
  ASSERT_TRUE(domain);
  EXPECT_EQ(rule->String(), "!(" + (*domain)->String() + ")");
  EXPECT_EQ(rule->Type(), "default");
  ASSERT_NE(rule->Action(), nullptr);
  EXPECT_EQ(rule->Action()->String(), "route(remote,disable-cache)");

  auto logical = Build(p, R"({"type":"logical","mode":"and","rules":[{"domain":"a.test"},)"
                          R"({"domain":"a.test"}],"action":"reject","method":"drop"})");
  EXPECT_EQ(logical->Type(), "logical");
  EXPECT_EQ(logical->String(), (*domain)->String() + " && " + (*domain)->String());
  EXPECT_EQ(logical->Action()->String(), "reject(drop)");
}

// Sub-rules that count their calls in both phases.
class CountingDNSRule : public DNSRule {
 public:
  // Gives the same fixed answer in both phases, so the counters alone show whether a logical rule
  // went on to ask it.
  explicit CountingDNSRule(bool result) : result_(result) {}
  const adapter::RuleAction* Action() const override { return nullptr; }
  kit::Status Close() override { return kit::Ok(); }
  bool Match(adapter::InboundContext&) override {
    ++calls;
    return result_;
  }
  bool MatchAddressLimit(adapter::InboundContext&) override {
    ++limit_calls;
    return result_;
  }
  kit::Status Start() override { return kit::Ok(); }
  std::string String() const override { return ""; }
  std::string Type() const override { return "default"; }
  bool WithAddressLimit() const override { return false; }
  int calls = 0;
  int limit_calls = 0;

 private:
  bool result_;
};

// An "or" is settled by its first true and an "and" by its first false. In both phases the second
// sub-rule must then not be asked at all.
TEST(DNSRuleTest, LogicalRuleStopsEarly) {
  for (bool second_phase : {false, true}) {
    LogicalDNSRule or_rule;
    or_rule.mode_and = false;
    auto hit = std::make_shared<CountingDNSRule>(true);
    auto never = std::make_shared<CountingDNSRule>(true);
    or_rule.rules = {hit, never};
    adapter::InboundContext m;
    EXPECT_TRUE(second_phase ? or_rule.MatchAddressLimit(m) : or_rule.Match(m));
    EXPECT_EQ(second_phase ? never->limit_calls : never->calls, 0);

    LogicalDNSRule and_rule;
    auto miss = std::make_shared<CountingDNSRule>(false);
    auto skipped = std::make_shared<CountingDNSRule>(true);
    and_rule.rules = {miss, skipped};
    // The "and" over {false, true} is false after the first sub-rule, and invert turns that into
    // true. The expected true shows that inversion applies to the combined result and does not
    // prevent the early stop. mode_and is left at its default here.
    and_rule.invert = true;
    EXPECT_TRUE(second_phase ? and_rule.MatchAddressLimit(m) : and_rule.Match(m));
    EXPECT_EQ(second_phase ? skipped->limit_calls : skipped->calls, 0);
  }
}

}  // namespace
}  // namespace pelorix::route::rule
