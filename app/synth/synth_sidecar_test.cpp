/*
 * Checks how Xray sidecar documents are built, either around a single outbound or from a panel
 * document, and how the socks port, the DNS part and the geo rules are rewritten. Documents are
 * compared after parsing in most of the tests, so white space in the literals does not matter
 * there. The panel tests rest on two others: the skeleton that wraps a lone outbound, and the
 * cleaning that strips geo list references from a rule. Input that cannot give a document comes
 * back as an empty text, not as an error.
 */
#include "app/synth/synth_sidecar.h"

#include <gtest/gtest.h>

#include <string>

#include "app/core/test_util.h"

namespace app {
namespace {

// The port is a placeholder in quotes, which keeps the document valid JSON until
// normalizeXraySocksPort puts the number in. Bare, it would make parse fail in the tests that
// build their expected inbound from this text.
const char* kSocksInbound = R"({"tag":"socks-in","listen":"127.0.0.1","port":"__SOCKS_PORT__",
    "protocol":"socks","settings":{"udp":true},
    "sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":true}})";

// A blank-padded "<nil>" counts as no tag, so that case and the untagged one both end as "proxy",
// while "nl-1" is kept.
TEST(BuildXraySidecarFromXrayOutbound, WrapsTheOutboundInTheSkeleton) {
  struct Case {
    const char* name;
    const char* tag;  // the tag given, nullptr for none
    const char* want;
  };
  const Case cases[] = {
      {"own tag", "nl-1", "nl-1"}, {"untagged", nullptr, "proxy"}, {"nil tag", " <nil> ", "proxy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json ob = parse(R"({"protocol":"vless","settings":{"vnext":[]}})");
    // With nullptr the key stays absent, which is a different input from the "<nil>" text.
    if (c.tag) ob["tag"] = c.tag;
    Json doc = parse(buildXraySidecarFromXrayOutbound(&ob));
    // Set after the build, so that the builder sees the tag as given while the expected outbound
    // carries the resulting one.
    ob["tag"] = c.want;
    // The wrapped outbound comes first, ahead of "direct" and "block". In the routing the
    // private-address rule has to precede the tcp,udp rule: Xray takes the first rule that
    // matches, and the latter matches everything.
    Json want = {{"log", {{"loglevel", "warning"}}},
                 {"inbounds", Json::array({parse(kSocksInbound)})},
                 {"outbounds", Json::array({ob, parse(R"({"protocol":"freedom","tag":"direct"})"),
                                            parse(R"({"protocol":"blackhole","tag":"block"})")})},
                 {"routing", parse(std::string(R"({"domainStrategy":"AsIs","rules":[
            {"type":"field","ip":["geoip:private"],"outboundTag":"direct"},
            {"type":"field","network":"tcp,udp","outboundTag":")") +
                                   c.want + R"("}]})")}};
    EXPECT_EQ(doc, want);
  }
  // A null pointer and a value that is no object both give an empty text.
  EXPECT_EQ(buildXraySidecarFromXrayOutbound(nullptr), "");
  Json list = Json::array();
  EXPECT_EQ(buildXraySidecarFromXrayOutbound(&list), "");
}

TEST(BuildXraySidecarFromPelorix, OnlyForCarriedTypes) {
  Json vless = parse(R"({"type":"vless","tag":"x","server":"s","server_port":443,"uuid":"u"})");
  Json doc = parse(buildXraySidecarFromPelorix(&vless));
  EXPECT_EQ(doc["outbounds"][0]["protocol"], "vless");
  // Rule 1 is the catch-all behind the private-address rule, and it has to name the converted
  // outbound's own tag.
  EXPECT_EQ(doc["routing"]["rules"][1]["outboundTag"], "x");
  // A type that is not carried over gives an empty text, the same answer as a null pointer.
  Json ss = parse(R"({"type":"shadowsocks","server":"s","server_port":443})");
  EXPECT_EQ(buildXraySidecarFromPelorix(&ss), "");
  EXPECT_EQ(buildXraySidecarFromPelorix(nullptr), "");
}

TEST(NormalizeXraySocksPort, ReplacesQuotedAndBarePlaceholders) {
  // The quoted placeholder loses its quotes and becomes the number 2081. Inside a longer string
  // the bare name alone is replaced, so "a__SOCKS_PORT__b" turns into "a2081b".
  EXPECT_EQ(normalizeXraySocksPort(R"({"port":"__SOCKS_PORT__","x":"a__SOCKS_PORT__b"})", 2081),
            R"({"port":2081,"x":"a2081b"})");
  EXPECT_EQ(normalizeXraySocksPort("", 2081), "");
}

TEST(WithXrayDirectDNS, AddsDnsAndDomainStrategy) {
  struct Case {
    const char* name;
    const char* doc;
    const char* directDns;
    bool ipv6;
    const char* want;
  };
  const Case cases[] = {
      {"url direct server is not used", R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})",
       "https://dns.example/dns-query", false,
       R"({"dns":{"servers":["77.88.8.8","1.1.1.1"],"queryStrategy":"UseIPv4"},
           "outbounds":[{"protocol":"freedom","tag":"direct","settings":{"domainStrategy":"UseIPv4"}}]})"},
      {"local", R"({"outbounds":[]})", " local ", true,
       R"({"dns":{"servers":["local","1.1.1.1"],"queryStrategy":"UseIP"},"outbounds":[]})"},
      {"plain address with port", R"({})", "1.1.1.1:5353", false,
       R"({"dns":{"servers":["1.1.1.1:5353","1.1.1.1"],"queryStrategy":"UseIPv4"}})"},
      {"blank direct server", R"({})", "  ", false,
       R"({"dns":{"servers":["77.88.8.8","1.1.1.1"],"queryStrategy":"UseIPv4"}})"},
      {"existing dns kept, freedom still finished",
       R"({"dns":{"servers":["9.9.9.9"]},"outbounds":[{"protocol":"FREEDOM","settings":"x"},
           {"protocol":"freedom","settings":{"domainStrategy":"AsIs"}},{"protocol":"vless"}]})",
       "77.88.8.8", true,
       R"({"dns":{"servers":["9.9.9.9"]},"outbounds":[
           {"protocol":"FREEDOM","settings":{"domainStrategy":"UseIP"}},
           {"protocol":"freedom","settings":{"domainStrategy":"AsIs"}},{"protocol":"vless"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(withXrayDirectDNS(c.doc, c.directDns, c.ipv6)), parse(c.want));
  }
  // Numbers keep their written form; unreadable text passes unchanged.
  EXPECT_EQ(withXrayDirectDNS(R"({"dns":{},"n":1e2})", "x", false), R"({"dns":{},"n":1e2})");
  // "[]" is valid JSON but no object, and text or a comment around an object also makes it
  // unreadable here. The comparison is on the raw text, so the input has to come back byte for
  // byte.
  for (const char* bad : {"", "[]", "{", "{} x", "// c\n{}"}) {
    EXPECT_EQ(withXrayDirectDNS(bad, "x", false), bad);
  }
}

TEST(CleanGeoEntries, DropsListReferences) {
  struct Case {
    const char* name;
    const char* rule;
    const char* want;  // nullptr: dropped
  };
  // A list emptied by the cleaning loses its key, and the rule survives if another condition is
  // left: "geoip:ru" with port 443 becomes a rule on the port alone. With nothing but the
  // outboundTag left the rule is dropped, since without a condition it would match all traffic.
  // The geosite prefix is found in any letter case, and "geoip:private" is kept.
  const Case cases[] = {
      {"only geosite entries", R"({"outboundTag":"direct","domain":["geosite:ru","GEOSITE:cn"]})",
       nullptr},
      {"geosite and full", R"({"outboundTag":"direct","domain":["geosite:ru","full:a.example"]})",
       R"({"outboundTag":"direct","domain":["full:a.example"]})"},
      {"geoip private kept whole", R"({"outboundTag":"direct","ip":["geoip:private"]})",
       R"({"outboundTag":"direct","ip":["geoip:private"]})"},
      {"country geoip with port", R"({"outboundTag":"direct","ip":["geoip:ru"],"port":"443"})",
       R"({"outboundTag":"direct","port":"443"})"},
      {"non-list value", R"({"outboundTag":"direct","domain":"geosite:ru","inboundTag":["in"]})",
       R"({"outboundTag":"direct","inboundTag":["in"]})"},
      {"no lists at all", R"({"outboundTag":"direct","network":"udp"})",
       R"({"outboundTag":"direct","network":"udp"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cleanGeoEntries(parse(c.rule));
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
    } else {
      // Ends the test here on an empty optional, before the next line dereferences it.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, parse(c.want));
    }
  }
}

// A panel document without balancers and with three proxy outbounds.
const char* kPanel = R"({
  "outbounds":[
    {"protocol":"vless","tag":"de","settings":{"address":"de.example"}},
    {"protocol":"vless","tag":"nl","settings":{"address":"nl.example"}},
    {"protocol":"trojan","settings":{"address":"fi.example"}},
    {"protocol":"freedom","tag":"direct","settings":{"domainStrategy":"UseIP"}},
    {"protocol":"blackhole","tag":"adblock"}],
  "routing":{"domainMatcher":"mph","rules":[
    {"type":"field","domain":["geosite:ru","full:ya.example"],"outboundTag":"direct"},
    {"type":"field","domain":["ads.example"],"outboundTag":"adblock"},
    {"type":"field","domain":["nl.only"],"outboundTag":"nl"},
    {"type":"field","domain":["b.example"],"balancerTag":"bal"},
    {"type":"field","network":"tcp,udp","outboundTag":"de"}]}})";

// Each case builds for one of the three proxy outbounds and expects the other two gone, along with
// the rules that point at them. The rule towards "bal" goes in each case, as the panel has no such
// balancer.
TEST(BuildXraySidecarForRootOutbound, KeepsRulesTowardsKeptOutbounds) {
  Json panelDoc = parse(kPanel);
  const auto& outbounds = panelDoc["outbounds"];
  struct Case {
    int index;
    const char* tag;
    const char* extraRules;  // kept rules beyond the two shared ones
  };
  // The extra rule is spliced into the middle of a JSON array, so its text has to end with a
  // comma.
  const Case cases[] = {{0, "de", ""},
                        {1, "nl", R"({"type":"field","domain":["nl.only"],"outboundTag":"nl"},)"},
                        {2, "proxy", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    Json doc = parse(buildXraySidecarForRootOutbound(panelDoc, outbounds[c.index]));
    // The trojan outbound at index 2 has no tag of its own and is expected under "proxy"; the
    // other two keep theirs.
    Json own = outbounds[c.index];
    own["tag"] = c.tag;
    // The panel's freedom outbound already holds the tag "direct", so no second one is added. Its
    // blackhole is tagged "adblock", so a "block" outbound is still appended.
    Json wantOutbounds = Json::array(
        {own, outbounds[3], outbounds[4], parse(R"({"protocol":"blackhole","tag":"block"})")});
    EXPECT_EQ(doc["outbounds"], wantOutbounds);
    // "geosite:ru" is gone from the first rule while "full:ya.example" keeps that rule alive. The
    // panel's own tcp,udp rule towards "de" is replaced by one catch-all towards the chosen
    // outbound, placed after the private-address rule.
    Json wantRouting = parse(std::string(R"({"domainStrategy":"AsIs","domainMatcher":"mph","rules":[
        {"type":"field","domain":["full:ya.example"],"outboundTag":"direct"},
        {"type":"field","domain":["ads.example"],"outboundTag":"adblock"},)") +
                             c.extraRules + R"(
        {"type":"field","ip":["geoip:private"],"outboundTag":"direct"},
        {"type":"field","network":"tcp,udp","outboundTag":")" +
                             c.tag + R"("}]})");
    EXPECT_EQ(doc["routing"], wantRouting);
    EXPECT_EQ(doc["inbounds"], Json::array({parse(kSocksInbound)}));
    EXPECT_FALSE(doc.contains("dns"));
  }
}

TEST(BuildXraySidecarForRootOutbound, WithoutRulesGivesTheSkeleton) {
  Json panelDoc = parse(R"({"outbounds":[{"protocol":"vless","tag":"a"}],"routing":{"rules":[]}})");
  // Compares the written texts, not parsed values, so the two builders must agree on the form as
  // well as the content.
  EXPECT_EQ(buildXraySidecarForRootOutbound(panelDoc, panelDoc["outbounds"][0]),
            buildXraySidecarFromXrayOutbound(&panelDoc["outbounds"][0]));
}

TEST(BuildXraySidecarFromRoot, SanitisesTheRouting) {
  struct Case {
    const char* name;
    const char* routing;
    const char* want;
  };
  // A fallback to "direct" or, in any letter case, "block" is replaced by the first selector: b1
  // gets "de" and b2 gets "nl". A missing one is filled the same way, so b3 gets "fi", while b4
  // keeps "nl" and b5 has no selector to take. The tcp,udp rule moves from first to last so that
  // it cannot hide the rules behind it, and the rule with just an outboundTag is dropped.
  const Case cases[] = {
      {"balancer fallbacks and catch-all last",
       R"({"domainMatcher":"hybrid","domainStrategy":"IPIfNonMatch","balancers":[
           {"tag":"b1","selector":["de","nl"],"fallbackTag":"direct"},
           {"tag":"b2","selector":["nl"],"fallbackTag":"Block"},
           {"tag":"b3","selector":["fi"]},
           {"tag":"b4","selector":["de"],"fallbackTag":"nl"},
           {"tag":"b5","selector":[],"fallbackTag":"direct"},"junk"],
           "rules":[{"type":"field","network":"tcp,udp","balancerTag":"b1"},
                    {"type":"field","domain":["geosite:ru"],"outboundTag":"direct"},
                    {"type":"field","ip":["geoip:private","geoip:ru"],"outboundTag":"direct"},
                    {"type":"field","outboundTag":"de"}]})",
       R"({"domainMatcher":"hybrid","domainStrategy":"AsIs","balancers":[
           {"tag":"b1","selector":["de","nl"],"fallbackTag":"de"},
           {"tag":"b2","selector":["nl"],"fallbackTag":"nl"},
           {"tag":"b3","selector":["fi"],"fallbackTag":"fi"},
           {"tag":"b4","selector":["de"],"fallbackTag":"nl"},
           {"tag":"b5","selector":[],"fallbackTag":"direct"}],
           "rules":[{"type":"field","ip":["geoip:private"],"outboundTag":"direct"},
                    {"type":"field","network":"tcp,udp","balancerTag":"b1"}]})"},
      {"no rules left", R"({"balancers":[],"rules":[{"domain":["geosite:ru"],"outboundTag":"x"}]})",
       R"({"domainStrategy":"AsIs","rules":[
           {"type":"field","ip":["geoip:private"],"outboundTag":"direct"},
           {"type":"field","network":"tcp,udp","outboundTag":"proxy"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json panelDoc = {{"outbounds", parse(R"([{"protocol":"vless","tag":"de"}])")},
                     {"routing", parse(c.routing)},
                     {"observatory", {{"subjectSelector", {"de"}}}},
                     {"dns", {{"servers", {"1.1.1.1"}}}}};
    Json doc = parse(buildXraySidecarFromRoot(panelDoc));
    EXPECT_EQ(doc["routing"], parse(c.want));
    EXPECT_EQ(doc["outbounds"], panelDoc["outbounds"]);
    // The observatory is carried over as it is, whereas the panel's dns part is left out.
    EXPECT_EQ(doc["observatory"], panelDoc["observatory"]);
    EXPECT_FALSE(doc.contains("dns"));
    EXPECT_FALSE(doc.contains("burstObservatory"));
  }
  // An empty outbound list gives no document at all. One outbound without a routing part gives a
  // document that has no routing either.
  EXPECT_EQ(buildXraySidecarFromRoot(parse(R"({"outbounds":[]})")), "");
  EXPECT_FALSE(parse(buildXraySidecarFromRoot(parse(R"({"outbounds":[{}]})"))).contains("routing"));
}

TEST(IsGenericXrayTag, Table) {
  // Blank tags and stock words count as generic in any letter case, also with a number behind a
  // dash, as in "proxy-1".
  for (const char* tag : {"", "  ", "proxy", "PROXY", "agentout", "fragment", "dns-out", "proxy-1",
                          "outbound-3", "Outbound"}) {
    EXPECT_TRUE(isGenericXrayTag(tag)) << tag;
  }
  // The whole tag has to match: a stock word inside a longer name, as in "my-proxy" or "de
  // outbound", does not make it generic.
  for (const char* tag : {"nl-1", "proxyx", "my-proxy", "de outbound"}) {
    EXPECT_FALSE(isGenericXrayTag(tag)) << tag;
  }
}

}  // namespace
}  // namespace app
