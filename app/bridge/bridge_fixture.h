// The fixture of the bridge tests: the application core over a state the test writes, a
// bridge with every outside service replaced, and (unless a test goes without) the headless
// window bound to it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/bridge/bridge.h"
#include "app/core/app.h"
#include "app/state/state_file.h"
#include "kit/webview/headless.h"
#include "tests/support/temp_dir.h"

namespace app {

using namespace std::chrono_literals;
using kit::json::Json;
using kit::webview::CallResult;
using kit::webview::Headless;

// An engine whose start can be held and whose profile tests take time, counting how many run
// at once.
class TestEngine final : public engine {
 public:
  // Counts itself into inTests_, raises maxTests_ to the highest overlap seen, sleeps for testTime
  // and counts itself out, so a test can check how many ran together. The answer is 42 unless
  // either config text contains fails.example, which socks() puts there when given it as the
  // server.
  kit::Result<int32_t> ProfileTest(const std::string& platform, const std::string& sidecar,
                                   const std::string&, int32_t) override {
    int now = ++inTests_;
    int seen = maxTests_.load();
    // A failed exchange reloads `seen`, so the loop ends once another thread has stored as much.
    // With now = 3 and seen = 2, a rival storing 4 makes seen 4, and 3 is not written over it.
    while (now > seen && !maxTests_.compare_exchange_weak(seen, now)) {
    }
    // No lock is held while sleeping; otherwise the tests would queue up and maxTests_ could not
    // pass 1.
    std::this_thread::sleep_for(testTime);
    --inTests_;
    ++tests_;
    if ((platform + sidecar).find("fails.example") != std::string::npos) {
      return kit::Fail("dial tcp fails.example: connection refused");
    }
    return 42;
  }
  bool Running() override { return running_; }
  kit::Status Start(const std::string&, const std::string&,
                    const kit::async::ContextPtr& cancel) override {
    // The wait below gives up mu_ while it sleeps, which lets Hold() and Starts() in during a held
    // start. Cancelling does not notify cv_, so the 5 ms timeout is what notices it.
    std::unique_lock lock(mu_);
    // Counted before the wait: tests poll Starts() to learn that a held start is under way.
    ++starts_;
    // A held start waits as one for a silent server does, until released or cancelled.
    while (hold_ && !cancel->Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
    // Cancellation wins over failStart, and both return before running_ is set, so a start that
    // ends this way leaves the engine stopped.
    if (cancel->Done()) return kit::Fail(cancel->Err());
    if (!failStart.empty()) return kit::Fail(failStart);
    running_ = true;
    return kit::Ok();
  }
  int64_t Stats(const std::string&, const std::string&) override { return running_ ? 1000 : 0; }
  kit::Status Stop() override {
    running_ = false;
    return kit::Ok();
  }
  kit::Result<int32_t> URLTest(const std::string&, int32_t) override { return 10; }
  std::pair<std::string, std::string> Versions() override { return {"26.1", "1.12"}; }

  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  int Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

  // testTime and failStart have no lock: set them before the call that makes the engine read them.
  std::chrono::milliseconds testTime{0};
  std::string failStart;
  std::atomic<int> inTests_{0}, maxTests_{0}, tests_{0};
  std::atomic<bool> running_{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int starts_ = 0;
};

// The server goes into both the profile's field and its outbound, so the two agree; a test that
// needs them to differ edits the returned profile.
inline Profile socks(const std::string& id, const std::string& group = "",
                     const std::string& server = "127.0.0.1") {
  Profile p;
  p.id = id;
  p.name = "server " + id;
  p.type = "socks";
  p.server = server;
  p.port = 1080;
  p.group = group;
  p.outbound = Json{{"type", "socks"}, {"server", server}, {"server_port", 1080}};
  return p;
}

// Members that start() copies or tests once (subs_, tune_, startConnect_, startImport_,
// leftoverAtStart_, manualClock_) must be set before it. manifest_, proxyAnswer_, leftoverNow_ and
// replaced_ are read at each request and may change during a test.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.emplace(*qv::testing::TempDir::Create("qv-bridge")); }
  // The order matters: the window quits, the bridge's tasks get up to 10 s to end, and the core
  // drops its callback. Then the bridge goes before the core it holds by reference. The null
  // checks cover tests without a window and a start() that stopped early.
  void TearDown() override {
    if (window_ && !window_->Closed()) window_->Quit();
    if (bridge_) {
      EXPECT_TRUE(bridge_->Finish(10s));
    }
    if (core_) core_->SetOnChange(nullptr);
    bridge_.reset();
    window_.reset();
    core_.reset();
  }

  // The core over a state holding `s`, a bridge, and (unless `noWindow`) a started window.
  void start(State s, bool hidden = false, bool noWindow = false) {
    // Written as it is, credentials included, so that the core finds them on load.
    {
      // The inner scope closes the stream, so the whole text is written before newApp loads it.
      std::ofstream f(statePath(dir()));
      f << EncodeState(s);
    }
    AppOptions o;
    o.data_dir = dir();
    o.eng = eng_;
    o.is_root = [] { return false; };
    o.log = [](std::string_view) {};
    auto made = App::newApp(std::move(o));
    // A failed assertion leaves start() only, not the test that called it; core_ and bridge_ then
    // stay null.
    ASSERT_TRUE(made) << made.error().Message();
    core_ = std::move(*made);
    BridgeOptions bo;
    bo.subs = subs_;
    bo.manifestURLs = {"https://a.example/m.json"};
    bo.fetchManifest = [this](const std::string&) -> kit::Result<ManifestResponse> {
      // The bridge may ask from a task of its own while the test swaps manifest_, hence the lock.
      std::lock_guard lock(mu_);
      ++manifestAsks_;
      return manifest_;
    };
    bo.connectivityURL = "https://check.example/generate_204";
    bo.fetchViaProxy = [this](const std::string&, int port) -> kit::Result<std::string> {
      // Kept so that a test can check which local port the request went through, such as 2080.
      proxyPort_ = port;
      return proxyAnswer_;
    };
    bo.openPath = [](const std::string&) { return kit::Ok(); };
    bo.openURL = [this](const std::string& u) {
      std::lock_guard lock(mu_);
      opened_.push_back(u);
      return kit::Ok();
    };
    bo.binaryReplaced = [this] { return replaced_.load(); };
    bo.executable = [] { return std::string("/opt/quorvanta/quorvanta"); };
    bo.pid = 4242;
    bo.isRoot = [] { return false; };
    bo.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logged_.emplace_back(line);
    };
    bo.tunLeftover = leftoverAtStart_;
    bo.findTunLeftover = [this]() -> kit::Result<std::optional<std::vector<std::string>>> {
      std::lock_guard lock(mu_);
      ++leftoverLooks_;
      return leftoverNow_;
    };
    // Short waits let periodic work happen within a test, while the one-hour updatePeriod lies far
    // beyond a test's length.
    bo.tick = 50ms;
    bo.subFirst = 50ms;
    bo.subPeriod = 100ms;
    bo.updateFirst = 100ms;
    bo.updatePeriod = 1h;
    bo.importDelay = 100ms;
    bo.forcedRefreshGap = 60s;
    if (manualClock_) {
      bo.now = [this] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clockMs_.load()));
      };
    }
    // Runs last, so it can override any option above, and core_ already exists for it to use.
    if (tune_) tune_(bo);
    bridge_ = std::make_shared<Bridge>(*core_, std::move(bo));
    // The core keeps this callback, so a shared pointer in it would hold the bridge alive after
    // TearDown resets bridge_. lock() keeps the bridge for the length of one pushView.
    std::weak_ptr<Bridge> weak = bridge_;
    core_->SetOnChange([weak] {
      if (auto b = weak.lock()) b->pushView();
    });
    bridge_->window().SetStart(hidden, startConnect_, startImport_);
    // window_ stays null here: call() then goes straight to the bridge, but names(), count() and
    // waitCount() need a window.
    if (noWindow) return;
    kit::webview::Options wo;
    wo.width = 900;
    wo.height = 700;
    wo.start_hidden = hidden;
    window_ = std::make_shared<Headless>(wo, bridge_->Callbacks());
    window_->Start();
  }

  CallResult call(const std::string& method, const Json& args = Json::array()) {
    if (window_) return window_->Call(method, kit::json::Write(args));
    return bridge_->Call(method, kit::json::Write(args));
  }
  // A failed call is reported without ending the test and yields a null Json, the same value as an
  // operation that answers null.
  Json value(const std::string& method, const Json& args = Json::array()) {
    CallResult r = call(method, args);
    EXPECT_TRUE(r.ok) << method << ": " << r.value;
    return r.ok ? Json::parse(r.value) : Json();
  }
  std::string failure(const std::string& method, const Json& args = Json::array()) {
    CallResult r = call(method, args);
    EXPECT_FALSE(r.ok) << method << " succeeded with " << r.value;
    return r.ok ? std::string() : r.value;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : window_->Events()) out.push_back(e.name);
    return out;
  }
  size_t count(const std::string& name) { return window_->EventsNamed(name).size(); }
  // True once at least `n` such events are recorded, including those from before the call; false
  // when `limit` passes first. Extra events do not fail it, so an exact number needs count().
  bool waitCount(const std::string& name, size_t n, std::chrono::milliseconds limit = 5s) {
    return window_->WaitEvents(
        [&](const std::vector<Headless::Event>& evs) {
          return static_cast<size_t>(std::count_if(
                     evs.begin(), evs.end(), [&](const auto& e) { return e.name == name; })) >= n;
        },
        limit);
  }

  std::string dir() const { return dir_->Path().string(); }

  std::optional<qv::testing::TempDir> dir_;
  std::shared_ptr<TestEngine> eng_ = std::make_shared<TestEngine>();
  std::unique_ptr<App> core_;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<Headless> window_;
  SubscriptionOps subs_;
  std::mutex mu_;
  kit::Result<ManifestResponse> manifest_ = ManifestResponse{404, "", false};
  kit::Result<std::string> proxyAnswer_ = std::string();
  std::atomic<int> proxyPort_{0};
  std::vector<std::string> opened_;
  std::vector<std::string> logged_;
  std::atomic<bool> replaced_{false};
  bool startConnect_ = false;
  std::string startImport_;
  std::vector<std::string> leftoverAtStart_;
  // The default is a successful look that found nothing: an empty optional, distinct from an error
  // and from an empty list.
  kit::Result<std::optional<std::vector<std::string>>> leftoverNow_ =
      std::optional<std::vector<std::string>>();
  int leftoverLooks_ = 0;
  int manifestAsks_ = 0;
  // The window's timers on a manual steady clock (clockMs_), when a test sets manualClock_.
  bool manualClock_ = false;
  std::atomic<int64_t> clockMs_{0};
  // The manual clock starts at 0, so advance(60s) sets clockMs_ to 60000; without manualClock_ it
  // has no effect on the bridge.
  void advance(std::chrono::milliseconds d) { clockMs_ += d.count(); }
  // Changes to the bridge's options a test makes before the bridge is built.
  std::function<void(BridgeOptions&)> tune_;
};

// Selects the first profile; with an empty list selectedId stays as FreshState() left it.
inline State withProfiles(std::vector<Profile> ps, const std::string& mode = "mixed") {
  State s = FreshState();
  s.settings.mode = mode;
  s.profiles = std::move(ps);
  if (!s.profiles.empty()) s.selectedId = s.profiles.front().id;
  return s;
}

}  // namespace app
