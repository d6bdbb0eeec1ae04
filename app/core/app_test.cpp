// The application core over the recording engine: connecting, refusals, start-error texts,
// disconnecting, traffic sampling, settings that do and do not reconnect, the profile
// operations that restart or stop the connection, and the state store the operations beside
// the core use.
#include "app/core/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/core/fake_engine.h"
#include "app/state/state_file.h"
#include "kit/json/json.h"
#include "kit/net/listen_error.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using namespace std::chrono_literals;

Profile socksProfile(const std::string& id, const std::string& name, int port) {
  Profile p;
  p.id = id;
  p.name = name;
  p.type = "socks";
  p.server = "127.0.0.1";
  p.port = port;
  p.outbound = kit::json::Json{{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", port}};
  return p;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace(*qv::testing::TempDir::Create("qv-app"));
    eng_ = std::make_shared<FakeEngine>();
  }

  // An application over a state file holding `s`.
  std::unique_ptr<App> make(const State& s, bool read_only = false) {
    if (!std::filesystem::exists(statePath(dir()))) {
      EXPECT_TRUE(SaveState(statePath(dir()), s, nullptr));
    }
    AppOptions o;
    o.data_dir = dir();
    o.eng = eng_;
    o.read_only = read_only;
    o.is_root = [this] { return root_; };
    o.getenv = [this](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "QUORVANTA_CHECK_MODE" && !checkMode_.empty()) return checkMode_;
      return std::nullopt;
    };
    o.now = [this] { return now_; };
    o.log = [](std::string_view) {};
    auto a = App::newApp(std::move(o));
    EXPECT_TRUE(a) << a.error().Message();
    return a ? std::move(*a) : nullptr;
  }

  State twoProfiles(const std::string& mode) {
    State s = FreshState();
    s.settings.mode = mode;
    s.profiles = {socksProfile("1", "one", 1081), socksProfile("2", "two", 1082)};
    s.selectedId = "1";
    return s;
  }

  std::string fileText() {
    std::ifstream in(statePath(dir()));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir() const { return dir_->Path().string(); }

  std::optional<qv::testing::TempDir> dir_;
  std::shared_ptr<FakeEngine> eng_;
  bool root_ = false;
  std::string checkMode_;
  Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1700000000));
};

TEST_F(AppTest, ConnectStartsTheSelectedProfileAndDisconnectStops) {
  auto a = make(twoProfiles("mixed"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Connect());
  ASSERT_EQ(eng_->Starts().size(), 1u);
  auto doc = kit::json::Read(eng_->Starts()[0].platform);
  ASSERT_TRUE(doc);
  bool proxyFound = false;
  for (const auto& o : (*doc)["outbounds"]) {
    if (o.value("tag", "") == "proxy") {
      proxyFound = true;
      EXPECT_EQ(o.value("server_port", 0), 1081);
    }
  }
  EXPECT_TRUE(proxyFound);
  EXPECT_EQ(eng_->Starts()[0].sidecar, "");
  auto snap = a->Snapshot();
  EXPECT_TRUE(snap.running);
  EXPECT_EQ(snap.connectedAt, 1700000000000);
  EXPECT_EQ(snap.version, "0.2.3");
  EXPECT_EQ(snap.platform.rfind("linux/", 0), 0u);
  // The engine is stopped before every start.
  EXPECT_EQ(eng_->Calls().front(), "Stop");

  ASSERT_TRUE(a->Disconnect());
  snap = a->Snapshot();
  EXPECT_FALSE(snap.running);
  EXPECT_EQ(snap.connectedAt, 0);
  EXPECT_FALSE(ToJson(snap).contains("connectedAt"));
}

TEST_F(AppTest, NothingSelectedIsRefusedWithoutTouchingTheEngine) {
  State s = twoProfiles("mixed");
  s.selectedId = "";
  auto a = make(s);
  auto st = a->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "сервер не выбран");
  EXPECT_TRUE(eng_->Calls().empty());
}

TEST_F(AppTest, TunWithoutRootIsRefusedAndKeepsTheMixedConnection) {
  auto a = make(twoProfiles("mixed"));
  ASSERT_TRUE(a->Connect());
  Settings tun = a->Snapshot().state.settings;
  tun.mode = "tun";
  eng_->ClearCalls();
  auto st = a->ApplySettings(tun);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kRunWithRootText);
  const TunStatus* status = AsTunPermError(st.error());
  ASSERT_NE(status, nullptr);
  EXPECT_FALSE(status->ok);
  EXPECT_EQ(status->reason, kRunWithRootText);
  EXPECT_EQ(status->action, "");
  EXPECT_TRUE(eng_->Running());
  EXPECT_EQ(eng_->Stops(), 1);  // only the one before the first start
}

// A settings change whose reconnect fails leaves the old settings stored, shown and running.
TEST_F(AppTest, AFailedReconnectKeepsThePreviousSettings) {
  struct Case {
    const char* name;
    bool root;
    int failingStarts;  // starts of the engine that fail after the change
    bool running;       // connected afterwards (with the old settings)
    size_t starts;      // engine starts in all
  };
  const Case cases[] = {
      {"tun without root: nothing stopped", false, 0, true, 1},
      {"the new start fails: the old connection comes back", true, 1, true, 3},
      {"the old one fails too: disconnected", true, 2, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(statePath(dir()));
    eng_ = std::make_shared<FakeEngine>();
    root_ = c.root;
    auto a = make(twoProfiles("mixed"));
    ASSERT_TRUE(a->Connect());
    const std::string oldPlatform = eng_->Starts()[0].platform;
    Settings tun = a->Snapshot().state.settings;
    tun.mode = "tun";
    tun.uiScale = 120;  // changed along with it, and kept back with it
    if (c.failingStarts > 0) {
      eng_->FailNextStart(kit::Error("open /dev/net/tun: no such device"), c.failingStarts);
    }
    auto st = a->ApplySettings(tun);
    ASSERT_FALSE(st);
    const snapshot snap = a->Snapshot();
    EXPECT_EQ(snap.state.settings.mode, "mixed");
    EXPECT_EQ(snap.state.settings.uiScale, 0);
    EXPECT_EQ(snap.running, c.running);
    EXPECT_EQ(snap.connectedAt != 0, c.running);
    EXPECT_EQ(eng_->Starts().size(), c.starts);
    if (c.running) {
      EXPECT_EQ(eng_->Starts().back().platform, oldPlatform);
    }
    auto reread = OpenState(statePath(dir()), nullptr, {.read_only = true});
    ASSERT_TRUE(reread) << reread.error().Message();
    EXPECT_EQ(reread->state.settings.mode, "mixed");
  }
}

TEST_F(AppTest, TunIsAllowedForRootAndForTheTunSelfCheck) {
  for (auto [root, checkMode, ok] : {std::tuple{true, "", true}, std::tuple{false, "tun", true},
                                     std::tuple{false, "mixed", false}}) {
    SCOPED_TRACE(std::string(checkMode) + (root ? " root" : " user"));
    std::filesystem::remove(statePath(dir()));
    eng_ = std::make_shared<FakeEngine>();
    root_ = root;
    checkMode_ = checkMode;
    auto a = make(twoProfiles("tun"));
    EXPECT_EQ(bool(a->Connect()), ok);
  }
}

TEST_F(AppTest, StartErrorsAreTranslated) {
  auto sys = [](std::errc code, const char* op) {
    return kit::FromCode(std::make_error_code(code), op);
  };
  // A listener's failure on 127.0.0.1:`port`, as the platform reports it from deep in a start.
  auto listen = [&](std::errc code, uint16_t port) {
    const kit::net::Socksaddr at(kit::net::IpAddr::Loopback4(), port);
    return kit::Wrapf(
        kit::net::MarkListenFailure(sys(code, ("listen tcp " + at.ToString()).c_str()), at),
        "start inbound/mixed[mixed-in]");
  };
  struct Case {
    kit::Error engineError;
    bool root;
    std::string want;
    bool tunPerm;
  };
  const kit::Error refused = sys(std::errc::connection_refused, "dial tcp");
  const kit::Error notPermitted = sys(std::errc::operation_not_permitted, "configure tun");
  const kit::Error sidecarPort = listen(std::errc::address_in_use, 2081);
  const kit::Error outgoing = sys(std::errc::address_in_use, "bind");
  const std::vector<Case> cases = {
      {listen(std::errc::address_in_use, 2080), false, std::string(kErrPortBusy), false},
      // Other binds that find their address taken keep their own text, which names it.
      {sidecarPort, false, sidecarPort.Message(), false},
      {outgoing, false, outgoing.Message(), false},
      {notPermitted, false, std::string(kRunWithRootText), true},
      {notPermitted, true, notPermitted.Message(), false},
      {sys(std::errc::permission_denied, "open rtnetlink socket"), false,
       std::string(kRunWithRootText), true},
      {sys(std::errc::operation_not_supported, "add route"), false, std::string(kRunWithRootText),
       true},
      {MarkMissingDomainResolver(kit::Error("missing domain resolver for x")), false,
       "TUN: DNS-резолвер: missing domain resolver for x", false},
      {refused, false, refused.Message(), false},
      // Texts are never read: a peer's words that look like a system error stay as they are.
      {kit::Error("server says: Address already in use; operation not permitted"), false,
       "server says: Address already in use; operation not permitted", false},
      {kit::Error("missing domain resolver for x"), false, "missing domain resolver for x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engineError.Message());
    auto e = wrapTunError(c.engineError, c.root, 2080);
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_EQ(AsTunPermError(e) != nullptr, c.tunPerm);
  }
  EXPECT_TRUE(wrapTunError(kit::Error(), false, 2080).Empty());

  // Through Connect, on the port of the settings: a failed start leaves nothing running.
  auto a = make(twoProfiles("mixed"));
  const int port = a->Snapshot().state.settings.mixedPort;
  eng_->FailNextStart(listen(std::errc::address_in_use, static_cast<uint16_t>(port)));
  auto st = a->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kErrPortBusy);
  EXPECT_FALSE(a->Running());
}

TEST_F(AppTest, TrafficSamplingGivesRatesAndSessionTotals) {
  auto a = make(twoProfiles("mixed"));
  ASSERT_TRUE(a->Connect());
  struct Sample {
    std::chrono::milliseconds after;
    int64_t up, down;
    int64_t wantUpRate, wantDownRate, wantUpTotal, wantDownTotal;
  };
  // The first sample has no previous one: totals grow, rates stay 0. Then one second apart,
  // then 0.1 s (totals grow, rates kept), then 2 s.
  const std::vector<Sample> samples = {
      {0ms, 500, 50, 0, 0, 500, 50},         {1000ms, 1000, 100, 1000, 100, 1500, 150},
      {1000ms, 3000, 0, 3000, 0, 4500, 150}, {100ms, 700, 70, 3000, 0, 5200, 220},
      {2000ms, 1000, 3, 500, 1, 6200, 223},
  };
  for (const auto& s : samples) eng_->QueueStats(s.up, s.down);
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    now_ += samples[i].after;
    a->tickRates();
    auto snap = a->Snapshot();
    EXPECT_EQ(snap.upBps, samples[i].wantUpRate);
    EXPECT_EQ(snap.downBps, samples[i].wantDownRate);
    EXPECT_EQ(snap.upTotal, samples[i].wantUpTotal);
    EXPECT_EQ(snap.downTotal, samples[i].wantDownTotal);
  }
  ASSERT_TRUE(a->Disconnect());
  auto snap = a->Snapshot();
  EXPECT_EQ(snap.upBps, 0);
  EXPECT_EQ(snap.downBps, 0);
  EXPECT_EQ(snap.connectedAt, 0);
  EXPECT_EQ(snap.upTotal, 6200);  // kept until the next connection
  ASSERT_TRUE(a->Connect());
  EXPECT_EQ(a->Snapshot().upTotal, 0);
}

TEST_F(AppTest, SettingsChangesReconnectOnlyWhenTheConnectionDependsOnThem) {
  auto a = make(twoProfiles("mixed"));
  ASSERT_TRUE(a->Connect());
  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    bool reconnects;
  };
  const std::vector<Case> cases = {
      {"uiScale", [](Settings& s) { s.uiScale = 125; }, false},
      {"userAgent", [](Settings& s) { s.userAgent = "x/1"; }, false},
      {"autoConnect", [](Settings& s) { s.autoConnect = !s.autoConnect; }, false},
      {"subTimeoutBypass", [](Settings& s) { s.subTimeoutBypass = !s.subTimeoutBypass; }, true},
      {"bypassDomains",
       [](Settings& s) {
         s.bypassDomains = {"a.example", "b.example"};
       },
       true},
      {"bypassDomains order",
       [](Settings& s) {
         s.bypassDomains = {"b.example", "a.example"};
       },
       true},
      {"mixedPort", [](Settings& s) { s.mixedPort = 3080; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = eng_->Starts().size();
    Settings s = a->Snapshot().state.settings;
    c.change(s);
    ASSERT_TRUE(a->ApplySettings(s));
    EXPECT_EQ(eng_->Starts().size(), before + (c.reconnects ? 1 : 0));
    EXPECT_EQ(a->Snapshot().state.settings, s);
  }
  // The settings are written.
  EXPECT_NE(fileText().find("\"uiScale\": 125"), std::string::npos);
}

TEST_F(AppTest, SettingsChangesWhileDisconnectedNeverStart) {
  auto a = make(twoProfiles("mixed"));
  Settings s = a->Snapshot().state.settings;
  s.mixedPort = 4000;
  ASSERT_TRUE(a->ApplySettings(s));
  EXPECT_TRUE(eng_->Starts().empty());
}

TEST_F(AppTest, DeletingTheConnectedProfileMovesTheConnection) {
  State s = twoProfiles("mixed");
  s.profiles.insert(s.profiles.begin(), socksProfile("sep", "---", 1));
  s.profiles[0].server = "separator.invalid";
  auto a = make(s);
  ASSERT_TRUE(a->Connect());
  // An unselected profile: the connection is not touched.
  eng_->ClearCalls();
  ASSERT_TRUE(a->DeleteProfile("2"));
  EXPECT_TRUE(eng_->Calls().empty());
  ASSERT_TRUE(a->AddProfile(socksProfile("3", "three", 1083)));
  // The selected one: the first remaining real profile is connected.
  ASSERT_TRUE(a->DeleteProfile("1"));
  EXPECT_EQ(a->Snapshot().state.selectedId, "3");
  EXPECT_TRUE(a->Running());
  EXPECT_NE(eng_->Starts().back().platform.find("1083"), std::string::npos);
  // The last real one: nothing selected, nothing running.
  ASSERT_TRUE(a->DeleteProfile("3"));
  EXPECT_EQ(a->Snapshot().state.selectedId, "");
  EXPECT_FALSE(a->Running());
  EXPECT_EQ(a->Snapshot().connectedAt, 0);
}

TEST_F(AppTest, AFailedReconnectAfterDeletingIsReported) {
  auto a = make(twoProfiles("mixed"));
  ASSERT_TRUE(a->Connect());
  eng_->FailNextStart(kit::Error("dial: connection refused"));
  auto st = a->DeleteProfile("1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "dial: connection refused");
  EXPECT_EQ(a->Snapshot().state.selectedId, "2");
  EXPECT_EQ(fileText().find("\"id\": \"1\""), std::string::npos);  // the deletion was written
}

TEST_F(AppTest, SelectAndUpdateReconnectOnlyTheSelectedProfile) {
  auto a = make(twoProfiles("mixed"));
  ASSERT_TRUE(a->Connect());
  size_t starts = eng_->Starts().size();
  // Selecting the selected profile again reconnects it.
  ASSERT_TRUE(a->SelectIDReconnect("1"));
  EXPECT_EQ(eng_->Starts().size(), ++starts);
  // Updating another profile does not.
  Profile other = socksProfile("2", "two renamed", 1082);
  ASSERT_TRUE(a->UpdateProfile(other));
  EXPECT_EQ(eng_->Starts().size(), starts);
  Profile selected = socksProfile("1", "one", 1090);
  ASSERT_TRUE(a->UpdateProfile(selected));
  EXPECT_EQ(eng_->Starts().size(), ++starts);

  auto unknown = a->SelectIDReconnect("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "профиль не найден");
  Profile own = other;
  own.type = "qrvn";
  auto refused = a->UpdateProfile(own);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "сервер QRVN выдаётся подпиской и не редактируется");
  EXPECT_EQ(eng_->Starts().size(), starts);
}

TEST_F(AppTest, ChangesRunTheCallbackOutsideTheLock) {
  auto a = make(twoProfiles("mixed"));
  std::atomic<int> calls{0};
  App* raw = a.get();
  a->SetOnChange([&] {
    (void)raw->Snapshot();  // would deadlock under the state lock
    ++calls;
  });
  a->SetUIPrefs([](UIPrefs& u) { u.activeSubUrl = "manual"; });
  for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(calls.load(), 1);
  EXPECT_EQ(a->Snapshot().state.ui.activeSubUrl, "manual");
}

// The store the subscription and cabinet operations change the state through: a change is
// written and followed by what it asks of the connection (nothing while disconnected); a failed
// change is taken back, writes nothing and asks for nothing; a change written after the lock
// that changed nothing writes nothing.
TEST_F(AppTest, StoreChangesAreWrittenAndFollowedByWhatTheyAskFor) {
  using Then = StateStore::Then;
  struct Case {
    std::string name;
    bool connected;
    Then then;
    bool fails;
    size_t starts;  // the engine starts the change brought
    bool runningAfter;
  };
  const std::vector<Case> cases = {
      {"stay, connected", true, Then::stay, false, 0, true},
      {"reconnect, connected", true, Then::reconnect, false, 1, true},
      {"disconnect, connected", true, Then::disconnect, false, 0, false},
      {"reconnect, disconnected", false, Then::reconnect, false, 0, false},
      {"disconnect, disconnected", false, Then::disconnect, false, 0, false},
      {"failed, connected", true, Then::reconnect, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = make(twoProfiles("mixed"));
    ASSERT_TRUE(a);
    if (c.connected) {
      ASSERT_TRUE(a->Connect());
    }
    const size_t starts = eng_->Starts().size();
    const std::string before = fileText();
    const std::string mark = a->Snapshot().state.ui.activeSubUrl;
    StateStore& store = *a;
    auto done = store.Change([&](State& s) -> kit::Result<Then> {
      s.ui.activeSubUrl = c.name;
      if (c.fails) return kit::Fail("refused");
      return c.then;
    });
    EXPECT_EQ(eng_->Starts().size() - starts, c.starts);
    EXPECT_EQ(a->Running(), c.runningAfter);
    EXPECT_TRUE(done.connection) << done.connection.error().Message();
    if (c.fails) {
      ASSERT_FALSE(done.saved);
      EXPECT_EQ(done.saved.error().Message(), "refused");
      EXPECT_EQ(a->Snapshot().state.ui.activeSubUrl, mark);
      EXPECT_EQ(fileText(), before);
    } else {
      EXPECT_TRUE(done.saved);
      EXPECT_EQ(a->Snapshot().state.ui.activeSubUrl, c.name);
      EXPECT_NE(fileText().find(c.name), std::string::npos);
    }
  }

  auto a = make(twoProfiles("mixed"));
  ASSERT_TRUE(a);
  StateStore& store = *a;
  const std::string before = fileText();
  EXPECT_TRUE(store.ChangeWriteAfter([](State&) { return false; }));
  EXPECT_EQ(fileText(), before);
  EXPECT_TRUE(store.ChangeWriteAfter([](State& s) {
    s.ui.activeSubUrl = "written after";
    return true;
  }));
  EXPECT_NE(fileText().find("written after"), std::string::npos);
}

TEST_F(AppTest, ReadOnlyStateIsNeverWritten) {
  State s = twoProfiles("tun");
  s.settings.mixedPort = 2080;
  ASSERT_TRUE(SaveState(statePath(dir()), s, nullptr));
  const std::string before = fileText();
  checkMode_ = "";
  auto a = make(s, /*read_only=*/true);
  auto p = a->PrepareCheck("mixed", 20845);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "1");
  ASSERT_TRUE(a->ConnectForCheck());
  EXPECT_NE(eng_->Starts().back().platform.find("20845"), std::string::npos);
  a->setLatency("1", 77);
  a->saveNow();
  (void)a->Disconnect();
  EXPECT_EQ(fileText(), before);
}

TEST_F(AppTest, TestLatencyAsksTheRunningConnection) {
  auto a = make(twoProfiles("mixed"));
  eng_->SetLatency(123);
  auto ms = a->TestLatency();
  ASSERT_TRUE(ms);
  EXPECT_EQ(*ms, 123);
  EXPECT_EQ(eng_->Calls().back(), "URLTest " + std::string(kConnectivityCheckURL) + " 5000");
}

TEST_F(AppTest, EveryFailedWriteReachesTheCaller) {
  auto a = make(twoProfiles("mixed"));
  ASSERT_TRUE(a->Connect());
  // A directory that is not empty where the temporary file goes makes every write fail.
  std::filesystem::create_directory(statePath(dir()) + ".tmp");
  { std::ofstream(statePath(dir()) + ".tmp/keep") << "x"; }
  auto settings = [&](auto change) {
    Settings s = a->Snapshot().state.settings;
    change(s);
    return a->ApplySettings(s);
  };
  const std::vector<std::pair<std::string, std::function<kit::Status()>>> ops = {
      {"saveNow", [&] { return a->saveNow(); }},
      {"SetUIPrefs", [&] { return a->SetUIPrefs([](UIPrefs& u) { u.width = 900; }); }},
      {"ApplySettings", [&] { return settings([](Settings& s) { s.uiScale = 120; }); }},
      {"ApplySettings with a reconnect",
       [&] { return settings([](Settings& s) { s.mixedPort = 3000; }); }},
      {"AddProfile", [&] { return a->AddProfile(socksProfile("3", "three", 1083)); }},
      {"UpdateProfile", [&] { return a->UpdateProfile(socksProfile("1", "renamed", 1081)); }},
      {"SelectIDReconnect", [&] { return a->SelectIDReconnect("2"); }},
      {"DeleteProfile", [&] { return a->DeleteProfile("3"); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto st = op();
    ASSERT_FALSE(st);
    EXPECT_TRUE(kit::IsCode(st.error(), std::errc::directory_not_empty)) << st.error().Message();
    EXPECT_NE(st.error().Message().find("state.json.tmp"), std::string::npos);
  }
  // The changes stay in memory and the connection runs.
  EXPECT_EQ(a->Snapshot().state.settings.uiScale, 120);
  EXPECT_TRUE(a->Running());

  // A failed reconnect and a failed write: the caller hears of both.
  eng_->FailNextStart(kit::Error("dial: connection refused"));
  auto both = settings([](Settings& s) { s.mixedPort = 3001; });
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().Message().find("state.json.tmp"), std::string::npos);
  EXPECT_NE(both.error().Message().find("dial: connection refused"), std::string::npos);
}

TEST_F(AppTest, ProfilesTooDeepToReadBackAreRefused) {
  auto a = make(twoProfiles("mixed"));
  Profile deep = socksProfile("3", "deep", 1083);
  kit::json::Json inner = kit::json::Json::object();
  for (int i = 0; i < kMaxProfileDepth; ++i) inner = kit::json::Json{{"a", std::move(inner)}};
  (*deep.outbound)["transport"] = inner;
  EXPECT_FALSE(a->AddProfile(deep));
  Profile sidecar = socksProfile("1", "one", 1081);
  sidecar.xrayJson =
      std::string(kMaxProfileDepth + 1, '[') + std::string(kMaxProfileDepth + 1, ']');
  EXPECT_FALSE(a->UpdateProfile(sidecar));
  EXPECT_EQ(a->Snapshot().state.profiles, twoProfiles("mixed").profiles);
  // What was written reads back.
  a.reset();
  EXPECT_TRUE(make(twoProfiles("mixed")));
}

TEST_F(AppTest, OneCopyPerDataFolder) {
  auto first = make(twoProfiles("mixed"));
  ASSERT_TRUE(first);
  AppOptions o;
  o.data_dir = dir();
  o.eng = eng_;
  o.log = [](std::string_view) {};
  bool core = false;
  o.init_core = [&](const std::string&, const std::string&) { core = true; };
  auto second = App::newApp(o);
  ASSERT_FALSE(second);
  EXPECT_TRUE(kit::Is(second.error(), ErrDataDirInUse));
  EXPECT_NE(second.error().Message().find(dir()), std::string::npos);
  EXPECT_FALSE(core);  // the running copy's log and working folder are left alone
  // The self-check only reads: it may run beside a copy.
  o.read_only = true;
  EXPECT_TRUE(App::newApp(o));
  // Once the first copy has gone, the folder is free.
  first.reset();
  o.read_only = false;
  EXPECT_TRUE(App::newApp(o));
}

TEST_F(AppTest, NewDataFolderIsPrivateAndStartProblemsAreReportedWithTheirCause) {
  const std::string data = dir() + "/new/data";
  ASSERT_EQ(::mkdir((dir() + "/new").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(statePath(data).c_str(), 0600), 0);
  std::vector<std::string> lines;
  AppOptions o;
  o.eng = eng_;
  o.log = [&](std::string_view line) { lines.emplace_back(line); };
  // A FIFO in place of the state file is moved aside at once, not waited on.
  o.data_dir = data;
  auto a = App::newApp(o);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("not a regular file"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(statePath(data) + ".bad-"), std::string::npos) << lines[0];
  a->reset();

  // A folder the program makes is readable by its user only.
  o.data_dir = dir() + "/made/here";
  ASSERT_TRUE(App::newApp(o));
  struct stat st {};
  ASSERT_EQ(::stat(o.data_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// What a call of the connection's made while a start waits for its server: the calls a person
// or the program makes then, each with what must hold afterwards. The start under way is the
// first connect's, held by the engine until released (or cancelled).
TEST_F(AppTest, CallsDuringAStartCancelOrFollowItInOrder) {
  enum class Want { kOk, kCancelled, kFailed };
  struct Case {
    const char* name;
    // Made while the first start waits; run on a thread of its own when `waits` (it then starts
    // the engine itself, held too, and the release lets it finish).
    std::function<kit::Status(App&)> during;
    bool waits;
    Want first;        // the first connect's result
    Want second;       // the call's result
    bool running;      // connected at the end
    std::string port;  // the profile running at the end (its port), when running
  };
  const Case cases[] = {
      {"disconnect ends the start at once", [](App& a) { return a.Disconnect(); }, false,
       Want::kCancelled, Want::kOk, false, ""},
      {"quit ends the start at once",
       [](App& a) {
         a.Close();
         return kit::Ok();
       },
       false, Want::kCancelled, Want::kOk, false, ""},
      {"a second connect follows the first, which ends", [](App& a) { return a.Connect(); }, true,
       Want::kCancelled, Want::kOk, true, "1081"},
      {"a select connects the new profile after the first ends",
       [](App& a) { return a.SelectIDReconnect("2"); }, true, Want::kCancelled, Want::kOk, true,
       "1082"},
      {"a settings change that needs a reconnect starts again with it",
       [](App& a) {
         Settings s = a.Snapshot().state.settings;
         s.mixedPort = 4321;
         return a.ApplySettings(s);
       },
       true, Want::kCancelled, Want::kOk, true, "4321"},
      {"a settings change that needs none leaves the start alone",
       [](App& a) {
         Settings s = a.Snapshot().state.settings;
         s.uiScale = 120;
         return a.ApplySettings(s);
       },
       false, Want::kOk, Want::kOk, true, "1081"},
      {"deleting the profile being started moves the start to the next one",
       [](App& a) { return a.DeleteProfile("1"); }, true, Want::kCancelled, Want::kOk, true,
       "1082"},
      {"selecting what cannot be connected keeps the start and the selection",
       [](App& a) { return a.SelectIDReconnect("h"); }, false, Want::kOk, Want::kFailed, true,
       "1081"},
  };
  const auto is = [](const kit::Status& st, Want w) {
    switch (w) {
      case Want::kOk:
        return st.has_value();
      case Want::kCancelled:
        return !st && IsConnectCancelled(st.error());
      case Want::kFailed:
        return !st && !IsConnectCancelled(st.error());
    }
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(statePath(dir()));
    eng_ = std::make_shared<FakeEngine>();
    State s = twoProfiles("mixed");
    Profile h = socksProfile("h", "hy2", 443);
    h.type = "hysteria2";
    h.outbound = kit::json::Json{{"type", "hysteria2"}, {"server", "127.0.0.1"}};
    s.profiles.push_back(h);
    auto a = make(s);
    ASSERT_TRUE(a);
    eng_->HoldStarts();
    kit::Status first = kit::Ok();
    std::thread connect([&] { first = a->Connect(); });
    ASSERT_TRUE(eng_->AwaitStartsBegun(1, 10s));

    // While it waits, the state answers at once and says so.
    const auto asked = std::chrono::steady_clock::now();
    snapshot snap = a->Snapshot();
    a->tickRates();
    EXPECT_FALSE(a->Running());
    EXPECT_TRUE(a->Active());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(snap.connecting);
    EXPECT_FALSE(snap.running);
    EXPECT_TRUE(a->ConnectProgress("Tor: 10%"));
    EXPECT_EQ(a->Snapshot().connectingDetail, "Tor: 10%");

    kit::Status second = kit::Ok();
    std::thread during;
    if (c.waits) {
      during = std::thread([&] { second = c.during(*a); });
      ASSERT_TRUE(eng_->AwaitStartsBegun(2, 10s));
    } else {
      const auto called = std::chrono::steady_clock::now();
      second = c.during(*a);
      EXPECT_LT(std::chrono::steady_clock::now() - called, 5s);
    }
    eng_->ReleaseStarts();
    connect.join();
    if (during.joinable()) during.join();
    EXPECT_TRUE(is(first, c.first)) << (first ? "ok" : first.error().Message());
    EXPECT_TRUE(is(second, c.second)) << (second ? "ok" : second.error().Message());
    snap = a->Snapshot();
    EXPECT_FALSE(snap.connecting);
    EXPECT_EQ(snap.connectingDetail, "");
    EXPECT_EQ(snap.running, c.running);
    EXPECT_EQ(a->Running(), c.running);
    EXPECT_EQ(eng_->Running(), c.running);
    if (c.running) {
      EXPECT_NE(eng_->Starts().back().platform.find(c.port), std::string::npos);
      EXPECT_NE(snap.connectedAt, 0);
    }
    EXPECT_FALSE(a->ConnectProgress("Tor: 20%"));
    // The selection shows what runs.
    if (c.running) {
      EXPECT_NE(snap.state.selectedId, "h");
    }
  }
}

TEST(PlatformVersion, PrefixIsDroppedFromTheFirstLine) {
  EXPECT_EQ(platformVersionFromBox("Pelorix: 1.12.19-varko-1\ng++ 12"), "1.12.19-varko-1");
  EXPECT_EQ(platformVersionFromBox("core 9\nx"), "core 9");
  EXPECT_EQ(platformVersionFromBox(""), "");
}

}  // namespace
}  // namespace app
