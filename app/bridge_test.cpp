// The bridge against the application core and the headless window: the contract the page relies
// on (results, exact error texts, events in their order), latency sweeps, the update offer, the
// log, and the window's life (page ready, second launch, close, the loop and its timers).
#include "app/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/state_file.h"
#include "app/view.h"
#include "kit/webview/headless.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using kit::json::Json;
using kit::webview::CallResult;
using kit::webview::Headless;

// An engine whose start can be held and whose profile tests take time, counting how many run
// at once.
class TestEngine final : public engine {
 public:
  kit::Result<int32_t> ProfileTest(const std::string& platform, const std::string& sidecar,
                                   const std::string&, int32_t) override {
    int now = ++inTests_;
    int seen = maxTests_.load();
    // A failed exchange reloads seen, so the loop ends once this count is stored or another thread
    // has stored one at least as large. With 3 stored and 5 running, 5 goes in, and a thread that
    // comes late with 4 leaves it alone.
    while (now > seen && !maxTests_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(testTime);
    // The count drops before the answer goes back, so a caller that starts its next test at once
    // is not counted twice.
    --inTests_;
    ++tests_;
    // The failure is picked by a server name found in either configuration text, so a test makes
    // one profile fail just by giving it the server fails.example.
    if ((platform + sidecar).find("fails.example") != std::string::npos) {
      return kit::Fail("dial tcp fails.example: connection refused");
    }
    return 42;
  }
  bool Running() override { return running_; }
  kit::Status Start(const std::string&, const std::string&) override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so a test that polls Starts() learns that a connect has reached the
    // engine while it is still held there.
    ++starts_;
    // The wait gives up mu_ while it sleeps, which lets Hold and Starts take it. When nothing is
    // held the condition is already true and the start passes straight through.
    cv_.wait(lock, [this] { return !hold_; });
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
      // The flag changes under the mutex that Start waits with; otherwise a start could check the
      // old value, miss the notification and sleep on.
      std::lock_guard lock(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  int Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

  // These two are plain fields without a lock: a test sets them before it makes the call that
  // leads to their being read.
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

// The same server and port go into the profile's fields and into its outbound, so the two agree
// whichever of them the core reads.
Profile socks(const std::string& id, const std::string& group = "",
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

// Holds the core, the bridge and the headless window of one test. The start choices, subs_ and
// leftoverAtStart_ are copied by start(), so a test must set them before it. The callbacks read
// manifest_, proxyAnswer_, replaced_ and leftoverNow_ at the time of the call, so a change to
// these takes effect afterwards too.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.emplace(*qv::testing::TempDir::Create("qv-bridge")); }
  // The order matters. The window closes first, then the bridge's tasks get up to ten seconds to
  // end, and only after that are the objects freed, the bridge before the core it refers to. The
  // bridge's callbacks also reach into this fixture, so no task may outlive it.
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
      // The inner block closes the stream, and so flushes it, before newApp loads the file.
      std::ofstream f(statePath(dir()));
      f << EncodeState(s);
    }
    AppOptions o;
    o.data_dir = dir();
    o.eng = eng_;
    o.is_root = [] { return false; };
    o.log = [](std::string_view) {};
    auto made = App::newApp(std::move(o));
    ASSERT_TRUE(made) << made.error().Message();
    core_ = std::move(*made);
    BridgeOptions bo;
    bo.subs = subs_;
    bo.manifestURLs = {"https://a.example/m.json"};
    bo.fetchManifest = [this](const std::string&) -> kit::Result<ManifestResponse> {
      // The background loop makes update checks of its own, so this can run on another thread
      // while a test replaces manifest_.
      std::lock_guard lock(mu_);
      return manifest_;
    };
    bo.connectivityURL = "https://check.example/generate_204";
    bo.fetchViaProxy = [this](const std::string&, int port) -> kit::Result<std::string> {
      // Keeps the port it was given; as proxyPort_ starts at 0, any other value shows that a
      // connection test came this way.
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
    // There are three kinds of answer: a failure when the look itself did not work, an empty
    // optional when nothing is left, and the commands when something is. Each look is counted, so
    // a test can wait until a number of them have happened.
    bo.findTunLeftover = [this]() -> kit::Result<std::optional<std::vector<std::string>>> {
      std::lock_guard lock(mu_);
      ++leftoverLooks_;
      return leftoverNow_;
    };
    // The short times let the loop's work show within a test's wait. Two stay long on purpose:
    // updatePeriod, so that the check does not come round again during a test, and
    // forcedRefreshGap, so that a second forced refresh falls inside the gap.
    bo.tick = 50ms;
    bo.subFirst = 50ms;
    bo.subPeriod = 100ms;
    bo.updateFirst = 100ms;
    bo.updatePeriod = 1h;
    bo.importDelay = 100ms;
    bo.forcedRefreshGap = 60s;
    bridge_ = std::make_shared<Bridge>(*core_, std::move(bo));
    std::weak_ptr<Bridge> weak = bridge_;
    // The callback holds a weak pointer: a shared one would keep the bridge alive for as long as
    // the core kept the callback, while the bridge itself refers to that core. A change that comes
    // after the bridge has gone does nothing.
    core_->SetOnChange([weak] {
      if (auto b = weak.lock()) b->pushView();
    });
    bridge_->SetStart(hidden, startConnect_, startImport_);
    if (noWindow) return;
    kit::webview::Options wo;
    wo.width = 900;
    wo.height = 700;
    wo.start_hidden = hidden;
    window_ = std::make_shared<Headless>(wo, bridge_->Callbacks());
    window_->Start();
  }

  // Takes the page's way through the window when there is one, and goes straight to the bridge
  // otherwise. Either way the arguments travel as the text of a JSON array.
  CallResult call(const std::string& method, const Json& args = Json::array()) {
    if (window_) return window_->Call(method, kit::json::Write(args));
    return bridge_->Call(method, kit::json::Write(args));
  }
  // For calls that must succeed. A failed one is recorded with its error text and gives a null
  // value, because that text is not JSON and parsing it would throw.
  Json value(const std::string& method, const Json& args = Json::array()) {
    CallResult r = call(method, args);
    EXPECT_TRUE(r.ok) << method << ": " << r.value;
    return r.ok ? Json::parse(r.value) : Json();
  }
  // For calls that must fail: returns the error text. If the call succeeds after all, that is
  // recorded and the empty text returned makes a comparison with the expected error fail as well.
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
  // Events already recorded count too, so a test clears the list before the step it watches. The
  // condition is "at least n"; a test that wants an exact number checks count() afterwards.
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
  // A 404 with no body, so the loop's own update check brings no offer into tests that do not set
  // a manifest.
  kit::Result<ManifestResponse> manifest_ = ManifestResponse{404, "", false};
  kit::Result<std::string> proxyAnswer_ = std::string();
  std::atomic<int> proxyPort_{0};
  std::vector<std::string> opened_;
  std::vector<std::string> logged_;
  std::atomic<bool> replaced_{false};
  bool startConnect_ = false;
  std::string startImport_;
  std::vector<std::string> leftoverAtStart_;
  kit::Result<std::optional<std::vector<std::string>>> leftoverNow_ =
      std::optional<std::vector<std::string>>();
  int leftoverLooks_ = 0;
};

State withProfiles(std::vector<Profile> ps, const std::string& mode = "mixed") {
  State s = FreshState();
  s.settings.mode = mode;
  s.profiles = std::move(ps);
  // Asks s.profiles and not ps, which has been moved from by now. With no profiles, selectedId
  // stays as FreshState made it.
  if (!s.profiles.empty()) s.selectedId = s.profiles.front().id;
  return s;
}

TEST_F(BridgeTest, ViewStatsAndExactErrors) {
  start(withProfiles({socks("1")}));
  Json v = value("GetView");
  EXPECT_EQ(v["selectedId"], "1");
  EXPECT_EQ(v["profiles"][0]["label"].is_string(), true);
  EXPECT_EQ(v["dataDir"], dir());
  Json st = value("GetStats");
  EXPECT_EQ(st["running"], false);
  EXPECT_TRUE(st.contains("downTotal"));

  struct Case {
    std::string method;
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"PingOne", {"nope"}, "профиль не найден"},
      {"GetEditor", {"nope"}, "профиль не найден"},
      {"ExportProfile", {"nope"}, "профиль не найден"},
      {"SaveEditor", {"nope", Json::object(), false}, "профиль не найден"},
      {"FixTun", Json::array(), "не поддерживается на этой ОС"},
      {"InstallUpdate", Json::array(), "обновите через браузер"},
      {"OpenURL", {"HTTPS://example.com"}, "некорректная ссылка"},
      {"OpenURL", {"file:///etc/passwd"}, "некорректная ссылка"},
      {"OpenURL", {"javascript:alert(1)"}, "некорректная ссылка"},
      {"Import", {"anything"}, std::string(kErrImportUnavailable)},
      {"NoSuchOperation", Json::array(), "unknown operation NoSuchOperation"},
      {"Select", {42}, "argument 1: not a text"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.method, c.args), c.want) << c.method;
  // The spaces round the link are trimmed before it is checked and opened. That opened_ then holds
  // this one link also proves that none of the refused ones above reached openURL.
  EXPECT_TRUE(value("OpenURL", {" https://example.com/a "}).is_null());
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/a"}));
}

TEST_F(BridgeTest, ConnectEventsAndTunRefusal) {
  start(withProfiles({socks("1")}, "tun"));
  window_->ClearEvents();
  // Toggle connects here, as nothing is running. The fixture's isRoot answers false, so "tun" mode
  // is refused with the text about root rights.
  EXPECT_EQ(failure("Toggle"), std::string(kRunWithRootText));
  ASSERT_TRUE(waitCount("view", 2));
  // "connecting" first; the bridge's own view before "tun-required" (the core's change
  // notification sends its view from a task of its own, at any time).
  auto evs = names();
  // The one-second loop's "stats" may fall anywhere in between.
  evs.erase(std::remove(evs.begin(), evs.end(), "stats"), evs.end());
  // Four is the least there can be: two views, one "connecting" and one "tun-required".
  ASSERT_GE(evs.size(), 4u);
  EXPECT_EQ(evs.front(), "connecting");
  auto tunAt = std::find(evs.begin(), evs.end(), "tun-required");
  ASSERT_NE(tunAt, evs.end());
  // The search ends at tunAt and returns it when it finds nothing, so a different result means
  // that a view came before "tun-required".
  EXPECT_NE(std::find(evs.begin(), tunAt, "view"), tunAt);
  EXPECT_EQ(count("tun-required"), 1u);
  auto tun = Json::parse(window_->EventsNamed("tun-required")[0].payload);
  EXPECT_EQ(tun, Json::parse(R"({"ok":false,"reason":")" + std::string(kRunWithRootText) + "\"}"));
  EXPECT_EQ(window_->EventsNamed("connecting")[0].payload, "true");
}

TEST_F(BridgeTest, SecondConnectRefusedWhileOneRuns) {
  start(withProfiles({socks("1"), socks("2")}));
  window_->ClearEvents();
  // Held before the thread begins, so the first connect stays inside the engine's Start while the
  // refusals below are checked.
  eng_->Hold(true);
  std::thread first([&] { EXPECT_TRUE(call("Connect").ok); });
  while (eng_->Starts() == 0) std::this_thread::sleep_for(5ms);
  // The page hears of the attempt before the engine has finished starting, so the event is here
  // although Start is still held.
  EXPECT_EQ(count("connecting"), 1u);
  EXPECT_EQ(failure("Connect"), "подключение уже выполняется");
  EXPECT_EQ(failure("Toggle"), "подключение уже выполняется");
  // The release has to come before the join: the first connect cannot return while its start is
  // held, and the join would wait without end.
  eng_->Hold(false);
  first.join();
  EXPECT_EQ(value("GetView")["running"], true);
  EXPECT_EQ(value("GetView")["connecting"], false);

  // A select while connected reconnects and marks "connecting"; disconnected it does not.
  window_->ClearEvents();
  EXPECT_EQ(value("Select", {"2"})["selectedId"], "2");
  EXPECT_EQ(count("connecting"), 1u);
  // Toggle disconnects this time, which sets up the second half: the next Select runs with nothing
  // connected.
  EXPECT_EQ(value("Toggle")["running"], false);
  window_->ClearEvents();
  value("Select", {"1"});
  EXPECT_EQ(count("connecting"), 0u);
}

TEST_F(BridgeTest, PingSweepLimitsAndEvents) {
  std::vector<Profile> ps;
  // Twelve servers in the group, then a separator inside it and a server outside it. Fourteen
  // profiles therefore have to give exactly twelve results.
  for (int i = 0; i < 12; ++i) ps.push_back(socks(std::to_string(i), "https://sub.example/a"));
  Profile sep = socks("sep", "https://sub.example/a", "separator.invalid");
  ps.push_back(sep);
  ps.push_back(socks("other", "manual"));
  start(withProfiles(ps));
  // Long enough for tests to overlap, so that maxTests_ can show how many run at once.
  eng_->testTime = 60ms;
  window_->ClearEvents();
  EXPECT_TRUE(value("PingAll", {"https://sub.example/a"}).is_null());
  // The first sweep is still busy: twelve tests of 60 ms, five at a time, take three rounds or
  // about 180 ms. The refusal holds for any group, not only the one being tested.
  EXPECT_EQ(failure("PingAll", {""}), "проверка уже идёт");
  ASSERT_TRUE(waitCount("latency", 12));
  ASSERT_TRUE(waitCount("view", 1));  // the sweep's last word
  // The upper bound is the limit on tests at once; the lower one shows that the sweep does run
  // them side by side and not one after another.
  EXPECT_LE(eng_->maxTests_.load(), 5);
  EXPECT_GE(eng_->maxTests_.load(), 2);
  std::set<std::string> ids;
  for (const auto& e : window_->EventsNamed("latency")) {
    auto j = Json::parse(e.payload);
    EXPECT_EQ(j["ms"], 42);
    ids.insert(j["id"].get<std::string>());
  }
  // Twelve different ids here and twelve events on the next line together mean that each server
  // was reported once.
  EXPECT_EQ(ids.size(), 12u);
  EXPECT_EQ(count("latency"), 12u);
  EXPECT_FALSE(ids.count("sep") || ids.count("other"));
  auto evs = names();
  // The loop may send a "stats" after the sweep has ended, which would hide that the view is the
  // sweep's last event.
  std::erase(evs, "stats");
  EXPECT_EQ(evs.back(), "view");
  // The results were written once at the end.
  State saved = FreshState();
  // Read from the disk and not through the core's snapshot, since the point is that the results
  // reached the file.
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
    // Uses call() and not value(), because a refusal is expected here until the mark clears and
    // must not count as a test failure. A hundred tries with 10 ms between them allow about a
    // second.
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
  // Takes the outbound away, so the profile looks like a server in the list but has nothing to
  // test with.
  noOutbound.outbound.reset();
  Profile sep = socks("sep", "", "separator.invalid");
  start(withProfiles({socks("1"), socks("bad", "", "fails.example"), noOutbound, sep}));
  EXPECT_EQ(value("PingOne", {"1"}), 42);
  EXPECT_EQ(failure("PingOne", {"sep"}), "это разделитель списка, а не сервер");
  EXPECT_EQ(failure("PingOne", {"bare"}), "сервер не отвечает: у профиля нет outbound");
  EXPECT_EQ(failure("PingOne", {"bad"}),
            "сервер не отвечает: dial tcp fails.example: connection refused");
  // A failed test is stored too, as -1, so the list can show it; index 1 is the profile "bad".
  EXPECT_EQ(value("GetView")["profiles"][1]["latency"], -1);

  // Not connected: the selected profile is measured.
  EXPECT_EQ(value("TestConnection"), 42);
  // Connected: through the local proxy port, stored latencies untouched.
  ASSERT_TRUE(call("Connect").ok);
  // While connected the check goes through fetchViaProxy, so its answer decides the result and the
  // engine's 42 no longer appears.
  proxyAnswer_ = kit::Fail("HTTP 503");
  EXPECT_EQ(failure("TestConnection"), "нет доступа в интернет через сервер: HTTP 503");
  EXPECT_EQ(proxyPort_, 2080);
  proxyAnswer_ = std::string();
  // Only the kind of value is checked: it comes from a real call, not from the engine's fixed
  // answer, so its size varies from run to run.
  EXPECT_TRUE(value("TestConnection").is_number());
  ASSERT_TRUE(call("Disconnect").ok);
  // With these three gone only the separator is left. It cannot serve as the selected server, so
  // the connection test has nothing to measure.
  ASSERT_TRUE(call("DeleteProfile", {"1"}).ok);
  ASSERT_TRUE(call("DeleteProfile", {"bad"}).ok);
  ASSERT_TRUE(call("DeleteProfile", {"bare"}).ok);
  EXPECT_EQ(failure("TestConnection"), "сервер не выбран");
}

TEST_F(BridgeTest, EditorThroughTheBridge) {
  Profile own = socks("q");
  own.type = "qrvn";
  start(withProfiles({socks("1")}));
  // An empty id asks for the defaults of a new profile. SaveEditor with the same empty id then
  // adds a profile, which is why the view below holds two.
  Json fresh = value("GetEditor", {""});
  EXPECT_EQ(fresh["fields"]["type"], "vless");
  EXPECT_EQ(fresh["fields"]["port"], "443");
  EXPECT_EQ(fresh["xray"], false);
  Json fields = fresh["fields"];
  fields["name"] = "Manual";
  fields["server"] = "127.0.0.1";
  fields["uuid"] = "11111111-2222-3333-4444-555555555555";
  ASSERT_TRUE(value("SaveEditor", {"", fields, false}).is_null());
  Json v = value("GetView");
  ASSERT_EQ(v["profiles"].size(), 2u);
  const std::string id = v["profiles"][1]["id"];
  Json back = value("GetEditor", {id});
  EXPECT_EQ(back["fields"]["uuid"], fields["uuid"]);
  EXPECT_EQ(back["fields"]["name"], "Manual");
  back["fields"]["json"] = R"({"type":"socks","server":"127.0.0.1","server_port":1081})";
  // With true as the last argument the JSON text is what gets saved: the export gives port 1081,
  // although the port field was last saved as 443.
  ASSERT_TRUE(value("SaveEditor", {id, back["fields"], true}).is_null());
  Json exported = Json::parse(value("ExportProfile", {id}).get<std::string>());
  EXPECT_EQ(exported["server_port"], 1081);
  fields["port"] = "0";
  // The form is checked when an existing profile is changed as well, and port 0 counts as no port.
  EXPECT_EQ(failure("SaveEditor", {id, fields, false}), "укажите сервер и порт");
}

TEST_F(BridgeTest, UpdateOfferAndViews) {
  start(withProfiles({}));
  // Gives a manifest with one version and one download, filed under the key updatePackageKey()
  // returns, so that the offer applies to the package this build looks for.
  auto manifestWith = [](const std::string& version) {
    return R"({"version":")" + version + R"(","downloads":{")" + updatePackageKey() +
           R"(":"https://d.example/q"}})";
  };
  window_->ClearEvents();
  {
    // The loop's periodic check may be reading the manifest at this moment, so it is replaced
    // under the lock that fetchManifest takes. The call that follows must be outside the block, or
    // the fetch would wait for this lock for ever.
    std::lock_guard lock(mu_);
    manifest_ = ManifestResponse{200, manifestWith("9.0.0"), false};
  }
  EXPECT_EQ(value("CheckUpdate")["version"], "9.0.0");
  EXPECT_EQ(count("view"), 1u);
  EXPECT_EQ(value("GetView")["update"]["version"], "9.0.0");
  // The same version again: no view.
  EXPECT_EQ(value("CheckUpdate")["version"], "9.0.0");
  EXPECT_EQ(count("view"), 1u);
  // A failure keeps the offer.
  {
    std::lock_guard lock(mu_);
    manifest_ = ManifestResponse{500, "", false};
  }
  EXPECT_EQ(failure("CheckUpdate"), "HTTP 500");
  EXPECT_TRUE(value("GetView").contains("update"));
  // Nothing newer: the offer goes, with one view.
  {
    std::lock_guard lock(mu_);
    // Offering the running version itself is the edge case: equal does not count as newer, so the
    // stored offer is withdrawn.
    manifest_ = ManifestResponse{200, manifestWith(std::string(kVersion)), false};
  }
  EXPECT_TRUE(value("CheckUpdate").is_null());
  EXPECT_EQ(count("view"), 2u);
  EXPECT_FALSE(value("GetView").contains("update"));
}

TEST_F(BridgeTest, LogReadAndClear) {
  start(withProfiles({}));
  const std::string log = dir() + "/cache/quorvanta.log";
  EXPECT_EQ(value("ReadLog", {800}), "");
  {
    std::ofstream f(log, std::ios::trunc);
    // The byte FF cannot occur in UTF-8, so the log comes back with U+FFFD in its place, the three
    // bytes EF BF BD. The line breaks at the end are dropped.
    f << "one\ntwo\nthree\xff\n\n";
  }
  EXPECT_EQ(value("ReadLog", {0}), "one\ntwo\nthree\xEF\xBF\xBD");
  // A negative number of lines means the same as 0: no limit on lines. The two calls after this
  // one ask for the last two and the last three.
  EXPECT_EQ(value("ReadLog", {-3}), "one\ntwo\nthree\xEF\xBF\xBD");
  EXPECT_EQ(value("ReadLog", {2}), "two\nthree\xEF\xBF\xBD");
  EXPECT_EQ(value("ReadLog", {3}), "one\ntwo\nthree\xEF\xBF\xBD");
  {
    std::ofstream f(log, std::ios::trunc);
    // 300 << 10 is 307200 bytes, more than the 262144 of 256 KiB, so the read begins inside the
    // row of x. That cut line is skipped up to its line break, and only "last line" remains.
    f << std::string(300 << 10, 'x') << "\nlast line\n";
  }
  // Past 256 KiB the read starts after the first line break: no partial line.
  EXPECT_EQ(value("ReadLog", {0}), "last line");
  EXPECT_TRUE(value("ClearLog").is_null());
  // Clearing empties the file and leaves it in place, so the name still exists with size 0.
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  std::filesystem::remove(log);
  // Clearing does not create a missing log, it fails. The search from position 0 that must return
  // 0 is a test for a prefix: the rest of the message is the system's own text.
  EXPECT_EQ(failure("ClearLog").rfind("truncate " + log + ": ", 0), 0u);
  // A link at the log's name (the folder's owner's, when root runs with it) is neither shown
  // nor emptied.
  const std::string elsewhere = dir() + "/elsewhere";
  { std::ofstream(elsewhere) << "not the log\n"; }
  std::filesystem::create_symlink(elsewhere, log);
  EXPECT_EQ(value("ReadLog", {0}), "");
  EXPECT_NE(failure("ClearLog").find("is a symbolic link: refused"), std::string::npos);
  // The twelve bytes are "not the log" and its line break, so the link's target was left whole.
  EXPECT_EQ(std::filesystem::file_size(elsewhere), 12u);
}

TEST_F(BridgeTest, SettingsPrefsAndCabinets) {
  State s = withProfiles({socks("1")});
  s.cabinet = {{"zelta", "b@example.com", "token", "", ""}};
  start(s);
  Json settings = value("GetView")["settings"];
  settings["mixedPort"] = 3090;
  // Json::array is written out because braces round a single Json value may copy it instead of
  // wrapping it, and the arguments have to be an array.
  EXPECT_EQ(value("SaveSettings", Json::array({settings}))["settings"]["mixedPort"], 3090);
  EXPECT_EQ(value("SetShowEdit", {true})["ui"]["editUnlocked"], true);
  // The answer is the new state. SetShowEdit has just turned it on, so the toggle turns it off,
  // and the view's showEditServer follows.
  EXPECT_EQ(value("ToggleEditUnlock"), false);
  EXPECT_EQ(value("GetView")["ui"]["showEditServer"], false);
  EXPECT_EQ(value("SetActiveGroup", {"manual"})["activeGroup"], "manual");
  // The cabinets are read by their place in the view, where zelta is the second; the login stored
  // in the state before start is what makes it bound.
  EXPECT_EQ(value("GetView")["cabinets"][1]["bound"], true);
  window_->ClearEvents();
  // The answer itself carries nothing, so the page learns of the logout from the view event that
  // follows.
  EXPECT_TRUE(value("CabinetLogout", {"zelta"}).is_null());
  ASSERT_TRUE(waitCount("view", 1));
  EXPECT_EQ(value("GetView")["cabinets"][1]["bound"], false);
  Json about = value("GetAbout");
  EXPECT_EQ(about["xray"], "26.1");
  EXPECT_EQ(about["hwid"], value("GetView")["hwid"]);
}

TEST_F(BridgeTest, WithoutWindow) {
  start(withProfiles({socks("1")}), false, true);
  // With no window there is no clipboard. Writing to it reports an error, since the text would be
  // lost, while reading just gives an empty text.
  EXPECT_EQ(failure("CopyText", {"x"}), "нет окна");
  EXPECT_EQ(value("ReadClipboard"), "");
  EXPECT_TRUE(value("GetView").is_object());
  // Both calls have to cope without a window, and Quit still has to set the flag that quitting()
  // reports.
  bridge_->Show();
  bridge_->Quit();
  EXPECT_TRUE(bridge_->quitting());
}

TEST_F(BridgeTest, ClipboardImport) {
  std::string seen;
  // Set before start(), which copies the operations into the bridge. The lambda refers to a local
  // of this test, which works because ImportClipboard returns only after the importer has run.
  subs_.importPasted = [&](const std::string& text) -> kit::Result<int> {
    seen = text;
    return 3;
  };
  start(withProfiles({}));
  window_->SetClipboardText("  https://sub.example/x \n");
  // The importer's own number comes back to the page unchanged.
  EXPECT_EQ(value("ImportClipboard"), 3);
  EXPECT_EQ(seen, "https://sub.example/x");
  ASSERT_TRUE(call("CopyText", {"copied"}).ok);
  EXPECT_EQ(window_->Clipboard(), "copied");
}

TEST_F(BridgeTest, PageReadyOnceWithConnectAndDeepLink) {
  startConnect_ = true;
  startImport_ = "https://sub.example:8443/s/abc";
  // The connect made at start has to fail, as the toast and the log line checked below are sent
  // only for a failure.
  eng_->failStart = "boom";
  start(withProfiles({socks("1")}), true);
  window_->Reload();  // a reload repeats nothing
  ASSERT_TRUE(waitCount("import-request", 1));
  ASSERT_TRUE(waitCount("toast", 1));
  // Still one start after the reload: the page became ready twice, but the choice to connect was
  // used up the first time.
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
  // The host offered to the user keeps its port, while the path stays in the url field only.
  EXPECT_EQ(offer["host"], "sub.example:8443");
  EXPECT_TRUE(window_->Visible());  // shown first
  // Three times the 100 ms of importDelay, so a second offer or toast caused by the reload would
  // have arrived by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("import-request"), 1u);
  EXPECT_EQ(count("toast"), 1u);
}

TEST_F(BridgeTest, StatsOnlyWhileVisible) {
  start(withProfiles({socks("1")}), true);
  // Five ticks of 50 ms pass with the window hidden. The loop runs meanwhile, so no "stats" means
  // that it leaves the sample out.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(count("stats"), 0u);
  bridge_->Show();
  // Two events, not one, show that the sampling goes on with the ticks and is not just a single
  // sample sent by Show.
  ASSERT_TRUE(waitCount("stats", 2));
  auto st = Json::parse(window_->EventsNamed("stats")[0].payload);
  EXPECT_TRUE(st.contains("upTotal"));
}

// Routing that a killed "tun" run left, found at start: the view carries the notice with the
// commands while it is there (also while it cannot be looked at), and drops it once removed.
TEST_F(BridgeTest, RoutingLeftByAKilledTunRunIsShownUntilItIsRemoved) {
  const std::vector<std::string> commands = {"ip rule del pref 9005", "ip -6 rule del pref 9005",
                                             "ip route flush table 2022",
                                             "ip -6 route flush table 2022"};
  leftoverAtStart_ = commands;
  // The looks fail at first, so what the view shows can only be the commands found at start.
  leftoverNow_ = kit::Fail(kit::Error("netlink: busy"));
  start(withProfiles({socks("1")}, "tun"));
  // Takes the lock because findTunLeftover raises the count from the bridge's side.
  auto looks = [&] {
    std::lock_guard lock(mu_);
    return leftoverLooks_;
  };
  Json v = value("GetView");
  ASSERT_TRUE(v.contains("tunLeftover")) << v.dump();
  EXPECT_EQ(v["tunLeftover"]["text"], std::string(kTunLeftoverText));
  EXPECT_EQ(v["tunLeftover"]["commands"], Json(commands));
  // A look that fails leaves the notice as it is.
  ASSERT_TRUE(window_->WaitEvents([&](const auto&) { return looks() >= 3; }, 5s));
  EXPECT_EQ(value("GetView")["tunLeftover"]["commands"], Json(commands));
  {
    std::lock_guard lock(mu_);
    leftoverNow_ = std::optional<std::vector<std::string>>();
  }
  // Waits for a view event without the notice, so the page is told about the change and does not
  // have to ask for the view again.
  ASSERT_TRUE(window_->WaitEvents(
      [](const std::vector<Headless::Event>& evs) {
        return std::any_of(evs.begin(), evs.end(), [](const auto& e) {
          return e.name == "view" && !Json::parse(e.payload).contains("tunLeftover");
        });
      },
      5s));
  EXPECT_FALSE(value("GetView").contains("tunLeftover"));
  // Held until the end of the body and released before TearDown, where the bridge's last log lines
  // need the same mutex.
  std::lock_guard lock(mu_);
  // One line only: once the notice has been dropped, the later ticks do not look and log again.
  EXPECT_EQ(std::count_if(logged_.begin(), logged_.end(),
                          [](const std::string& l) { return l.find("are gone") != l.npos; }),
            1);
}

TEST_F(BridgeTest, SubscriptionTimerAndRetries) {
  std::mutex m;
  std::vector<std::pair<bool, std::string>> calls;  // (forced list?, refreshed url)
  std::vector<bool> asked;
  // Both subscriptions are offered on each request, whatever the arguments, so it has to be the
  // bridge that leaves out the failing one during its retry time.
  subs_.subscriptionsToRefresh = [&](int64_t, bool force) {
    std::lock_guard lock(m);
    asked.push_back(force);
    return std::vector<std::string>{"https://sub.example/ok", "https://sub.example/bad"};
  };
  subs_.refreshSubscriptions = [&](const std::string& url) -> kit::Result<int> {
    std::lock_guard lock(m);
    calls.emplace_back(true, url);
    if (url.find("bad") != std::string::npos) return kit::Fail("unreachable");
    return 1;
  };
  start(withProfiles({}));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(m);
      // Three requests are enough for the forced one and at least one from the timer. The lock
      // ends with the inner block, before the sleep, so the doubles can go on.
      if (asked.size() >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  bridge_->Show();  // within a minute of the first forced run: not forced again
  std::this_thread::sleep_for(100ms);
  // The bridge's tasks call the doubles above, which live on this stack: stop them first.
  bridge_->Quit();
  ASSERT_TRUE(bridge_->Finish(10s));
  std::lock_guard lock(m);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_TRUE(asked[0]);
  // Covers the request that Show could have forced as well: everything after the first came from
  // the timer.
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_FALSE(asked[i]) << i;
  // The failing one is tried once and then skipped for its retry time.
  size_t bad = 0, ok = 0;
  for (const auto& c : calls) (c.second.find("bad") != std::string::npos ? bad : ok)++;
  EXPECT_EQ(bad, 1u);
  // The working one is refreshed again in later runs, so one failure holds back only the
  // subscription it belongs to.
  EXPECT_GE(ok, 2u);
  // A second mutex: m guards this test's own lists, while logged_ belongs to the fixture and is
  // guarded by mu_.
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
  subs_.refreshSubscriptions = [&](const std::string& url) -> kit::Result<int> {
    std::lock_guard lock(m);
    // Counted as the refresh begins, so the waiting loop can end before the last failure is
    // logged. Finish further down waits for the task, and only then is logged_ read.
    ++refreshed;
    for (const auto& c : cases) {
      if (c.url == url) return kit::Fail(c.reason);
    }
    return 1;
  };
  start(withProfiles({}));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(m);
      if (refreshed >= static_cast<int>(cases.size())) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  bridge_->Quit();  // the doubles above live on this stack
  ASSERT_TRUE(bridge_->Finish(10s));
  std::lock_guard lock(mu_);
  for (const auto& c : cases) {
    const std::string want = "subscription auto-update failed; retry in 5 minutes " + c.line;
    EXPECT_NE(std::find(logged_.begin(), logged_.end(), want), logged_.end()) << want;
  }
  // Goes through the whole log, not only the lines expected above, so a secret in any other
  // message is found too.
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
  subs_.refreshSubscriptions = [&](const std::string&) -> kit::Result<int> {
    ++refreshed;
    // The setting is turned off from inside the first refresh, while the run still has the second
    // subscription ahead of it.
    Settings s = core_->Snapshot().state.settings;
    s.disableSubAutoUpdate = true;
    (void)core_->ApplySettings(s);
    return 1;
  };
  start(withProfiles({}));
  for (int i = 0; i < 500 && refreshed == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(400ms);  // several more timer firings
  bridge_->Quit();                     // the double above counts into this stack
  ASSERT_TRUE(bridge_->Finish(10s));
  // Exactly one: the run stopped before its second subscription, and the later firings of the
  // timer started no new one.
  EXPECT_EQ(refreshed, 1);
}

TEST_F(BridgeTest, SecondLaunch) {
  start(withProfiles({socks("1")}), true);
  // The window began hidden, and "--hidden" from a second launch does not keep it so: starting the
  // program again brings the window up.
  bridge_->secondInstance({"--hidden"});
  EXPECT_TRUE(window_->Visible());
  window_->ClearEvents();
  bridge_->secondInstance({"qrvn://import?url=https%3A%2F%2Fsub.example%2Fs"});
  ASSERT_TRUE(waitCount("import-request", 1));
  EXPECT_EQ(Json::parse(window_->EventsNamed("import-request")[0].payload)["host"], "sub.example");
  // The executable has not been replaced yet, so the second launch was handled by this process and
  // no relaunch was prepared.
  EXPECT_TRUE(bridge_->pendingRelaunch().path.empty());

  // The executable was replaced while connected: relaunch and quit.
  ASSERT_TRUE(call("Connect").ok);
  replaced_ = true;
  bridge_->secondInstance({"qrvn://import?url=https%3A%2F%2Fsub.example%2Fs"});
  EXPECT_TRUE(window_->Closed());
  EXPECT_FALSE(eng_->Running());  // shutdown disconnected
  RelaunchCommand cmd = bridge_->pendingRelaunch();
  EXPECT_EQ(cmd.path, "/opt/quorvanta/quorvanta");
  // The new process is told to wait for pid 4242, the one set in the options, and to connect,
  // since this one was connected. The link is handed on still encoded, because this process quits
  // without offering it.
  EXPECT_EQ(cmd.args,
            (std::vector<std::string>{"--wait-pid", "4242", "--connect",
                                      "qrvn://import?url=https%3A%2F%2Fsub.example%2Fs"}));
}

// A quit asked for before the window exists (a termination signal early in the start) closes
// the window as soon as it is made.
TEST_F(BridgeTest, QuitBeforeTheWindowExistsClosesItAtStartUp) {
  start(withProfiles({socks("1")}), false, true);
  bridge_->Quit();
  // Made by hand, since start() was told to leave the window out; the quit has to come before the
  // callbacks see any window.
  window_ = std::make_shared<Headless>(kit::webview::Options{}, bridge_->Callbacks());
  window_->Start();
  EXPECT_TRUE(window_->Closed());
}

TEST_F(BridgeTest, CloseStoresTheWindowSize) {
  State s = withProfiles({});
  // A stored size that differs from the one set below, so that a width left alone can be told from
  // one that was written.
  s.ui.width = 1000;
  s.ui.height = 700;
  start(s);
  // 390 is wider than the window's own minimum of 380 but under the 400 that a stored width needs,
  // so closing must keep the old 1000.
  window_->SetSize(390, 600);
  ASSERT_TRUE(window_->Close());
  EXPECT_TRUE(bridge_->quitting());
  State saved = FreshState();
  std::ifstream in(statePath(dir()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(DecodeState(text, saved));
  EXPECT_EQ(saved.ui.width, 1000);
}

TEST_F(BridgeTest, CloseStoresALargeEnoughSize) {
  start(withProfiles({}));
  // Both sides are above 400 by 300, so this size is taken over when the window closes, in
  // contrast to the test before.
  window_->SetSize(1200, 800);
  ASSERT_TRUE(window_->Close());
  EXPECT_EQ(core_->Snapshot().state.ui.width, 1200);
  EXPECT_EQ(core_->Snapshot().state.ui.height, 800);
}

}  // namespace
}  // namespace app
