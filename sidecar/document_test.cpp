// Reading documents: comments, the private-address expansion, the memory-limit entry, and the
// own-protocol preparation with its starter.
#include "sidecar/document.h"

#include <gtest/gtest.h>

#include "sidecar/qrvn.h"
#include "sidecar/test_util.h"

namespace sidecar {
namespace {

// The expected expansion as compact JSON text, in the order of kPrivateNetworks. The cases below
// cut off its first or last bracket to splice further items in.
const std::string kNine =
    R"(["10.0.0.0/8","100.64.0.0/10","127.0.0.0/8","169.254.0.0/16","172.16.0.0/12",)"
    R"("192.168.0.0/16","::1/128","fc00::/7","fe80::/10"])";

TEST(Parse, CommentsMarkAndTrailingText) {
  // Covers the mark, all three comment forms, a "//" inside a string that must stay, and text
  // after the closing brace that must be ignored.
  auto doc = Parse("\xEF\xBB\xBF// head\n{\"a\": \"x // y\", # note\n \"b\": /* c */ 1} tail");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(*doc, J(R"({"a":"x // y","b":1})"));
  EXPECT_FALSE(Parse("[1]"));
  EXPECT_FALSE(Parse("{"));
}

TEST(ExpandGeoPrivate, Table) {
  // Becomes kNine with "!" before each network, the result expected for an odd count of bangs.
  std::string bang = kNine;
  // Stops at each quote in turn. An opening quote is followed by a digit, ":" or "f" and gets the
  // "!"; a closing one is followed by "," or "]" and is passed. Stepping by two cannot skip an
  // opening quote, since a closing quote and its comma are exactly two characters.
  for (size_t p = 0; (p = bang.find("\"", p)) != std::string::npos; p += 2) {
    if (p + 1 < bang.size() && (isdigit(bang[p + 1]) || bang[p + 1] == ':' || bang[p + 1] == 'f')) {
      bang.insert(p + 1, "!");
    }
  }
  struct Case {
    std::string in, want;
  };
  // Beyond the bang counts, these pin three limits: a comma-separated text without the token stays
  // one string, a list without it stays as it is, and an object under "ip" is not searched.
  const std::vector<Case> cases = {
      {R"({"ip":"geoip:private"})", R"({"ip":)" + kNine + "}"},
      {R"({"ip":"!geoip:private"})", R"({"ip":)" + bang + "}"},
      {R"({"ip":"!!geoip:private"})", R"({"ip":)" + kNine + "}"},
      {R"({"ip":"! GeoIP:Private"})", R"({"ip":)" + bang + "}"},
      {R"({"source":"geoip:private, 192.0.2.1"})",
       R"({"source":)" + kNine.substr(0, kNine.size() - 1) + R"(,"192.0.2.1"]})"},
      {R"({"source":"192.0.2.1,192.0.2.2"})", R"({"source":"192.0.2.1,192.0.2.2"})"},
      {R"({"ip":["geoip:cn","geoip:private"]})", R"({"ip":["geoip:cn",)" + kNine.substr(1) + "}"},
      {R"({"ip":["geoip:cn"]})", R"({"ip":["geoip:cn"]})"},
      {R"({"a":[{"IP":"geoip:private","sourceIP":["geoip:private"],"unexpectedIPs":"geoip:private"}]})",
       R"({"a":[{"IP":)" + kNine + R"(,"sourceIP":)" + kNine + R"(,"unexpectedIPs":)" + kNine +
           "}]}"},
      {R"({"ip":{"x":{"ip":"geoip:private"}}})", R"({"ip":{"x":{"ip":"geoip:private"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = ExpandGeoPrivate(c.in);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(J(*out), J(c.want));
  }
}

TEST(ExpandGeoPrivate, CompactSortedAndCommentFree) {
  auto out = ExpandGeoPrivate("\xEF\xBB\xBF{ \"b\": 1e2, // c\n \"a\": [1.50] }");
  ASSERT_TRUE(out);
  // Compared as text, since spacing, member order and number spelling are what is tested here.
  EXPECT_EQ(*out, R"({"a":[1.50],"b":1e2})");
  EXPECT_EQ(*ExpandGeoPrivate("  \n "), "  \n ");
  EXPECT_FALSE(ExpandGeoPrivate("[1]"));
  EXPECT_FALSE(ExpandGeoPrivate("{oops"));
}

TEST(MemoryLimit, Values) {
  struct Case {
    std::string env;
    int64_t want;
  };
  // Each env value is pasted into the document as raw JSON, so the inner quotes decide whether the
  // number or the text branch of MemoryLimit runs.
  for (const auto& c : std::vector<Case>{{R"(104857600)", 104857600},
                                         {R"("104857600")", 104857600},
                                         {R"(" 42 ")", 42},
                                         {R"(1.9e3)", 1900},
                                         {R"("100MiB")", 0},
                                         {R"(0)", 0},
                                         {R"(-5)", 0},
                                         {R"(true)", 0}}) {
    SCOPED_TRACE(c.env);
    EXPECT_EQ(MemoryLimit(R"({"env":{"GOMEMLIMIT":)" + c.env + "}}"), c.want);
  }
  EXPECT_EQ(MemoryLimit(R"({"env":"x"})"), 0);
  // The same entry without the comment line would give 5.
  EXPECT_EQ(MemoryLimit("// c\n{\"env\":{\"GOMEMLIMIT\":5}}"), 0);  // standard JSON only
}

TEST(ProxyTarget, BalancerElseFirstServerOutbound) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // The mixed-case "Blackhole" checks that protocols are compared without regard to case, and the
  // untagged vless outbound that a match without a tag gives an empty text.
  for (const auto& c : std::vector<Case>{
           {R"({"outbounds":[{"tag":"d","protocol":"freedom"},{"tag":"p","protocol":"vless"}]})",
            "p"},
           {R"({"outbounds":[{"tag":"b","protocol":"Blackhole"},{"tag":"n","protocol":"dns"},
                {"tag":"l","protocol":"loopback"},{"tag":"t","protocol":"trojan"},
                {"tag":"v","protocol":"vmess"}]})",
            "t"},
           {R"({"outbounds":[{"tag":"p","protocol":"vless"}],
                "routing":{"balancers":[{"tag":"auto","selector":["p"]}]}})",
            "auto"},
           {R"({"outbounds":[{"protocol":"vless"}]})", ""},
           {R"({"outbounds":[{"tag":"d","protocol":"freedom"}]})", ""},
           {R"({"outbounds":"x"})", ""},
           {R"([1])", ""},
       }) {
    SCOPED_TRACE(c.doc);
    // Json::parse is used rather than Parse, which would refuse the "[1]" document before
    // ProxyTarget saw it.
    EXPECT_EQ(ProxyTarget(Json::parse(c.doc)), c.want);
  }
  // The number 1 and the freedom outbound are passed over but still counted, so socks is at
  // position 2.
  EXPECT_EQ(FirstProxyOutbound(
                Json::parse(R"({"outbounds":[1,{"protocol":"freedom"},{"protocol":"socks"}]})")),
            std::optional<size_t>(2));
}

class Qrvn : public ::testing::Test {
 protected:
  // The starter outlives a single test, and those set below capture locals by reference, so it
  // must be cleared before the next test runs.
  void TearDown() override { SetQrvnStarter(nullptr); }
};

// Without a top-level "qrvn" list the text comes back byte for byte: member order is kept, and so
// is the trailing junk.
TEST_F(Qrvn, UnchangedWithoutAList) {
  for (const std::string& doc :
       {std::string(R"({"a":"__QRVN_PORT_x__"})"), std::string(R"({"a":"qrvn"} junk)"),
        std::string(R"({"note":"qrvn","b":2})")}) {
    auto p = PrepareQrvn(doc);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Config(), doc);
  }
}

TEST_F(Qrvn, PortsReplacedAndForwardersStopped) {
  std::vector<std::string> started, stopped;
  // Handed out one per started entry: the two "a" entries get 40000 and 40001, and "b" gets 40002.
  uint16_t next = 40000;
  SetQrvnStarter([&](const Json& entry) -> kit::Result<QrvnForwarder> {
    const std::string tag = entry.value("tag", "");
    if (tag == "bad") return kit::Fail(kit::Error("QRVN: bad server key"));
    started.push_back(tag);
    // The tag is copied because the stop function runs long after this call has returned; the
    // stopped list is declared outside the block and outlives the forwarders.
    return QrvnForwarder{next++, [&stopped, tag] { stopped.push_back(tag); }};
  });
  // Comments are removed before the list is read.
  const std::string doc =
      "{ // own\n \"qrvn\": [{\"tag\":\"a\",\"port\":443},{\"tag\":\"a\"},{\"tag\":\"b\"}],\n"
      " \"outbounds\":[{\"p\":\"__QRVN_PORT_a__\"},{\"p\":\"__QRVN_PORT_b__\"},"
      "{\"p\":\"__QRVN_PORT_c__\"},{\"p\":\"x__QRVN_PORT_a__\"}], \"n\": 1.50}";
  {
    auto p = PrepareQrvn(doc);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Forwarders(), 3u);
    // The first of two entries with the same tag supplies the port, so "a" becomes 40000. A
    // placeholder is replaced by a number only when it is the whole string and its tag is known,
    // and the "qrvn" member is gone from the result.
    EXPECT_EQ(p->Config(),
              R"({"n":1.50,"outbounds":[{"p":40000},{"p":40002},{"p":"__QRVN_PORT_c__"},)"
              R"({"p":"x__QRVN_PORT_a__"}]})");
  }
  EXPECT_EQ(started, (std::vector<std::string>{"a", "a", "b"}));
  // The prepared document was destroyed at the end of the block, which stopped its forwarders in
  // the order they were started.
  EXPECT_EQ(stopped, started);
}

TEST_F(Qrvn, FailureStopsWhatStarted) {
  std::vector<std::string> stopped;
  SetQrvnStarter([&](const Json& entry) -> kit::Result<QrvnForwarder> {
    const std::string tag = entry.value("tag", "");
    if (tag == "bad") return kit::Fail(kit::Error("QRVN: bad server key"));
    return QrvnForwarder{1234, [&stopped, tag] { stopped.push_back(tag); }};
  });
  auto p = PrepareQrvn(R"({"qrvn":[{"tag":"a"},{"tag":"b"},{"tag":"bad"}],"x":"__QRVN_PORT_a__"})");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "QRVN: bad server key");
  // The third entry failed, so both earlier forwarders had to be stopped although no prepared
  // document was handed out.
  EXPECT_EQ(stopped, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Qrvn, BadListsAndNoStarter) {
  // A port given as text is refused as a bad config even though no starter is set.
  auto bad = PrepareQrvn(R"({"qrvn":[{"port":"443"}]})");
  ASSERT_FALSE(bad);
  // Finding the prefix at position 0 makes this a "starts with" check.
  EXPECT_EQ(bad.error().Message().rfind("QRVN: bad config: ", 0), 0u);
  EXPECT_FALSE(PrepareQrvn(R"({"qrvn":{"tag":"a"}})"));
  // A null list counts as present but empty: no starter is needed, yet the member is removed and
  // the document rewritten with sorted names.
  auto empty = PrepareQrvn(R"({"z":1, "qrvn":null,"a":2})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Config(), R"({"a":2,"z":1})");
  auto none = PrepareQrvn(R"({"qrvn":[{"tag":"a"}]})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), kNoQrvnStarter);
}

}  // namespace
}  // namespace sidecar
