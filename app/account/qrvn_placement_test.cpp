// Own-protocol host placement and the site rules the hosts borrow from their neighbours, and the
// panel client's pure steps: the subscription identifier, the address and redirect rules, the
// reply mapping and the sidecar document of an own-protocol profile.
#include "app/account/qrvn_placement.h"

#include <gtest/gtest.h>

#include "app/account/qrvn_panel.h"
#include "app/core/test_util.h"
#include "app/synth/synth_sidecar.h"
#include "qrvn/v3/available.h"

namespace app {
namespace {

Profile plain(const std::string& name, const std::string& xray = "") {
  Profile p;
  p.id = "id-" + name;
  p.name = name;
  p.type = "trojan";
  p.xrayJson = xray;
  return p;
}

Profile own(const std::string& name, const std::string& after, int64_t afterIndex = 0) {
  Profile p;
  p.name = name;
  p.type = "qrvn";
  p.server = "10.0.0.1";
  p.port = 443;
  QrvnParams q;
  q.transport = "QRVN-V1";
  q.vless = "v";
  q.after = after;
  q.afterIndex = afterIndex;
  p.xrayJson = qrvnXrayJSON(p, q);
  p.qrvn = q;
  return p;
}

std::vector<std::string> names(const std::vector<Profile>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.name);
  return out;
}

// A neighbour's document: a domain rule to a freedom outbound tagged "out-direct", a block rule,
// a rule with a balancer, one with only meta keys, and one to a proxy tagged "direct".
const std::string kNeighbour = R"({"outbounds":[
  {"tag":"proxy","protocol":"vless"},{"tag":"out-direct","protocol":"freedom"},
  {"tag":"ads","protocol":"blackhole"},{"tag":"direct","protocol":"vmess"}],
 "routing":{"rules":[
  {"type":"field","domain":["domain:ru"],"outboundTag":"out-direct"},
  {"type":"field","domain":["geosite:ads"],"outboundTag":"ADS"},
  {"type":"field","domain":["x.example"],"balancerTag":"b","outboundTag":"out-direct"},
  {"type":"field","network":"tcp","outboundTag":"out-direct"},
  {"type":"field","ip":["1.1.1.1"],"outboundTag":"direct"}]}})";

TEST(QrvnPlacement, PositionsFollowAfterThenAfterIndex) {
  struct Case {
    std::string name;
    std::vector<Profile> base, hosts;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"named, empty, unknown with a large index",
       {plain("A"), plain("B"), plain("C")},
       {own("X", "B"), own("Y", ""), own("Z", "nothing", 7)},
       {"Y", "A", "B", "X", "C", "Z"}},
      {"same after keeps the panel's order",
       {plain("A"), plain("B")},
       {own("X1", "A"), own("X2", "A")},
       {"A", "X1", "X2", "B"}},
      {"a name given twice places after the first",
       {plain("A"), plain("B"), plain("A")},
       {own("X", "A")},
       {"A", "X", "B", "A"}},
      {"a negative index goes first; an empty after ignores the index",
       {plain("A"), plain("B")},
       {own("N", "none", -3), own("E", "", 2)},
       {"N", "E", "A", "B"}},
      {"earlier own-protocol entries leave the base list",
       {own("Old", ""), plain("A"), own("Old2", "A")},
       {own("New", "A")},
       {"A", "New"}},
      {"no hosts: the list as it was, own-protocol entries included",
       {own("Old", ""), plain("A")},
       {},
       {"Old", "A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(placeQrvn(c.base, c.hosts)), c.want);
  }
}

TEST(QrvnPlacement, SiteRulesComeFromTheNeighbour) {
  auto rules = siteRules(kNeighbour);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], parse(R"({"type":"field","domain":["domain:ru"],"outboundTag":"direct"})"));
  EXPECT_EQ(rules[1], parse(R"({"type":"field","domain":["geosite:ads"],"outboundTag":"block"})"));
  EXPECT_TRUE(siteRules("").empty());
  EXPECT_TRUE(siteRules("[1]").empty());

  // Placed after the neighbour: its rules, then the private-address and catch-all rules.
  auto placed = placeQrvn({plain("A"), plain("B", kNeighbour)}, {own("X", "B")});
  ASSERT_EQ(names(placed), (std::vector<std::string>{"A", "B", "X"}));
  auto doc = parse(placed[2].xrayJson);
  const auto& got = doc["routing"]["rules"];
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["outboundTag"], "direct");
  EXPECT_EQ(got[1]["outboundTag"], "block");
  EXPECT_TRUE(isPrivateIPRule(got[2]));
  EXPECT_EQ(got[3]["outboundTag"], "proxy");
  // Before it (position 0): the first entry with rules serves as the source.
  placed = placeQrvn({plain("A"), plain("B", kNeighbour)}, {own("Y", "")});
  EXPECT_EQ(parse(placed[0].xrayJson)["routing"]["rules"].size(), 4u);
  // No entry with rules: the document as the panel client made it.
  const Profile y = own("Y", "");
  placed = placeQrvn({plain("A")}, {y});
  EXPECT_EQ(placed[0].xrayJson, y.xrayJson);
}

TEST(QrvnPlacement, PrivateAddressRuleHasExactlyThreeKeys) {
  EXPECT_TRUE(
      isPrivateIPRule(parse(R"({"type":"field","ip":["geoip:private"],"outboundTag":"direct"})")));
  EXPECT_FALSE(isPrivateIPRule(
      parse(R"({"type":"field","ip":["geoip:private"],"outboundTag":"direct","port":"53"})")));
  EXPECT_FALSE(isPrivateIPRule(parse(R"({"type":"field","ip":["geoip:private","10.0.0.0/8"],
      "outboundTag":"direct"})")));
  // A rule of the own document with a fourth key is dropped when site rules come in.
  std::string config = R"({"routing":{"rules":[
    {"type":"field","ip":["geoip:private"],"outboundTag":"direct","port":"53"},
    {"type":"field","ip":["geoip:private"],"outboundTag":"direct"},
    {"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})";
  auto doc = parse(withSiteRules(config, kNeighbour));
  EXPECT_EQ(doc["routing"]["rules"].size(), 4u);
  EXPECT_EQ(withSiteRules("not json", kNeighbour), "not json");
  EXPECT_EQ(withSiteRules(R"({"routing":[]})", kNeighbour), R"({"routing":[]})");
}

TEST(QrvnPanel, SubscriptionIdentifier) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://s.example/sub/AbC123/clash", "AbC123"},
      {"https://s.example/sub/AbC123/CLASH", "AbC123"},
      {"https://s.example/sub/AbC123", "AbC123"},
      {"https://s.example/json", "json"},
      {"https://s.example//a//", "a"},
      {"https://s.example/", ""},
      {"%zz", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(qrvnShortUUID(url), want) << url;
}

TEST(QrvnPanel, AddressesAndRedirects) {
  const std::vector<std::pair<std::string, std::string>> panels = {
      {"https://panel.example", ""},
      {"http://localhost:8080", ""},
      {"http://127.0.0.1", ""},
      {"http://[::1]:9", ""},
      {"http://10.0.0.1", std::string(kErrQrvnNeedsHTTPS)},
      {"ftp://panel.example", std::string(kErrQrvnNeedsHTTPS)},
      {"https://user@panel.example", std::string(kErrQrvnInvalidPanel)},
      {"https://panel.example/#x", std::string(kErrQrvnInvalidPanel)},
      {"https:///path", std::string(kErrQrvnInvalidPanel)},
      {"mailto:a@b", std::string(kErrQrvnInvalidPanel)},
  };
  for (const auto& [panel, want] : panels) {
    auto u = kit::url::Parse(panel);
    auto st = validateQrvnPanelURL(u ? &*u : nullptr);
    EXPECT_EQ(st ? "" : st.error().Message(), want) << panel;
  }
  std::vector<std::string> via = {"https://p.example/a"};
  EXPECT_EQ(qrvnCheckRedirect("http://127.0.0.1/x", via).error().Message(), kErrQrvnDowngrade);
  EXPECT_TRUE(qrvnCheckRedirect("http://127.0.0.1/x", {"http://localhost/a"}));
  EXPECT_TRUE(qrvnCheckRedirect("https://q.example/x", via));
  EXPECT_EQ(qrvnCheckRedirect("https://q.example/x", std::vector<std::string>(10, "https://p"))
                .error()
                .Message(),
            kErrQrvnTooManyRedirects);
  // QRVN-V3 is offered exactly where the ICMP socket it needs can be opened.
  EXPECT_EQ(qrvnV3Available(), qrvn::v3::Available());
  EXPECT_EQ(qrvnCapabilities(), qrvnV3Available() ? "QRVN-V1,QRVN-V2,QRVN-V2-QUIC,QRVN-V3"
                                                  : "QRVN-V1,QRVN-V2,QRVN-V2-QUIC");
}

TEST(QrvnPanel, SidecarDocumentCarriesOneRuntimeEntry) {
  Profile p;
  p.server = "10.9.0.1";
  p.port = 25565;
  QrvnParams q{"", "h1", "mc.example", "S0VZ", 763, "player", "0011", "5ec7", "vless-id", "", 0};
  auto doc = parse(qrvnXrayJSON(p, q));
  ASSERT_EQ(doc["qrvn"].size(), 1u);
  EXPECT_EQ(doc["qrvn"][0], parse(R"({"transport":"QRVN-V1","tag":"qrvn","server":"10.9.0.1",
      "port":25565,"host":"mc.example","protocol":763,"username":"player","serverKey":"S0VZ",
      "deviceId":"0011","deviceSecret":"5ec7"})"));
  const std::string text = qrvnXrayJSON(p, q);
  EXPECT_NE(text.find(R"("port":"__QRVN_PORT_qrvn__")"), std::string::npos);
  bool proxy = false;
  for (const auto& ob : doc["outbounds"]) {
    if (ob["tag"] != "proxy") continue;
    proxy = true;
    EXPECT_EQ(ob["protocol"], "vless");
    EXPECT_EQ(ob["settings"]["vnext"][0]["address"], "127.0.0.1");
    EXPECT_EQ(ob["settings"]["vnext"][0]["users"][0]["id"], "vless-id");
    EXPECT_EQ(ob["streamSettings"], parse(R"({"network":"raw","security":"none"})"));
  }
  EXPECT_TRUE(proxy);
  q.transport = "QRVN-V4";
  EXPECT_EQ(qrvnXrayJSON(p, q), "");
}

TEST(QrvnPanel, ReplyMapping) {
  // The label when set, keys in any letter case, hosts that are not objects skipped.
  auto hosts = decodeQrvnHosts(R"({"VERSION":1,"label":" Team ","vless":"v","device":{"id":"d"},
      "hosts":[1,{"address":"a","serverKey":"k","transport":null,"Name":"N","PORT":"443"}]})");
  ASSERT_TRUE(hosts) << hosts.error().Message();
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ((*hosts)[0].description, "Team");
  EXPECT_EQ((*hosts)[0].name, "N");
  EXPECT_EQ((*hosts)[0].port, 443);
  EXPECT_FALSE((*hosts)[0].id.empty());
  // No vless identifier: nothing, and no error; an array is not a reply.
  hosts = decodeQrvnHosts(R"({"version":1,"vless":"","device":{},"hosts":[{"address":"a",
      "serverKey":"k"}]})");
  ASSERT_TRUE(hosts);
  EXPECT_TRUE(hosts->empty());
  EXPECT_FALSE(decodeQrvnHosts("[]"));
  EXPECT_EQ(decodeQrvnHosts("null").error().Message(), kErrQrvnUnknownFormat);
}

TEST(QrvnPanel, UnreachablePanelKeepsThePreviousHosts) {
  std::vector<std::string> logged;
  Profile old = own("Old", "A");
  Profile stray = plain("Stray");
  stray.type = "qrvn";  // no parameters: not kept
  // A plain-http panel elsewhere than loopback is refused before any request.
  auto got = withQrvn({plain("A"), plain("B")}, " http://10.0.0.1 ",
                      "https://s.example/sub/secret-id", "install", {old, stray, plain("A")},
                      nullptr, [&](std::string_view l) { logged.emplace_back(l); });
  EXPECT_EQ(names(got), (std::vector<std::string>{"A", "Old", "B"}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "QRVN panel unavailable, keeping previous hosts: " + std::string(kErrQrvnNeedsHTTPS));
  // Not an http(s) address: the profiles unchanged, nothing logged.
  got = withQrvn({plain("A")}, "panel.example", "https://s.example/sub/x", "install", {old},
                 nullptr, [&](std::string_view l) { logged.emplace_back(l); });
  EXPECT_EQ(names(got), std::vector<std::string>{"A"});
  EXPECT_EQ(logged.size(), 1u);
}

TEST(QrvnPanel, LogLinesLoseURLPaths) {
  EXPECT_EQ(redactURLsIn(R"(GET "https://p.example:8443/api/client/sub/secret?x=1": EOF)"),
            R"(GET "https://p.example:8443": EOF)");
  EXPECT_EQ(redactURLsIn("to http://h/a and https://g/b."), "to http://h and https://g");
  EXPECT_EQ(redactURLsIn("no address"), "no address");
}

}  // namespace
}  // namespace app
