/*
 * Tests building and matching of route rules, mostly from JSON records run through the same
 * NewRule entry point that a router would use. The tables cover how groups, plain items, inversion
 * and logical modes combine, and which error wins when building fails. Later tests replace a rule
 * set's match function to show how flags pass between the set and the rule around it, and use
 * counting sub-rules to observe early stops and cache resets. Matching helpers reset the cache
 * first, as MatchDefault expects of its caller.
 */
#include "pelorix/route/rule/rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/rule_doubles.h"

namespace pelorix::route::rule {
namespace {

using testing::Decode;
using testing::Platform;

struct Conn {
  std::string network = "tcp";
  std::string destination;  // "host:port"
  std::string source = "10.0.0.2:50000";
  std::string domain;       // sniffed
};

// Address errors are reported with EXPECT_TRUE because the ASSERT macros of GoogleTest need a
// function that returns void.
adapter::InboundContext Meta(const Conn& c) {
  adapter::InboundContext m;
  m.network = c.network;
  auto dst = kit::net::Socksaddr::Parse(c.destination);
  EXPECT_TRUE(dst) << c.destination;
  m.destination = *dst;
  auto src = kit::net::Socksaddr::Parse(c.source);
  EXPECT_TRUE(src) << c.source;
  m.source = *src;
  m.domain = c.domain;
  return m;
}

// As the router does it: a fresh rule-match cache before a top-level rule.
bool RouterMatch(adapter::Rule& rule, adapter::InboundContext m) {
  // The context is taken by value, so the flags raised by the match stay in this copy and the
  // caller's object is unchanged.
  m.ResetRuleCache();
  return rule.Match(m);
}

// Builds and starts a rule. A build failure is recorded and gives null, so callers assert on the
// pointer before using it.
adapter::RulePtr BuildRule(Platform& p, std::string_view json) {
  auto rule = NewRule(p.ctx, nullptr, Decode<option::Rule>(json), false);
  EXPECT_TRUE(rule) << json << ": " << (rule ? "" : rule.error().Message());
  if (!rule) return nullptr;
  EXPECT_TRUE((*rule)->Start());
  return *rule;
}

// Each row builds its own rule, so no state can pass from one case to the next.
TEST(RouteRuleTest, Matching) {
  struct Case {
    std::string rule;
    Conn conn;
    bool want;
  };
  // In the last row the first sub-rule hits its domain and raises the destination flag, then fails
  // because port 443 is not 80. Without a reset the second sub-rule would find that flag up, skip
  // its own test for other.org and match; with the reset it misses and the result is false. Among
  // the inverted rows, the one with no conditions matches because MatchDefault returns before it
  // looks at invert.
  const std::vector<Case> cases = {
      // The domain and IP conditions on the destination are one group.
      {R"({"domain_suffix":"example.com","ip_cidr":"192.0.2.0/24","outbound":"a"})",
       {.destination = "www.example.com:443"}, true},
      {R"({"domain_suffix":"example.com","ip_cidr":"192.0.2.0/24","outbound":"a"})",
       {.destination = "198.51.100.1:443", .domain = "www.example.com"}, true},
      {R"({"domain_suffix":"example.com","ip_cidr":"192.0.2.0/24","outbound":"a"})",
       {.destination = "192.0.2.7:443", .domain = "other.org"}, true},
      {R"({"domain_suffix":"example.com","ip_cidr":"192.0.2.0/24","outbound":"a"})",
       {.destination = "198.51.100.1:443", .domain = "other.org"}, false},
      // Port and port range: one group; port and source port: both.
      {R"({"port":80,"port_range":"1000:2000","outbound":"a"})", {.destination = "1.1.1.1:80"},
       true},
      {R"({"port":80,"port_range":"1000:2000","outbound":"a"})",
       {.destination = "1.1.1.1:1500"}, true},
      {R"({"port":80,"port_range":"1000:2000","outbound":"a"})",
       {.destination = "1.1.1.1:443"}, false},
      {R"({"port":80,"source_port":50000,"outbound":"a"})", {.destination = "1.1.1.1:80"}, true},
      {R"({"port":80,"source_port":40000,"outbound":"a"})", {.destination = "1.1.1.1:80"},
       false},
      // The plain items must all hold, after the groups.
      {R"({"network":"udp","domain":"example.com","outbound":"a"})",
       {.destination = "example.com:53"}, false},
      {R"({"network":"udp","domain":"example.com","outbound":"a"})",
       {.network = "udp", .destination = "example.com:53"}, true},
      // Invert.
      {R"({"domain":"example.com","invert":true,"outbound":"a"})",
       {.destination = "other.org:443"}, true},
      {R"({"domain":"example.com","invert":true,"outbound":"a"})",
       {.destination = "example.com:443"}, false},
      {R"({"invert":true,"outbound":"a"})", {.destination = "example.com:443"}, true},
      {R"({"outbound":"a"})", {.destination = "example.com:443"}, true},
      // ip_version 0 or negative adds no condition.
      {R"({"ip_version":0,"port":443,"outbound":"a"})", {.destination = "[2001:db8::1]:443"},
       true},
      {R"({"ip_version":-1,"port":443,"outbound":"a"})", {.destination = "[2001:db8::1]:443"},
       true},
      {R"({"ip_version":4,"port":443,"outbound":"a"})", {.destination = "[2001:db8::1]:443"},
       false},
      // Source groups.
      {R"({"source_ip_cidr":"10.0.0.0/8","source_ip_is_private":true,"outbound":"a"})",
       {.destination = "1.1.1.1:443"}, true},
      {R"({"source_ip_cidr":"172.16.0.0/12","port":443,"outbound":"a"})",
       {.destination = "1.1.1.1:443"}, false},
      // Logical rules.
      {R"({"type":"logical","mode":"and","rules":[{"port":443},{"domain":"example.com"}],)"
       R"("outbound":"a"})",
       {.destination = "example.com:443"}, true},
      {R"({"type":"logical","mode":"and","rules":[{"port":443},{"domain":"example.com"}],)"
       R"("outbound":"a"})",
       {.destination = "example.com:80"}, false},
      {R"({"type":"logical","mode":"or","rules":[{"port":443},{"domain":"example.com"}],)"
       R"("outbound":"a"})",
       {.destination = "example.com:80"}, true},
      {R"({"type":"logical","mode":"or","rules":[{"port":443},{"domain":"example.com"}],)"
       R"("invert":true,"outbound":"a"})",
       {.destination = "example.com:80"}, false},
      {R"({"type":"logical","mode":"and","rules":[{"port":443},{"domain":"example.com"}],)"
       R"("invert":true,"outbound":"a"})",
       {.destination = "example.com:80"}, true},
      // A logical rule resets the cache between its sub-rules: the first sub-rule's domain
      // group does not count for the second.
      {R"({"type":"logical","mode":"or","rules":[{"domain":"example.com","port":80},)"
       R"({"domain":"other.org"}],"outbound":"a"})",
       {.destination = "example.com:443"}, false},
  };
  for (const auto& c : cases) {
    // Names the rule and the connection in a failure, since all rows share the same expectation
    // line.
    SCOPED_TRACE(c.rule + " / " + c.conn.destination + " / " + c.conn.domain);
    Platform p;
    auto rule = BuildRule(p, c.rule);
    // Ends the test on a null rule, which the next line would dereference.
    ASSERT_TRUE(rule);
    EXPECT_EQ(RouterMatch(*rule, Meta(c.conn)), c.want);
  }
}

// These errors come from building alone, so Start is not called.
TEST(RouteRuleTest, BuildErrors) {
  struct Case {
    std::string rule;
    std::string error;
  };
  // Rows with two faults pin the order of the steps: "geosite" is reported ahead of "geoip", and a
  // bad "domain_regex" ahead of "geosite". In the nested row the inner list fails at index 2 and
  // the outer at index 1, which gives "sub rule[1]: sub rule[2]:". The prefix "ipcidr" is spelled
  // without the underscore of its key, as NewDefaultRule passes it. Mode names are case-sensitive,
  // so "AND" is refused.
  const std::vector<Case> cases = {
      {R"({"ip_version":5,"outbound":"a"})", "invalid ip version: 5"},
      {R"({"geoip":"cn","outbound":"a"})",
       "geoip database is deprecated in Pelorix 1.8.0 and removed in Pelorix 1.12.0"},
      {R"({"source_geoip":"cn","outbound":"a"})",
       "geoip database is deprecated in Pelorix 1.8.0 and removed in Pelorix 1.12.0"},
      {R"({"geosite":"cn","geoip":"cn","outbound":"a"})",
       "geosite database is deprecated in Pelorix 1.8.0 and removed in Pelorix 1.12.0"},
      {R"({"domain":[""],"outbound":"a"})", "domain: empty item is not allowed"},
      {R"({"ip_cidr":"300.0.0.0/8","outbound":"a"})", "ipcidr: parse [0]: "},
      {R"({"source_ip_cidr":["10.0.0.0/8","x"],"outbound":"a"})", "source_ip_cidr: parse [1]: "},
      {R"({"port_range":"80","outbound":"a"})", "port_range: bad port range: 80"},
      {R"({"source_port_range":"1:x","outbound":"a"})", "source_port_range: bad port range: 1:x"},
      {R"({"domain_regex":"(","outbound":"a"})", "domain_regex: parse expression 0: "},
      {R"({"process_path_regex":"[","outbound":"a"})", "process_path_regex: parse expression 0: "},
      // The domain steps come before the database refusals.
      {R"({"domain_regex":"(","geosite":"cn","outbound":"a"})",
       "domain_regex: parse expression 0: "},
      {R"({"action":"sniff","sniffer":"smtp"})", "action: unknown sniffer: smtp"},
      {R"({"type":"logical","mode":"AND","rules":[{"port":1}],"outbound":"a"})",
       "unknown logical mode: AND"},
      {R"({"type":"logical","mode":"and","rules":[],"outbound":"a"})", "missing conditions"},
      {R"({"type":"logical","mode":"and","rules":[{"port":1},{"ip_version":5}],"outbound":"a"})",
       "sub rule[1]: invalid ip version: 5"},
      {R"({"type":"logical","mode":"or","rules":[{"port":1},{"type":"logical","mode":"or",)"
       R"("rules":[{"port":2},{"port":3},{"port_range":"x"}]}],"outbound":"a"})",
       "sub rule[1]: sub rule[2]: port_range: bad port range: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Platform p;
    auto rule = NewRule(p.ctx, nullptr, Decode<option::Rule>(c.rule), false);
    ASSERT_FALSE(rule);
    // Compares only the beginning, because some rows end in a parser's own wording, which the
    // table leaves out.
    EXPECT_TRUE(rule.error().Message().starts_with(c.error)) << rule.error().Message();
  }
}

// Covers records filled in directly, without the JSON decoder.
TEST(RouteRuleTest, RuleRecordsBuiltInCode) {
  Platform p;
  // An empty type counts as default, so this reaches the validity check and fails there. A record
  // with just an outbound passes that check, as the catch-all rows in the matching table show.
  option::Rule empty;
  auto r = NewRule(p.ctx, nullptr, empty, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "missing conditions");

  option::Rule unknown;
  unknown.type = "magic";
  r = NewRule(p.ctx, nullptr, unknown, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown rule type: magic");

  // A route action without an outbound builds; only the check refuses it.
  auto no_outbound = Decode<option::Rule>(R"({"port":443,"action":"route"})");
  EXPECT_TRUE(NewRule(p.ctx, nullptr, no_outbound, false));
  // The same record as above; only the last argument differs.
  r = NewRule(p.ctx, nullptr, no_outbound, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "missing outbound field");
}

TEST(RouteRuleTest, TextsAndTypes) {
  Platform p;
  // Expected texts are put together from the items' own String results, so this test fixes the
  // joining, the order and the inversion, not the wording of an item.
  auto domain = NewDomainItem({"example.com"}, {});
  ASSERT_TRUE(domain);
  auto port = NewPortItem(false, {443});

  auto inverted =
      BuildRule(p, R"({"domain":"example.com","port":443,"invert":true,"outbound":"a"})");
  ASSERT_TRUE(inverted);
  // A default rule joins its items with one blank, and the brackets enclose the whole list.
  EXPECT_EQ(inverted->String(), "!(" + (*domain)->String() + " " + port->String() + ")");
  EXPECT_EQ(inverted->Type(), "default");
  ASSERT_NE(inverted->Action(), nullptr);
  EXPECT_EQ(inverted->Action()->String(), "route(a)");

  // Here the JSON names the port first, yet the text must not change its order.
  auto plain = BuildRule(p, R"({"port":443,"domain":"example.com","outbound":"a"})");
  // Build order, not key order: the domain item comes before the port item.
  EXPECT_EQ(plain->String(), (*domain)->String() + " " + port->String());

  auto logical = BuildRule(p, R"({"type":"logical","mode":"or","rules":[{"port":443},)"
                              R"({"domain":"example.com"}],"invert":true,"action":"reject"})");
  ASSERT_TRUE(logical);
  EXPECT_EQ(logical->Type(), "logical");
  // Sub-rules keep their configured order, so the port comes first here, unlike in a default rule,
  // where the builder fixes the order.
  EXPECT_EQ(logical->String(), "!(" + port->String() + " || " + (*domain)->String() + ")");
  EXPECT_EQ(logical->Action()->String(), "reject");

  auto both = BuildRule(p, R"({"type":"logical","mode":"and","rules":[{"port":443},)"
                           R"({"domain":"example.com"}],"outbound":"a"})");
  EXPECT_EQ(both->String(), port->String() + " && " + (*domain)->String());

  auto catch_all = BuildRule(p, R"({"outbound":"a"})");
  // Without items there is nothing to join, and without invert no brackets are added.
  EXPECT_EQ(catch_all->String(), "");
}

// Covers when set tags are resolved and how the two match-source keys reach the set.
TEST(RouteRuleTest, RuleSetItems) {
  Platform p;
  auto set = p.AddSet("ads");

  // Unknown tag: builds, Start fails.
  auto missing = NewRule(p.ctx, nullptr,
                         Decode<option::Rule>(R"({"rule_set":["ads","nope"],"outbound":"a"})"),
                         false);
  // Building must succeed with an unknown tag, because rules are built before the rule sets exist;
  // the lookup happens in Start.
  ASSERT_TRUE(missing);
  auto st = (*missing)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rule-set not found: nope");

  // The older key works like the current one and files the note.
  auto legacy = BuildRule(p, R"({"rule_set":"ads","rule_set_ipcidr_match_source":true,)"
                             R"("outbound":"a"})");
  ASSERT_TRUE(legacy);
  // The note is filed while the rule is built, before any match.
  EXPECT_EQ(p.notes.names, std::vector<std::string>{"bad-match-source"});
  set->match = [](adapter::InboundContext&) { return true; };
  EXPECT_TRUE(RouterMatch(*legacy, Meta({.destination = "1.1.1.1:443"})));
  // Shows that the older key's value travelled through RuleSetMatchSource and the item to the set.
  EXPECT_TRUE(set->last_match_source);
  EXPECT_FALSE(set->last_accept_empty);

  auto current = BuildRule(p, R"({"rule_set":"ads","rule_set_ip_cidr_match_source":true,)"
                              R"("rule_set_ipcidr_match_source":true,"outbound":"a"})");
  ASSERT_TRUE(current);
  // Still the one note from the rule before: with the current key true, the older key is not
  // looked at.
  EXPECT_EQ(p.notes.names.size(), 1u);

  auto plain = BuildRule(p, R"({"rule_set":"ads","outbound":"a"})");
  EXPECT_TRUE(RouterMatch(*plain, Meta({.destination = "1.1.1.1:443"})));
  // With neither key given the flag is false, and this match overwrites the true left by the
  // earlier one.
  EXPECT_FALSE(set->last_match_source);
}

// The group flags live in the metadata: what a rule-set rule matched counts for the outer rule,
// and what the outer rule matched counts inside the set.
TEST(RouteRuleTest, RuleSetsJoinTheOuterGroups) {
  Platform p;
  auto set = p.AddSet("web");
  // The port group is tested before the rule-set item, and its flag is read after it, which the
  // three matches below rely on.
  auto rule = BuildRule(p, R"({"port":80,"rule_set":"web","outbound":"a"})");
  ASSERT_TRUE(rule);

  // The set's rule matched a destination port: the outer port group counts as matched.
  set->match = [](adapter::InboundContext& m) {
    m.did_match = true;
    m.destination_port_match = true;
    return true;
  };
  // Port 443 misses "port":80, but the set raises the flag before MatchDefault reads it, so the
  // rule matches.
  EXPECT_TRUE(RouterMatch(*rule, Meta({.destination = "1.1.1.1:443"})));

  // The set sees the outer port group already matched.
  bool seen = false;
  set->match = [&](adapter::InboundContext& m) {
    seen = m.destination_port_match;
    return true;
  };
  // Port 80 hits the outer group first, so the flag is already up when the set is asked.
  EXPECT_TRUE(RouterMatch(*rule, Meta({.destination = "1.1.1.1:80"})));
  EXPECT_TRUE(seen);

  // Neither: the port group fails.
  set->match = [](adapter::InboundContext&) { return true; };
  // The set matches but raises no flag, so the check of the port group at the end still fails.
  EXPECT_FALSE(RouterMatch(*rule, Meta({.destination = "1.1.1.1:443"})));

  // A rule set that matches without evaluating any condition leaves DidMatch clear: the rule
  // then matches even inverted. Once a condition was evaluated, invert turns the answer over.
  auto inverted = BuildRule(p, R"({"rule_set":"web","invert":true,"outbound":"a"})");
  set->match = [](adapter::InboundContext&) { return true; };
  // The only item is the rule set, which doesn't raise did_match itself, so MatchDefault returns
  // true without applying invert.
  EXPECT_TRUE(RouterMatch(*inverted, Meta({.destination = "1.1.1.1:443"})));
  set->match = [](adapter::InboundContext& m) {
    m.did_match = true;
    return true;
  };
  // Now did_match is set, so the set's hit becomes a miss.
  EXPECT_FALSE(RouterMatch(*inverted, Meta({.destination = "1.1.1.1:443"})));
  set->match = [](adapter::InboundContext&) { return false; };
  // A set that misses returns invert straight away, whatever did_match says.
  EXPECT_TRUE(RouterMatch(*inverted, Meta({.destination = "1.1.1.1:443"})));
}

// Sub-rules that count their calls.
class CountingRule : public adapter::Rule {
 public:
  // The result is fixed for each object, so a test can lay out any pattern of hits and misses.
  explicit CountingRule(bool result) : result_(result) {}
  const adapter::RuleAction* Action() const override { return nullptr; }
  kit::Status Close() override { return kit::Ok(); }
  bool Match(adapter::InboundContext& m) override {
    ++calls;
    // Must be read before the two lines below, which raise the flags on purpose: the next sub-rule
    // finds them up unless the logical rule resets the cache in between.
    cache_was_clear = !m.did_match && !m.destination_address_match;
    m.did_match = true;
    m.destination_address_match = true;
    return result_;
  }
  kit::Status Start() override { return kit::Ok(); }
  std::string String() const override { return result_ ? "yes" : "no"; }
  std::string Type() const override { return "default"; }
  int calls = 0;
  bool cache_was_clear = false;

 private:
  bool result_;
};

// Sets the fields of LogicalRule directly, which allows the empty lists that NewRule refuses with
// "missing conditions".
TEST(RouteRuleTest, LogicalRuleStopsEarlyAndResetsTheCache) {
  struct Case {
    bool mode_and;
    std::vector<bool> subs;
    bool want;
    // Expected calls for each sub-rule; 0 marks one that must not be reached.
    std::vector<int> calls;
  };
  // In the first row "and" meets its miss at the second sub-rule, so the third has 0 calls; the
  // third row is the same for "or" and its first hit. The empty lists give the starting value,
  // true for "and" and false for "or".
  const std::vector<Case> cases = {
      {true, {true, false, true}, false, {1, 1, 0}},
      {true, {true, true}, true, {1, 1}},
      {false, {false, true, false}, true, {1, 1, 0}},
      {false, {false, false}, false, {1, 1}},
      {true, {}, true, {}},
      {false, {}, false, {}},
  };
  for (const auto& c : cases) {
    // Inversion must change only the answer, so the same call counts are expected in both passes.
    for (bool invert : {false, true}) {
      LogicalRule rule;
      rule.mode_and = c.mode_and;
      rule.invert = invert;
      // Keeps the concrete type, since the rule's own list holds plain adapter::Rule pointers that
      // give no access to the counters. Both lists share the same objects.
      std::vector<std::shared_ptr<CountingRule>> subs;
      for (bool s : c.subs) {
        subs.push_back(std::make_shared<CountingRule>(s));
        rule.rules.push_back(subs.back());
      }
      adapter::InboundContext m;
      // Comparing two bools with != turns the wanted answer over exactly when invert is true.
      EXPECT_EQ(rule.Match(m), c.want != invert);
      for (size_t i = 0; i < subs.size(); ++i) {
        EXPECT_EQ(subs[i]->calls, c.calls[i]) << i;
        // A sub-rule that was not reached still has its initial false here, so the cache is
        // checked only for those that ran.
        if (subs[i]->calls) {
          EXPECT_TRUE(subs[i]->cache_was_clear) << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelorix::route::rule
