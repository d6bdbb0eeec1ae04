/*
 * Checks how a panel document is reduced to direct rules, how those rules are turned into route
 * and DNS JSON, and how the same rules are cut out of the document again. The extraction and
 * removal tests run tables of cases, most of them built by one helper that wraps a rule list in a
 * fixed set of outbounds. The reading and stripping sides share the condition that a rule must
 * lead to a freedom outbound and carry no port condition, so a change to it should show up in both
 * tables.
 */
#include "app/account/panel_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "app/core/test_util.h"

namespace app {
namespace {

using Strings = std::vector<std::string>;

// A panel document with freedom outbounds "direct" and "direct-2", a blackhole "block" and a
// proxy "proxy", and the given routing rules.
std::string panel(const std::string& rules) {
  // The rules are pasted in as raw text, so a case may pass several comma-separated entries, even
  // ones that are not objects. "Freedom" is capitalised in one outbound to pin that the protocol
  // is matched without regard to case.
  return R"({"outbounds":[{"protocol":"vless","tag":"proxy"},{"protocol":"Freedom","tag":"direct"},
      {"protocol":"freedom","tag":"direct-2"},{"protocol":"blackhole","tag":"block"}],
      "routing":{"rules":[)" +
         rules + "]}}";
}

// The prefix of an entry picks its list: "domain:" the suffixes, "full:" the exact names,
// "regexp:" the expressions, "keyword:" or no prefix the keywords. Entries such as "geosite:ru"
// and "ext:x.dat:y" are dropped without losing the rest of the rule.
TEST(PanelDirectRules, SortsEntriesIntoTheFiveLists) {
  struct Case {
    const char* name;
    std::string doc;
    directRules want;
  };
  const Case cases[] = {
      {"domain prefixes",
       panel(R"({"type":"field","outboundTag":"direct","domain":["domain:a.example",
           "full: b.example ","regexp:^c\\.","plain","geosite:ru","ext:x.dat:y"]})"),
       {.domainSuffix = {"a.example"},
        .domain = {"b.example"},
        .domainKeyword = {"plain"},
        .domainRegex = {"^c\\."}}},
      {"prefix in capitals keeps the rest as written",
       panel(R"({"outboundTag":"direct","domains":["DOMAIN:Mixed.Example","Keyword:YaNdex"]})"),
       {.domainSuffix = {"Mixed.Example"}, .domainKeyword = {"YaNdex"}}},
      {"port condition",
       panel(R"({"outboundTag":"direct","port":"443","domain":["a.example"]})"),
       {}},
      {"towards blackhole", panel(R"({"outboundTag":"block","domain":["a.example"]})"), {}},
      {"towards proxy", panel(R"({"outboundTag":"proxy","domain":["a.example"]})"), {}},
      {"towards a second freedom outbound",
       panel(R"({"outboundTag":"direct-2","domain":["a.example"]})"),
       {.domainKeyword = {"a.example"}}},
      {"ip entries",
       panel(R"({"outboundTag":"direct","ip":["1.2.3.4","2001:db8::1","10.0.0.0/8","geoip:ru",
           "not-an-ip"," "],"ips":["192.168.0.0/16"]})"),
       {.ipCidr = {"1.2.3.4/32", "2001:db8::1/128", "10.0.0.0/8", "192.168.0.0/16"}}},
      {"bad prefix skipped",
       panel(R"({"outboundTag":"direct","ip":["10.0.0.0/99","x/8","1.1.1.1"]})"),
       {.ipCidr = {"1.1.1.1/32"}}},
      {"duplicates across rules and lists",
       panel(R"({"outboundTag":"direct","domain":["domain:a.example","a.example"]},
           {"outboundTag":"direct","domain":["full:a.example","domain:a.example","b.example"]})"),
       {.domainSuffix = {"a.example"}, .domainKeyword = {"b.example"}}},
      {"freedom tag other than the rules name",
       R"({"outbounds":[{"protocol":"freedom","tag":"out-direct"}],
           "routing":{"rules":[{"outboundTag":"direct","domain":["a.example"]}]}})",
       {}},
      {"untagged freedom and rule without outboundTag",
       R"({"outbounds":[{"protocol":"freedom"}],"routing":{"rules":[{"domain":["a.example"]}]}})",
       {.domainKeyword = {"a.example"}}},
      {"non-list values and non-object rules skipped",
       panel(R"("text",{"outboundTag":"direct","domain":"a.example","ip":["1.1.1.1"]})"),
       {.ipCidr = {"1.1.1.1/32"}}},
      {"no routing", R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})", {}},
      {"not json", "{", {}},
      {"blank", "  ", {}},
  };
  // The trace puts the case name into the message of every failed check below it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    directRules got = panelDirectRules(c.doc);
    // Lists are compared one by one instead of with the struct's operator==, so a failure says
    // which list differs.
    EXPECT_EQ(got.domainSuffix, c.want.domainSuffix);
    EXPECT_EQ(got.domain, c.want.domain);
    EXPECT_EQ(got.domainKeyword, c.want.domainKeyword);
    EXPECT_EQ(got.domainRegex, c.want.domainRegex);
    EXPECT_EQ(got.ipCidr, c.want.ipCidr);
  }
}

// Covers the three shapes: no entries, addresses only, and all five lists filled. Addresses alone
// give a route rule but no DNS rule, since only domains are resolved through "dns-direct".
TEST(DirectRules, BuildsRouteAndDnsRules) {
  directRules none;
  EXPECT_FALSE(none.any());
  EXPECT_TRUE(none.routeRules().empty());
  EXPECT_FALSE(none.dnsRule().has_value());

  directRules ipOnly{.ipCidr = {"10.0.0.0/8"}};
  EXPECT_TRUE(ipOnly.any());
  ASSERT_EQ(ipOnly.routeRules().size(), 1u);
  EXPECT_EQ(ipOnly.routeRules()[0], parse(R"({"ip_cidr":["10.0.0.0/8"],"outbound":"direct"})"));
  EXPECT_FALSE(ipOnly.dnsRule().has_value());

  directRules all{.domainSuffix = {"a"},
                  .domain = {"b"},
                  .domainKeyword = {"c"},
                  .domainRegex = {"d"},
                  .ipCidr = {"1.1.1.1/32"}};
  // The order is part of the contract: the domain rule is at index 0 and the IP rule at index 1.
  auto rules = all.routeRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], parse(R"({"domain_suffix":["a"],"domain":["b"],"domain_keyword":["c"],
                                "domain_regex":["d"],"outbound":"direct"})"));
  EXPECT_EQ(rules[1], parse(R"({"ip_cidr":["1.1.1.1/32"],"outbound":"direct"})"));
  EXPECT_EQ(*all.dnsRule(), parse(R"({"domain_suffix":["a"],"domain":["b"],"domain_keyword":["c"],
                                      "domain_regex":["d"],"server":"dns-direct"})"));
}

// A direct rule disappears except for its private-address entries, which stay behind as a rule
// with just "type", "ip" and "outboundTag". Everything else in the document must come through as
// it was.
TEST(StripPanelDirectRules, RemovesTheDirectRules) {
  struct Case {
    const char* name;
    std::string in;
    const char* wantRules;  // the "routing"."rules" afterwards
  };
  // The private entry is recognised without regard to case but keeps its spelling,
  // "GeoIP:Private". The bare 7 among the rules is not an object and is dropped, although the
  // object rules around it stay.
  const Case cases[] = {
      {"private entries survive",
       panel(R"({"type":"field","outboundTag":"direct","ip":["GeoIP:Private","1.2.3.4"],
           "domain":["a.example"]})"),
       R"([{"type":"field","ip":["GeoIP:Private"],"outboundTag":"direct"}])"},
      {"domains only", panel(R"({"outboundTag":"direct","domain":["a.example"]})"), "[]"},
      {"other rules untouched",
       panel(R"({"outboundTag":"direct","port":"53","domain":["a.example"]},
           {"outboundTag":"proxy","domain":["b.example"]},7)"),
       R"([{"outboundTag":"direct","port":"53","domain":["a.example"]},
           {"outboundTag":"proxy","domain":["b.example"]}])"},
      {"freedom tag other than the rules name",
       R"({"outbounds":[{"protocol":"freedom","tag":"x"}],
           "routing":{"rules":[{"outboundTag":"direct","domain":["a"]}]}})",
       R"([{"outboundTag":"direct","domain":["a"]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json got = parse(stripPanelDirectRules(c.in));
    // When no rule is left the list must still be there as an empty array; a missing key would
    // read as null here and not equal "[]".
    EXPECT_EQ(got["routing"]["rules"], parse(c.wantRules));
    // With "rules" taken out of both sides, the remainder must be equal, which proves that nothing
    // outside the rule list was touched.
    Json rest = got;
    rest["routing"].erase("rules");
    Json wantRest = parse(c.in);
    wantRest["routing"].erase("rules");
    EXPECT_EQ(rest, wantRest);
  }
}

// The results are compared as text and not as parsed JSON, so these inputs must be returned
// exactly as given, spacing included.
TEST(StripPanelDirectRules, ReturnsUnreadableInputUnchanged) {
  for (const char* in : {"", "  ", "[1]", "{", R"({"outbounds": []})", R"({"routing": 1})"}) {
    EXPECT_EQ(stripPanelDirectRules(in), in);
  }
}

}  // namespace
}  // namespace app
