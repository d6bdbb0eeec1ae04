// The profile tester: the sidecar test document, and the platform branch against nginx.
#include "app/proftest/proftest.h"

#include <gtest/gtest.h>

#include "kit/json/json.h"
#include "tests/support/nginx.h"
#include "tests/support/command.h"
#include "tests/support/peer.h"
#include "tests/support/proxy_peers.h"

namespace app::proftest {
namespace {

using kit::json::Json;

// Dereferences the parse result unchecked, so it is only for text known to be valid JSON.
// Comparing parsed values keeps the checks below independent of white space and key order.
Json read(const std::string& text) { return *kit::json::Read(text); }

// Each row feeds one document through testXrayConfig and checks which outbound or balancer the
// rewritten routing points at. The rewrite is expected to leave one catch-all rule for tcp and
// udp, whatever rules the input had.
TEST(TestXrayConfig, TargetChoiceAndRewrite) {
  struct Case {
    std::string name;
    std::string doc;
    std::string wantRouting;  // JSON, or "" when an error is expected
    // Compared only when wantRouting is set, so the error rows leave both empty.
    std::string wantOutbounds;
  };
  // In the first row dns and "Freedom" are passed over, which also shows that the protocol match
  // ignores case. The untagged vless entry is then the first proxy and gains the tag "proxy",
  // while vmess keeps "vm". The old rule to "direct" must vanish. In the balancer rows only the
  // first balancer counts: with an empty tag the choice goes back to outbound "a", even though
  // "b2" has a usable tag.
  const std::vector<Case> cases = {
      {"first proxy outbound without a tag becomes proxy",
       R"({"outbounds":[{"protocol":"dns"},{"protocol":"Freedom","tag":"direct"},)"
       R"({"protocol":"vless"},{"protocol":"vmess","tag":"vm"}],)"
       R"("routing":{"rules":[{"type":"field","outboundTag":"direct"}]}})",
       R"({"domainStrategy":"AsIs","rules":[{"network":"tcp,udp","outboundTag":"proxy",)"
       R"("type":"field"}]})",
       R"([{"protocol":"dns"},{"protocol":"Freedom","tag":"direct"},)"
       R"({"protocol":"vless","tag":"proxy"},{"protocol":"vmess","tag":"vm"}])"},
      {"tagged outbound after a non-object",
       R"({"outbounds":[5,{"protocol":"trojan","tag":"t1"}]})",
       R"({"domainStrategy":"AsIs","rules":[{"network":"tcp,udp","outboundTag":"t1",)"
       R"("type":"field"}]})",
       R"([5,{"protocol":"trojan","tag":"t1"}])"},
      {"first balancer wins",
       R"({"outbounds":[{"protocol":"vless","tag":"a"}],"routing":{"balancers":)"
       R"([{"tag":"bal","selector":["a"]},{"tag":"b2"}],"rules":[]}})",
       R"({"balancers":[{"selector":["a"],"tag":"bal"},{"tag":"b2"}],"domainStrategy":"AsIs",)"
       R"("rules":[{"balancerTag":"bal","network":"tcp,udp","type":"field"}]})",
       R"([{"protocol":"vless","tag":"a"}])"},
      {"first balancer without a tag falls back to the outbounds",
       R"({"outbounds":[{"protocol":"vless","tag":"a"}],"routing":{"balancers":)"
       R"([{"tag":""},{"tag":"b2"}]}})",
       R"({"domainStrategy":"AsIs","rules":[{"network":"tcp,udp","outboundTag":"a",)"
       R"("type":"field"}]})",
       R"([{"protocol":"vless","tag":"a"}])"},
      {"only freedom and blackhole",
       R"({"outbounds":[{"protocol":"freedom"},{"protocol":"blackhole"}]})", "", ""},
      {"no outbounds", R"({"outbounds":{}})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = testXrayConfig(c.doc, 23456);
    if (c.wantRouting.empty()) {
      ASSERT_FALSE(out);
      // The exact text matters: a parse failure would also be an error, but not the one these rows
      // are about.
      EXPECT_EQ(out.error().Message(), "в конфигурации нет прокси-сервера");
      continue;
    }
    ASSERT_TRUE(out) << out.error().Message();
    Json doc = read(*out);
    // The whole routing object is compared, so a leftover rule or an unexpected extra key fails
    // the row.
    EXPECT_EQ(doc["routing"], read(c.wantRouting));
    EXPECT_EQ(doc["outbounds"], read(c.wantOutbounds));
  }
}

// The input carries each kind of section the rewrite treats differently: replaced (inbounds, log),
// removed (api, stats, policy, dns) and passed through (env, observatory).
TEST(TestXrayConfig, OneInboundLoggingOffAndSectionsDropped) {
  const std::string doc =
      R"({"log":{"loglevel":"debug"},"api":{},"stats":{},"policy":{},"dns":{"servers":[]},)"
      R"("env":{"xray.memory":"64"},"observatory":{"x":1},)"
      R"("inbounds":[{"tag":"socks-in","port":"__SOCKS_PORT__","protocol":"socks"}],)"
      R"("outbounds":[{"protocol":"vless","tag":"proxy","settings":{"n":9007199254740993}}]})";
  auto out = testXrayConfig(doc, 40001);
  ASSERT_TRUE(out) << out.error().Message();
  // The placeholder port sits in the old inbound. It disappears because that inbound is replaced
  // as a whole, which the new tag "test-in" and the numeric port 40001 below confirm.
  EXPECT_EQ(out->find("__SOCKS_PORT__"), std::string::npos);
  // This works as a test of compact output only because no string in the input contains a space.
  EXPECT_EQ(out->find(' '), std::string::npos);  // compact
  Json j = read(*out);
  EXPECT_EQ(j["inbounds"], read(R"([{"listen":"127.0.0.1","port":40001,"protocol":"socks",)"
                                R"("settings":{"udp":false},"tag":"test-in"}])"));
  EXPECT_EQ(j["log"], read(R"({"loglevel":"none"})"));
  for (const char* gone : {"api", "stats", "policy", "dns"}) EXPECT_FALSE(j.contains(gone));
  EXPECT_EQ(j["env"], read(R"({"xray.memory":"64"})"));
  EXPECT_EQ(j["observatory"], read(R"({"x":1})"));
  // Keys of every object in ascending order.
  EXPECT_LT(out->find("\"env\""), out->find("\"inbounds\""));
  EXPECT_LT(out->find("\"inbounds\""), out->find("\"log\""));

  // The outbounds are empty too, so a reader that tolerated the comment would end in the no-proxy
  // error. A different message shows that the text was refused before any target was looked for.
  auto commented = testXrayConfig("// c\n{\"outbounds\":[]}", 1);
  ASSERT_FALSE(commented);
  EXPECT_NE(commented.error().Message(), "в конфигурации нет прокси-сервера");
}

// The platform document is empty in these calls and the second argument is not blank, which
// selects the sidecar branch. Each document is expected to be refused for its content, so no
// server is set up for the URL.
TEST(ProfileTester, SidecarBranchRefusals) {
  auto none = URLTest("", R"({"outbounds":[{"protocol":"freedom"}]})", "http://x/", 1000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "в конфигурации нет прокси-сервера");
  // What the engine does not run is named.
  auto hysteria = URLTest("", R"({"outbounds":[{"protocol":"vless","tag":"p","settings":{"vnext":[)"
                              R"({"address":"a","port":1,"users":[{"id":"u"}]}]},)"
                              R"("streamSettings":{"network":"hysteria"}}]})",
                          "http://x/", 1000);
  ASSERT_FALSE(hysteria);
  EXPECT_NE(hysteria.error().Message().find("transport \"hysteria\""), std::string::npos)
      << hysteria.error().Message();
  // An own-protocol entry needs the runtime that serves it.
  auto qrvn = URLTest("", R"({"qrvn":[{"tag":"qrvn"}],"outbounds":[{"protocol":"vless"}]})",
                      "http://x/", 1000);
  ASSERT_FALSE(qrvn);
  EXPECT_EQ(qrvn.error().Message(), "QRVN: own-protocol runtime is not available");
}

// The document the program writes for a VLESS profile, measured through a temporary engine:
// a number for a reachable server, an error (shown as -1) for a dead one.
TEST(ProfileTester, SidecarBranchMeasuresThroughTheEngine) {
  for (const char* p : {"nginx", "v2ray"}) {
    if (!qv::testing::HaveProgram(p)) GTEST_SKIP() << "needs " << p;
  }
  qv::testing::NginxSite site;
  // Answers 204 on any path, so the measured request needs no content on the server side.
  site.server = "    location / { return 204; }\n";
  auto nginx = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
  ASSERT_TRUE(nginx) << nginx.error().Message();
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // The server accepts the same UUID that the client document below carries. With different ones
  // the first measurement would fail for a reason unrelated to the tester.
  auto v2ray = qv::testing::StartV2Ray(R"({"protocol":"vless","settings":{"clients":[{"id":")" +
                                       uuid + R"("}],"decryption":"none"}})");
  ASSERT_TRUE(v2ray) << v2ray.error().Message();
  // Builds the client document for a given server port, so the live and dead cases share
  // everything else. Its own rule sends private addresses to "direct", and the test URL is on
  // loopback. If that rule survived the rewrite, the request would bypass the vless server and the
  // dead case would still yield a number.
  auto doc = [&](uint16_t port) {
    return R"({"log":{"loglevel":"warning"},"inbounds":[{"tag":"socks-in","listen":"127.0.0.1",)"
           R"("port":"__SOCKS_PORT__","protocol":"socks","settings":{"udp":true}}],"outbounds":[)"
           R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1",)"
           R"("port":)" + std::to_string(port) + R"(,"users":[{"id":")" + uuid +
           R"(","encryption":"none"}]}]}},{"protocol":"freedom","tag":"direct"}],)"
           R"("routing":{"rules":[{"type":"field","ip":["geoip:private"],"outboundTag":"direct"}]}})";
  };
  const std::string url = "http://127.0.0.1:" + std::to_string((*nginx)->Port()) + "/204";
  auto ms = URLTest("", doc((*v2ray)->Port()), url, 5000);
  ASSERT_TRUE(ms) << ms.error().Message() << "\n" << (*v2ray)->Log();
  EXPECT_GT(*ms, 0);

  // The port is kept from before the stop, so the second document names an address where the
  // server has just been running.
  const uint16_t dead = (*v2ray)->Port();
  (*v2ray)->Stop();
  auto failed = URLTest("", doc(dead), url, 3000);
  EXPECT_FALSE(failed);
}

// The same measurement for a platform document, with an outbound of type "direct" playing the
// proxy, so nginx is the only peer needed.
TEST(ProfileTester, PlatformBranchMeasuresThroughATemporaryInstance) {
  if (!qv::testing::HaveProgram("nginx")) GTEST_SKIP() << "nginx is needed";
  qv::testing::NginxSite site;
  site.server = "    location / { return 204; }\n";
  auto nginx = qv::testing::Peer::Start(qv::testing::NginxPeer(site));
  ASSERT_TRUE(nginx) << nginx.error().Message();
  const std::string url = "http://127.0.0.1:" + std::to_string((*nginx)->Port()) + "/204";
  const std::string platform =
      R"({"log":{"disabled":true},"outbounds":[{"type":"direct","tag":"proxy"},)"
      R"({"type":"direct","tag":"direct"}],"route":{"final":"proxy"}})";
  // White space alone is no sidecar document.
  auto ms = URLTest(platform, "  \n ", url, 5000);
  ASSERT_TRUE(ms) << ms.error().Message();
  // Zero is accepted here, where the request goes straight to nginx, unlike the proxied case
  // above.
  EXPECT_GE(*ms, 0);

  // A well-formed document whose final outbound blocks traffic: the failure must come from the
  // request, whereas the unknown type "nope" below must fail while decoding.
  const std::string refusing =
      R"({"log":{"disabled":true},"outbounds":[{"type":"block","tag":"proxy"}],)"
      R"("route":{"final":"proxy"}})";
  EXPECT_FALSE(URLTest(refusing, "", url, 5000));
  auto bad = URLTest(R"({"outbounds":[{"type":"nope","tag":"proxy"}]})", "", url, 5000);
  ASSERT_FALSE(bad);
  // A result of 0 from rfind with start position 0 means the message begins with this prefix; the
  // detail after it is left open.
  EXPECT_EQ(bad.error().Message().rfind("decode config: ", 0), 0u) << bad.error().Message();
}

TEST(FreePort, GivesALoopbackPort) {
  auto p = freePort();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_GT(*p, 0);
}

}  // namespace
}  // namespace app::proftest
