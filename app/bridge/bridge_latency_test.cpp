// The bridge's latency tests: the sweep over a group (at most five at a time, one event per
// profile), one profile, and the test of the selected server or of the running connection.
#include <set>

#include "app/bridge/bridge_fixture.h"

namespace app {
namespace {

using namespace std::chrono_literals;

TEST_F(BridgeTest, PingSweepLimitsAndEvents) {
  std::vector<Profile> ps;
  for (int i = 0; i < 12; ++i) ps.push_back(socks(std::to_string(i), "https://sub.example/a"));
  Profile sep = socks("sep", "https://sub.example/a", "separator.invalid");
  ps.push_back(sep);
  ps.push_back(socks("other", "manual"));
  start(withProfiles(ps));
  eng_->testTime = 60ms;
  window_->ClearEvents();
  EXPECT_TRUE(value("PingAll", {"https://sub.example/a"}).is_null());
  EXPECT_EQ(failure("PingAll", {""}), "проверка уже идёт");
  ASSERT_TRUE(waitCount("latency", 12));
  ASSERT_TRUE(waitCount("view", 1));  // the sweep's last word
  EXPECT_LE(eng_->maxTests_.load(), 5);
  EXPECT_GE(eng_->maxTests_.load(), 2);
  std::set<std::string> ids;
  for (const auto& e : window_->EventsNamed("latency")) {
    auto j = Json::parse(e.payload);
    EXPECT_EQ(j["ms"], 42);
    ids.insert(j["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 12u);
  EXPECT_EQ(count("latency"), 12u);
  EXPECT_FALSE(ids.count("sep") || ids.count("other"));
  auto evs = names();
  std::erase(evs, "stats");
  EXPECT_EQ(evs.back(), "view");
  // The results were written once at the end.
  State saved = FreshState();
  std::ifstream in(statePath(dir()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(DecodeState(text, saved));
  EXPECT_EQ(saved.profiles[0].latency, 42);

  // A group of separators only: nothing tested, one view.
  window_->ClearEvents();
  const int before = eng_->tests_;
  // The sweep clears its mark just after its last view.
  bool started = false;
  for (int i = 0; i < 100 && !started; ++i) {
    started = call("PingAll", {"nothing-here"}).ok;
    if (!started) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(started);
  ASSERT_TRUE(waitCount("view", 1));
  EXPECT_EQ(eng_->tests_, before);
  EXPECT_EQ(count("latency"), 0u);
  EXPECT_EQ(count("view"), 1u);
}

TEST_F(BridgeTest, PingOneAndConnectionTest) {
  Profile noOutbound = socks("bare");
  noOutbound.outbound.reset();
  Profile sep = socks("sep", "", "separator.invalid");
  start(withProfiles({socks("1"), socks("bad", "", "fails.example"), noOutbound, sep}));
  EXPECT_EQ(value("PingOne", {"1"}), 42);
  EXPECT_EQ(failure("PingOne", {"sep"}), "это разделитель списка, а не сервер");
  EXPECT_EQ(failure("PingOne", {"bare"}), "сервер 127.0.0.1:1080: у профиля нет outbound");
  EXPECT_EQ(failure("PingOne", {"bad"}),
            "сервер fails.example:1080: подключение отклонено: порт закрыт или сервер не запущен");
  EXPECT_EQ(value("GetView")["profiles"][1]["latency"], -1);

  // Not connected: the selected profile is measured.
  EXPECT_EQ(value("TestConnection"), 42);
  // Connected: through the local proxy port, stored latencies untouched.
  ASSERT_TRUE(call("Connect").ok);
  proxyAnswer_ = kit::Fail("HTTP 503");
  EXPECT_EQ(failure("TestConnection"),
            "нет доступа в интернет через сервер 127.0.0.1:1080: HTTP 503");
  EXPECT_EQ(proxyPort_, 2080);
  proxyAnswer_ = std::string();
  EXPECT_TRUE(value("TestConnection").is_number());
  ASSERT_TRUE(call("Disconnect").ok);
  ASSERT_TRUE(call("DeleteProfile", {"1"}).ok);
  ASSERT_TRUE(call("DeleteProfile", {"bad"}).ok);
  ASSERT_TRUE(call("DeleteProfile", {"bare"}).ok);
  EXPECT_EQ(failure("TestConnection"), "сервер не выбран");
}

}  // namespace
}  // namespace app
