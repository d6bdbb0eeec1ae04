// The window's side of the bridge: the page ready once, visibility, the notice of routing a
// killed run left, the background loop's subscription timer and retries, the second launch,
// quitting and closing.
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "app/bridge/bridge_fixture.h"
#include "app/bridge/view.h"

namespace app {
namespace {

using namespace std::chrono_literals;

TEST_F(BridgeTest, PageReadyOnceWithConnectAndDeepLink) {
  startConnect_ = true;
  startImport_ = "https://sub.example:8443/s/abc";
  eng_->failStart = "boom";
  start(withProfiles({socks("1")}), true);
  window_->Reload();  // a reload repeats nothing
  ASSERT_TRUE(waitCount("import-request", 1));
  ASSERT_TRUE(waitCount("toast", 1));
  EXPECT_EQ(eng_->Starts(), 1);
  auto toast = Json::parse(window_->EventsNamed("toast")[0].payload);
  EXPECT_EQ(toast["kind"], "error");
  EXPECT_EQ(toast["text"], "boom");
  {
    std::lock_guard lock(mu_);
    EXPECT_NE(std::find(logged_.begin(), logged_.end(), "connect at start failed: boom"),
              logged_.end());
  }
  auto offer = Json::parse(window_->EventsNamed("import-request")[0].payload);
  EXPECT_EQ(offer["url"], startImport_);
  EXPECT_EQ(offer["host"], "sub.example:8443");
  EXPECT_TRUE(window_->Visible());  // shown first
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("import-request"), 1u);
  EXPECT_EQ(count("toast"), 1u);
}

TEST_F(BridgeTest, StatsOnlyWhileVisible) {
  start(withProfiles({socks("1")}), true);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(count("stats"), 0u);
  bridge_->window().Show();
  ASSERT_TRUE(waitCount("stats", 2));
  auto st = Json::parse(window_->EventsNamed("stats")[0].payload);
  EXPECT_TRUE(st.contains("upTotal"));
}

// Routing that a killed "tun" run left, found at start: the view carries the notice with the
// command while it is there (also while it cannot be looked at), and drops it once removed.
TEST_F(BridgeTest, RoutingLeftByAKilledTunRunIsShownUntilItIsRemoved) {
  const std::vector<std::string> commands = {"ip rule del pref 9005", "ip -6 rule del pref 9005",
                                             "ip route flush table 2022",
                                             "ip -6 route flush table 2022"};
  leftoverAtStart_ = commands;
  leftoverNow_ = kit::Fail(kit::Error("netlink: busy"));
  start(withProfiles({socks("1")}, "tun"));
  auto looks = [&] {
    std::lock_guard lock(mu_);
    return leftoverLooks_;
  };
  Json v = value("GetView");
  ASSERT_TRUE(v.contains("tunLeftover")) << v.dump();
  EXPECT_EQ(v["tunLeftover"]["text"], std::string(kTunLeftoverText));
  EXPECT_EQ(v["tunLeftover"]["command"], tunLeftoverCommand(commands));
  // A look that fails leaves the notice as it is.
  ASSERT_TRUE(window_->WaitEvents([&](const auto&) { return looks() >= 3; }, 5s));
  EXPECT_EQ(value("GetView")["tunLeftover"]["command"], tunLeftoverCommand(commands));
  {
    std::lock_guard lock(mu_);
    leftoverNow_ = std::optional<std::vector<std::string>>();
  }
  ASSERT_TRUE(window_->WaitEvents(
      [](const std::vector<Headless::Event>& evs) {
        return std::any_of(evs.begin(), evs.end(), [](const auto& e) {
          return e.name == "view" && !Json::parse(e.payload).contains("tunLeftover");
        });
      },
      5s));
  EXPECT_FALSE(value("GetView").contains("tunLeftover"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(std::count_if(logged_.begin(), logged_.end(),
                          [](const std::string& l) { return l.find("are gone") != l.npos; }),
            1);
}

TEST_F(BridgeTest, SubscriptionTimerAndRetries) {
  std::mutex m;
  std::vector<std::pair<bool, std::string>> calls;  // (forced list?, refreshed url)
  std::vector<bool> asked;
  subs_.subscriptionsToRefresh = [&](int64_t, bool force) {
    std::lock_guard lock(m);
    asked.push_back(force);
    return std::vector<std::string>{"https://sub.example/ok", "https://sub.example/bad"};
  };
  subs_.refreshSubscriptions = [&](const std::string& url) -> kit::Result<ImportCount> {
    std::lock_guard lock(m);
    calls.emplace_back(true, url);
    if (url.find("bad") != std::string::npos) return kit::Fail("unreachable");
    return ImportCount{1, 0};
  };
  start(withProfiles({}));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(m);
      if (asked.size() >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  bridge_->window().Show();  // within a minute of the first forced run: not forced again
  std::this_thread::sleep_for(100ms);
  // The bridge's tasks call the doubles above, which live on this stack: stop them first.
  bridge_->window().Quit();
  ASSERT_TRUE(bridge_->Finish(10s));
  std::lock_guard lock(m);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_TRUE(asked[0]);
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_FALSE(asked[i]) << i;
  // The failing one is tried once and then skipped for its retry time.
  size_t bad = 0, ok = 0;
  for (const auto& c : calls) (c.second.find("bad") != std::string::npos ? bad : ok)++;
  EXPECT_EQ(bad, 1u);
  EXPECT_GE(ok, 2u);
  std::lock_guard lock2(mu_);
  EXPECT_NE(std::find(logged_.begin(), logged_.end(),
                      "subscription auto-update failed; retry in 5 minutes "
                      "(https://sub.example: unreachable)"),
            logged_.end());
}

// A failed background refresh logs why, with every URL cut to its scheme and host: the path and
// query of a subscription grant access to it.
TEST_F(BridgeTest, SubscriptionFailureLogsTheReason) {
  struct Case {
    std::string url, reason, line;
  };
  const std::vector<Case> cases = {
      {"https://a.example/sub/SECRET1?token=T1", "response exceeds 8 MiB",
       "(https://a.example: response exceeds 8 MiB)"},
      {"https://b.example:8443/sub/SECRET2", "stopped after 10 redirects",
       "(https://b.example:8443: stopped after 10 redirects)"},
      {"https://c.example/SECRET3?token=T3",
       "write /home/u/.config/quorvanta/state.json.tmp: No space left on device",
       "(https://c.example: write /home/u/.config/quorvanta/state.json.tmp: No space left on "
       "device)"},
      {"http://d.example/SECRET4", "Get \"HTTP://d.example/SECRET4?token=T4\": connection refused",
       "(http://d.example: Get \"http://d.example\": connection refused)"},
      {"https://e.example/SECRET5", "redirect to https://[::1]:9/SECRET6?token=T6, then EOF",
       "(https://e.example: redirect to https://[::1]:9, then EOF)"},
  };
  std::mutex m;
  int refreshed = 0;
  subs_.subscriptionsToRefresh = [&](int64_t, bool) {
    std::vector<std::string> urls;
    for (const auto& c : cases) urls.push_back(c.url);
    return urls;
  };
  subs_.refreshSubscriptions = [&](const std::string& url) -> kit::Result<ImportCount> {
    std::lock_guard lock(m);
    ++refreshed;
    for (const auto& c : cases) {
      if (c.url == url) return kit::Fail(c.reason);
    }
    return ImportCount{1, 0};
  };
  start(withProfiles({}));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(m);
      if (refreshed >= static_cast<int>(cases.size())) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  bridge_->window().Quit();  // the doubles above live on this stack
  ASSERT_TRUE(bridge_->Finish(10s));
  std::lock_guard lock(mu_);
  for (const auto& c : cases) {
    const std::string want = "subscription auto-update failed; retry in 5 minutes " + c.line;
    EXPECT_NE(std::find(logged_.begin(), logged_.end(), want), logged_.end()) << want;
  }
  for (const auto& line : logged_) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("token"), std::string::npos) << line;
  }
}

TEST_F(BridgeTest, TurningAutoRefreshOffStopsARun) {
  std::atomic<int> refreshed{0};
  subs_.subscriptionsToRefresh = [](int64_t, bool) {
    return std::vector<std::string>{"https://sub.example/1", "https://sub.example/2"};
  };
  subs_.refreshSubscriptions = [&](const std::string&) -> kit::Result<ImportCount> {
    ++refreshed;
    Settings s = core_->Snapshot().state.settings;
    s.disableSubAutoUpdate = true;
    (void)core_->ApplySettings(s);
    return ImportCount{1, 0};
  };
  start(withProfiles({}));
  for (int i = 0; i < 500 && refreshed == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(400ms);  // several more timer firings
  bridge_->window().Quit();            // the double above counts into this stack
  ASSERT_TRUE(bridge_->Finish(10s));
  EXPECT_EQ(refreshed, 1);
}

TEST_F(BridgeTest, SecondLaunch) {
  start(withProfiles({socks("1")}), true);
  bridge_->window().secondInstance({"--hidden"});
  EXPECT_TRUE(window_->Visible());
  window_->ClearEvents();
  bridge_->window().secondInstance({"qrvn://import?url=https%3A%2F%2Fsub.example%2Fs"});
  ASSERT_TRUE(waitCount("import-request", 1));
  EXPECT_EQ(Json::parse(window_->EventsNamed("import-request")[0].payload)["host"], "sub.example");
  EXPECT_TRUE(bridge_->window().pendingRelaunch().path.empty());

  // The executable was replaced while connected: relaunch and quit.
  ASSERT_TRUE(call("Connect").ok);
  replaced_ = true;
  bridge_->window().secondInstance({"qrvn://import?url=https%3A%2F%2Fsub.example%2Fs"});
  EXPECT_TRUE(window_->Closed());
  EXPECT_FALSE(eng_->Running());  // shutdown disconnected
  RelaunchCommand cmd = bridge_->window().pendingRelaunch();
  EXPECT_EQ(cmd.path, "/opt/quorvanta/quorvanta");
  EXPECT_EQ(cmd.args,
            (std::vector<std::string>{"--wait-pid", "4242", "--connect",
                                      "qrvn://import?url=https%3A%2F%2Fsub.example%2Fs"}));
}

// A quit asked for before the window exists (a termination signal early in the start) closes
// the window as soon as it is made.
TEST_F(BridgeTest, QuitBeforeTheWindowExistsClosesItAtStartUp) {
  start(withProfiles({socks("1")}), false, true);
  bridge_->window().Quit();
  window_ = std::make_shared<Headless>(kit::webview::Options{}, bridge_->Callbacks());
  window_->Start();
  EXPECT_TRUE(window_->Closed());
}

TEST_F(BridgeTest, CloseStoresTheWindowSize) {
  State s = withProfiles({});
  s.ui.width = 1000;
  s.ui.height = 700;
  start(s);
  window_->SetSize(390, 600);
  ASSERT_TRUE(window_->Close());
  EXPECT_TRUE(bridge_->window().quitting());
  State saved = FreshState();
  std::ifstream in(statePath(dir()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(DecodeState(text, saved));
  EXPECT_EQ(saved.ui.width, 1000);
}

TEST_F(BridgeTest, CloseStoresALargeEnoughSize) {
  start(withProfiles({}));
  window_->SetSize(1200, 800);
  ASSERT_TRUE(window_->Close());
  EXPECT_EQ(core_->Snapshot().state.ui.width, 1200);
  EXPECT_EQ(core_->Snapshot().state.ui.height, 800);
}

// The loop's timers follow the steady clock it is given, not the time of day: nothing is due
// while that clock stands, however long the loop runs; each timer fires once the clock has
// passed it, so a change of the system's time neither brings them forward nor holds them back.
TEST_F(BridgeTest, LoopTimersRunOnTheSteadyClock) {
  manualClock_ = true;
  tune_ = [](BridgeOptions& bo) {
    bo.tick = 10ms;
    bo.subFirst = 1h;
    bo.subPeriod = 24h;
    bo.updateFirst = 2h;
    bo.updatePeriod = 24h;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<bool> asked;  // forced?
  subs_.subscriptionsToRefresh = [&](int64_t, bool force) {
    std::lock_guard lock(m);
    asked.push_back(force);
    cv.notify_all();
    return std::vector<std::string>();
  };
  start(withProfiles({}), true);
  // Some 20 ticks with the clock standing: nothing due.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(asked.empty());
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(manifestAsks_, 0);
  }
  // An hour on: the first refresh, forced.
  advance(1h);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !asked.empty(); }));
    EXPECT_EQ(asked, std::vector<bool>{true});
  }
  // Two hours on: the update check.
  advance(1h);
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mu_);
      if (manifestAsks_ > 0) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  bridge_->window().Quit();
  ASSERT_TRUE(bridge_->Finish(10s));
  std::lock_guard lock(mu_);
  EXPECT_EQ(manifestAsks_, 1);
  std::lock_guard lock2(m);
  EXPECT_EQ(asked.size(), 1u);
}

// Showing the window refreshes every subscription (forced) at most once a minute of the steady
// clock: within the minute a second show asks nothing, after it the next show does.
TEST_F(BridgeTest, ForcedRefreshGapRunsOnTheSteadyClock) {
  manualClock_ = true;
  tune_ = [](BridgeOptions& bo) { bo.subFirst = bo.updateFirst = 24h; };
  std::mutex m;
  int forced = 0;
  subs_.subscriptionsToRefresh = [&](int64_t, bool force) {
    std::lock_guard lock(m);
    if (force) ++forced;
    return std::vector<std::string>();
  };
  auto forcedRuns = [&] {
    std::lock_guard lock(m);
    return forced;
  };
  // Shows the window until `want` forced runs were asked for, or for up to `limit`.
  auto showUntil = [&](int want, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (forcedRuns() < want && std::chrono::steady_clock::now() < end) {
      bridge_->window().Show();
      std::this_thread::sleep_for(10ms);
    }
    return forcedRuns();
  };
  start(withProfiles({}), true);
  EXPECT_EQ(showUntil(1, 10s), 1);
  advance(59s);
  EXPECT_EQ(showUntil(2, 300ms), 1);
  advance(2s);
  EXPECT_EQ(showUntil(2, 10s), 2);
  EXPECT_EQ(showUntil(3, 300ms), 2);
  bridge_->window().Quit();
  ASSERT_TRUE(bridge_->Finish(10s));
}

}  // namespace
}  // namespace app
