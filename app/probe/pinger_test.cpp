/*
 * Checks the latency tests by their visible results: which document a profile yields, how an
 * engine result becomes milliseconds or -1, how many tests overlap, how a long error is shortened,
 * and how an endpoint override is merged. FakeEngine supplies set results and records its calls,
 * while CountingEngine measures concurrency. No test here contacts a real server.
 */
#include "app/probe/pinger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "app/core/fake_engine.h"
#include "app/probe/endpoints.h"
#include "kit/json/json.h"

namespace app {
namespace {

TEST(TestConfigs, PicksOneDocumentPerProfile) {
  Profile ss;
  ss.type = "shadowsocks";
  ss.outbound = kit::json::Json{{"type", "shadowsocks"},   {"tag", "x"},
                                {"server", "s.example"},   {"server_port", 8388},
                                {"method", "aes-128-gcm"}, {"password", "p"}};
  auto d = testConfigs(ss);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->sidecar, "");
  // Both sides are compared as parsed JSON, so key order and spacing don't matter. The profile's
  // tag "x" becomes "proxy", the name that "final" in the route refers to.
  EXPECT_EQ(*kit::json::Read(d->platform), kit::json::Json::parse(R"({
    "dns": {"servers": [{"server": "77.88.8.8", "tag": "dns-direct", "type": "udp"}]},
    "log": {"disabled": true},
    "outbounds": [
      {"domain_resolver": "dns-direct", "method": "aes-128-gcm", "password": "p",
       "server": "s.example", "server_port": 8388, "tag": "proxy", "type": "shadowsocks"},
      {"domain_resolver": "dns-direct", "tag": "direct", "type": "direct"}],
    "route": {"auto_detect_interface": true, "default_domain_resolver": "dns-direct",
              "final": "proxy"}})"));
  // The stored outbound is left as it was.
  EXPECT_EQ((*ss.outbound)["tag"], "x");

  // A resolver of its own is kept.
  ss.outbound->emplace("domain_resolver", "mine");
  // emplace adds a key only when it is absent, so this step also relies on the first call not
  // having written its own resolver into the stored outbound.
  d = testConfigs(ss);
  ASSERT_TRUE(d);
  EXPECT_NE(d->platform.find("\"domain_resolver\":\"mine\""), std::string::npos);

  // A sidecar text wins over the outbound.
  Profile withXray = ss;
  // The blanks around the text show that the sidecar document comes out trimmed.
  withXray.xrayJson = "  {\"outbounds\":[]}  ";
  d = testConfigs(withXray);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sidecar, "{\"outbounds\":[]}");
  EXPECT_EQ(d->platform, "");

  // A VLESS outbound is converted for the sidecar.
  Profile vless;
  vless.type = "vless";
  vless.outbound = kit::json::Json{{"type", "vless"},
                                   {"server", "v.example"},
                                   {"server_port", 443},
                                   {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}};
  d = testConfigs(vless);
  ASSERT_TRUE(d);
  EXPECT_NE(d->sidecar, "");
  EXPECT_EQ(d->platform, "");

  Profile none;
  auto e = testConfigs(none);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "у профиля нет outbound");
}

TEST(UrlTestProfile, FailuresAreMinusOne) {
  FakeEngine eng;
  Profile p;
  // The profile has no outbound yet, so the error is the one testConfigs gives, not one from the
  // engine.
  auto [ms, err] = urlTestProfile(eng, p, "https://probe.example/");
  EXPECT_EQ(ms, -1);
  EXPECT_EQ(err.Message(), "у профиля нет outbound");

  p.outbound = kit::json::Json{{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", 1}};
  eng.SetLatency(kit::Result<int32_t>(kit::Fail("timeout")));
  std::tie(ms, err) = urlTestProfile(eng, p, "https://probe.example/");
  EXPECT_EQ(ms, -1);
  EXPECT_EQ(err.Message(), "timeout");
  // A latency of 0 is no measurement: it turns into -1 with an empty error. Callers must therefore
  // judge success by the milliseconds, not by the error being empty.
  eng.SetLatency(0);
  std::tie(ms, err) = urlTestProfile(eng, p, "https://probe.example/");
  EXPECT_EQ(ms, -1);
  EXPECT_TRUE(err.Empty());
  eng.SetLatency(57);
  std::tie(ms, err) = urlTestProfile(eng, p, "https://probe.example/");
  EXPECT_EQ(ms, 57);
  EXPECT_EQ(eng.Calls().back(), "ProfileTest https://probe.example/ 8000");
}

// Counts how many tests run at once.
class CountingEngine final : public engine {
 public:
  kit::Result<int32_t> ProfileTest(const std::string&, const std::string&, const std::string&,
                                   int32_t) override {
    int now = ++running_;
    int seen = max_.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 3 and seen =
    // 2, if another thread stores 4 first, `seen` becomes 4 and the loop ends without lowering it.
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
    // The pause keeps tests overlapping, so that a sixth one started too early would show in max_.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running_;
    return 10;
  }
  bool Running() override { return false; }
  kit::Status Start(const std::string&, const std::string&,
                    const kit::async::ContextPtr&) override {
    return kit::Ok();
  }
  int64_t Stats(const std::string&, const std::string&) override { return 0; }
  kit::Status Stop() override { return kit::Ok(); }
  kit::Result<int32_t> URLTest(const std::string&, int32_t) override { return 1; }
  std::pair<std::string, std::string> Versions() override { return {}; }

  std::atomic<int> running_{0};
  std::atomic<int> max_{0};
};

TEST(PingProfiles, AtMostFiveAtOnceAndOneResultEach) {
  CountingEngine eng;
  std::vector<Profile> list;
  // Twelve profiles are more than two full rounds of five, so the limit has to hold while finished
  // tests are replaced.
  for (int i = 0; i < 12; ++i) {
    Profile p;
    p.id = std::to_string(i);
    p.outbound = kit::json::Json{{"type", "socks"}, {"server", "h"}, {"server_port", 1}};
    list.push_back(p);
  }
  std::mutex mu;
  std::map<std::string, int> results;
  pingProfiles(eng, list, "https://probe.example/", [&](const std::string& id, int32_t ms) {
    // Results may arrive from several threads, hence the lock. The map is read without it below
    // because pingProfiles returns only after all tests are done.
    std::lock_guard lock(mu);
    results[id] += 1;
    EXPECT_EQ(ms, 10);
  });
  EXPECT_EQ(results.size(), 12u);
  for (const auto& [id, n] : results) EXPECT_EQ(n, 1) << id;
  // Only the upper bound is strict; how many tests really overlap depends on thread scheduling.
  EXPECT_LE(eng.max_.load(), 5);
  EXPECT_GE(eng.max_.load(), 1);
}

TEST(ShortErr, Table) {
  const std::string long1 = std::string(100, 'a') + ": " + std::string(30, 'b') + ": tail";
  const std::string exact120 = std::string(50, 'x') + ": " + std::string(68, 'y');
  const std::string longRest = std::string(10, 'a') + ": " + std::string(130, 'c');
  struct Case {
    std::string in, want;
  };
  // The lengths sit around the 120 limit. long1 has 138 bytes and shrinks to "tail"; exact120 has
  // 50 + 2 + 68 = 120 and stays whole despite its ": ". longRest leaves 130 characters after the
  // separator and is cut again. In the last case a ": " at the very start is not split off, so it
  // counts towards the 120: 2 + 118.
  const std::vector<Case> cases = {
      {"short: error", "short: error"},
      {long1, "tail"},
      {exact120, exact120},
      {longRest, std::string(120, 'c') + "…"},
      {std::string(130, 'z'), std::string(120, 'z') + "…"},
      {": " + std::string(130, 'q'), ": " + std::string(118, 'q') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shortErr(kit::Error(c.in)), c.want);
  }
}

TEST(Endpoints, OverrideReplacesOnlyWhatItNames) {
  Endpoints base{"https://c.example/204", "https://ip.example/", {"https://m1/", "https://m2/"}};
  // Entries are separated by ";" and the manifest list by ",". "junk" has no "=" and is ignored,
  // ipEcho is not named and keeps its base value, and the manifest list is replaced, not extended.
  auto e = applyEndpointOverride(base, "connectivity=http://127.0.0.1:1/204;junk;manifest=a,b");
  EXPECT_EQ(e.connectivity, "http://127.0.0.1:1/204");
  EXPECT_EQ(e.ipEcho, "https://ip.example/");
  EXPECT_EQ(e.manifest, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(endpoints().connectivity.rfind("http", 0), 0u);
}

}  // namespace
}  // namespace app
