/*
 * Checks the request decoders, the mode list and the traffic tracker by calling them directly,
 * with no server or socket. Routing and access rules are driven by tables whose rows are
 * independent of one another, while the remaining tests build a small input and compare the exact
 * result. JSON output is checked as text, so key order and escaping are part of what is tested.
 */
#include "pelorix/experimental/clashapi/request.h"

#include <gtest/gtest.h>

#include "pelorix/experimental/clashapi/server.h"
#include "pelorix/experimental/clashapi/trafficontrol/manager.h"

namespace pelorix::experimental::clashapi {
namespace {

// The rows pair near misses: the same "/ui" target with and without the dashboard, a known path
// with a wrong method, and a well-formed next to a malformed percent escape, where the latter
// keeps "a%zzb" as sent.
TEST(Route, TableOfPaths) {
  struct Case {
    std::string method, target;
    bool ui;
    Route route;
    std::string name;
  } cases[] = {
      {"GET", "/", false, Route::kHello, ""},
      {"GET", "/configs/", false, Route::kGetConfigs, ""},
      {"DELETE", "/configs", false, Route::kMethodNotAllowed, ""},
      {"GET", "/proxies/a%20b", false, Route::kGetProxy, "a b"},
      {"GET", "/proxies/a%zzb", false, Route::kGetProxy, "a%zzb"},
      {"GET", "/proxies/x/delay?timeout=5", false, Route::kGetProxyDelay, "x"},
      {"PUT", "/proxies/select", false, Route::kUpdateProxy, "select"},
      {"GET", "/group/g/delay", false, Route::kGetGroupDelay, "g"},
      {"DELETE", "/connections/abc", false, Route::kCloseConnection, "abc"},
      {"POST", "/providers/proxies/p/healthcheck", false, Route::kProviderByName, ""},
      {"GET", "/providers/rules", false, Route::kGetRuleProviders, ""},
      {"POST", "/cache/fakeip/flush", false, Route::kFlushFakeIP, ""},
      {"GET", "/ui", false, Route::kNotFound, ""},
      {"GET", "/ui", true, Route::kUIRedirect, ""},
      {"GET", "/ui/index.html", true, Route::kUIFile, ""},
      {"GET", "/nothing", false, Route::kNotFound, ""},
  };
  for (const auto& c : cases) {
    auto m = MatchRoute(c.method, c.target, c.ui);
    EXPECT_EQ(m.route, c.route) << c.method << " " << c.target;
    EXPECT_EQ(m.name, c.name) << c.target;
  }
}

TEST(Access, SecretAndOrigin) {
  // Fills the header map directly, so the names have to be written in lower case, as
  // Request::Header looks them up.
  auto req = [](std::map<std::string, std::string> h) {
    Request r;
    r.header = std::move(h);
    return r;
  };
  kit::url::Values token = kit::url::ParseQuery("token=s3cret");
  kit::url::Values wrong = kit::url::ParseQuery("token=nope");
  kit::url::Values none;
  struct Case {
    const char* name;
    Request r;
    // Points at the query values declared above, which must outlive the table.
    const kit::url::Values* q;
    bool ok;
  } cases[] = {
      {"no header", req({}), &none, false},
      {"lower-case scheme", req({{"authorization", "bearer s3cret"}}), &none, false},
      {"bearer", req({{"authorization", "Bearer s3cret"}}), &none, true},
      {"wrong secret", req({{"authorization", "Bearer s3cre"}}), &none, false},
      {"websocket token", req({{"upgrade", "websocket"}}), &token, true},
      {"wrong token beats header",
       req({{"upgrade", "websocket"}, {"authorization", "Bearer s3cret"}}), &wrong, false},
      {"not an upgrade: token ignored", req({{"upgrade", "WebSocket"}}), &token, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Authorized(c.r, *c.q, "s3cret"), c.ok) << c.name;
  // With no secret configured, a request carrying nothing is accepted.
  EXPECT_TRUE(Authorized(req({}), none, ""));

  AccessPolicy none_allowed;
  AccessPolicy some;
  some.allowed_origins = {"http://dash.example", "https://*.panel.test"};
  struct OriginCase {
    std::map<std::string, std::string> h;
    const AccessPolicy* p;
    OriginCheck want;
  } origins[] = {
      {{}, &none_allowed, OriginCheck::kSameOrNone},
      {{{"origin", "http://127.0.0.1:9090"}, {"host", "127.0.0.1:9090"}}, &none_allowed,
       OriginCheck::kSameOrNone},
      {{{"origin", "http://evil.example"}, {"host", "127.0.0.1:9090"}}, &none_allowed,
       OriginCheck::kRefused},
      {{{"origin", "HTTP://Dash.Example"}}, &some, OriginCheck::kAllowed},
      {{{"origin", "https://a.panel.test"}}, &some, OriginCheck::kAllowed},
      {{{"origin", "https://panel.test.evil"}}, &some, OriginCheck::kRefused},
  };
  for (const auto& o : origins) EXPECT_EQ(CheckOrigin(req(o.h), *o.p), o.want);
}

TEST(Decode, NumbersAndBodies) {
  // The bounds are inclusive: 32767 is INT16_MAX itself. The same text "40000" then fails or
  // passes by range alone.
  EXPECT_EQ(ParseInteger("32767", INT16_MIN, INT16_MAX), 32767);
  EXPECT_FALSE(ParseInteger("40000", INT16_MIN, INT16_MAX));
  EXPECT_EQ(ParseInteger("40000", INT32_MIN, INT32_MAX), 40000);
  EXPECT_FALSE(ParseInteger("1e3", INT32_MIN, INT32_MAX));
  EXPECT_FALSE(ParseInteger("", INT32_MIN, INT32_MAX));
  // Reading stops after the first JSON value, so an unknown key and text after the closing brace
  // do no harm.
  EXPECT_EQ(DecodeUpdateProxy(R"({"name":"a","x":1} trailing)"), "a");
  EXPECT_FALSE(DecodeUpdateProxy(R"({"name":1})"));
  EXPECT_FALSE(DecodeConfigPatch(R"({"port":"7890"})"));
  EXPECT_EQ(DecodeConfigPatch(R"({"mode":"direct","log-level":"debug"})")->mode, "direct");
  EXPECT_FALSE(DecodeConfigPatch("not json"));
}

TEST(ModeList, RulesNameTheModes) {
  option::Options o;
  o.route.emplace();
  auto rule = [](const std::string& mode) {
    option::Rule r;
    r.type = "default";
    r.default_options.raw.clash_mode = mode;
    return r;
  };
  // Its mode sits one level down, so "Game" reaches the result only if logical rules are entered.
  option::Rule logical;
  logical.type = "logical";
  logical.logical_options.raw.rules = {rule("Game")};
  o.route->rules = {rule("Direct"), rule("Global"), rule("Proxy"), logical, rule("rule")};
  o.dns.emplace();
  option::DNSRule d;
  d.type = "default";
  d.default_options.raw.clash_mode = "direct";
  option::DNSRule g = d;
  g.default_options.raw.clash_mode = "Global";
  o.dns->raw.rules = {d, g};
  // Custom names sort by byte value, upper case before lower, giving Game, Proxy, direct, rule.
  // "Global" is named by both a route and a DNS rule but appears once, and it precedes "Direct"
  // although the rules name them the other way round.
  EXPECT_EQ(CalculateClashModeList(o),
            (std::vector<std::string>{"Game", "Proxy", "direct", "rule", "Global", "Direct"}));
  EXPECT_TRUE(CalculateClashModeList(option::Options{}).empty());
}

TEST(Tracker, CountsAndJSON) {
  auto manager = trafficontrol::Manager::New();
  // One more than the 1000 entries the closed list is expected to keep, so a missing cap would
  // show as 1001.
  for (int i = 0; i < 1001; ++i) {
    trafficontrol::TrackerMetadata m;
    m.id = trafficontrol::NewUUID();
    manager->Join(m.id, {});
    manager->Leave(m);
    manager->Leave(m);  // twice: one entry
  }
  EXPECT_EQ(manager->ClosedConnections().size(), 1000u);
  auto id = trafficontrol::NewUUID();
  EXPECT_EQ(trafficontrol::ParseUUID(trafficontrol::UUIDString(id)), id);
  // Text that isn't a UUID gives the default value and not an error.
  EXPECT_EQ(trafficontrol::ParseUUID("not-a-uuid"), trafficontrol::UUID{});

  trafficontrol::TrackerMetadata m;
  m.metadata.inbound_type = "mixed";
  m.metadata.inbound = "in-1";
  m.metadata.network = "tcp";
  m.metadata.domain = "a<b>&.example";
  m.metadata.destination = kit::net::Socksaddr(kit::net::IpAddr::V4(1, 2, 3, 4), 443);
  m.metadata.process_info = adapter::ProcessInfo{"/usr/bin/curl", "", "", 0};
  m.rule = "final";
  m.chain = {"n", "select"};
  auto text = trafficontrol::WriteJSON(m.ToJSON());
  EXPECT_NE(text.find(R"("host":"a\u003cb\u003e\u0026.example")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("destinationPort":"443")"), std::string::npos);
  EXPECT_NE(text.find(R"x("processPath":"/usr/bin/curl (0)")x"), std::string::npos);
  EXPECT_NE(text.find(R"("type":"mixed/in-1")"), std::string::npos);
  // A prefix test that fixes the start of the object: "chains", "download", "id", in alphabetical
  // order, with the chain's elements in the order they were stored.
  EXPECT_EQ(text.rfind(R"({"chains":["n","select"],"download":0,"id":)", 0), 0u) << text;
  // Every connection joined above has left, so the snapshot lists none, although 1000 remain in
  // the closed list.
  EXPECT_EQ(trafficontrol::WriteJSON(manager->TakeSnapshot().ToJSON()).rfind(
                R"({"connections":[],"downloadTotal":0,"memory":)", 0),
            0u);
}

}  // namespace
}  // namespace pelorix::experimental::clashapi
