// The import and subscription operations on the application core over the recording engine,
// with subscriptions served by nginx on loopback.
#include "app/import/subscription_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/core/app.h"
#include "app/core/fake_engine.h"
#include "app/core/profile_ops.h"
#include "app/probe/pinger.h"
#include "app/state/state_file.h"
#include "kit/text/base64.h"
#include "kit/url/url.h"
#include "tests/support/command.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using qv::testing::Peer;

std::string trojan(std::string_view name, std::string_view host, std::string_view pw = "pw") {
  return "trojan://" + std::string(pw) + "@" + std::string(host) + ":443#" + std::string(name);
}

class SubscriptionManagerTest : public ::testing::Test {
 protected:
  // The state file's limit, far below kMaxStateFileSize to keep the tests quick.
  static constexpr int64_t kStateLimit = 2 << 20;

  void SetUp() override {
    if (!qv::testing::HaveProgram("nginx")) GTEST_SKIP() << "nginx is needed";
    dir_.emplace(*qv::testing::TempDir::Create("qv-subapp"));
    www_.emplace(*qv::testing::TempDir::Create("qv-subwww"));
    // nginx's worker runs as another user.
    std::filesystem::permissions(www_->Path(), std::filesystem::perms(0755));
    serve("one.txt", {trojan("A", "a.example.net"), trojan("B", "b.example.net")});
    serve("two.txt", {trojan("C", "c.example.net")});
    qv::testing::NginxSite site;
    site.http = "  default_type text/plain;\n  log_format p '$uri';\n";
    site.server = "    access_log {dir}/access.log p;\n    root " + www_->Path().string() +
                  ";\n"
                  "    location = /one { add_header profile-title \"Title One\"; "
                  "rewrite ^ /one.txt break; }\n"
                  "    location = /two { rewrite ^ /two.txt break; }\n"
                  "    location = /gone { return 404; }\n";
    auto p = Peer::Start(qv::testing::NginxPeer(site));
    ASSERT_TRUE(p) << p.error().Message();
    nginx_ = std::move(*p);

    eng_ = std::make_shared<FakeEngine>();
    State s = FreshState();
    s.settings.mode = "mixed";
    ASSERT_TRUE(SaveState(statePath(dir_->Path().string()), s, nullptr));
    makeApp();
  }

  void makeApp() {
    subs_.reset();
    app_.reset();
    AppOptions o;
    o.data_dir = dir_->Path().string();
    o.eng = eng_;
    o.is_root = [] { return false; };
    o.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    o.now = [] { return Clock::time_point(std::chrono::seconds(1'700'000'000)); };
    o.log = [](std::string_view) {};
    o.max_state_file = kStateLimit;
    auto a = App::newApp(std::move(o));
    ASSERT_TRUE(a) << a.error().Message();
    app_ = std::move(*a);
    subs_ = std::make_unique<SubscriptionManager>(*app_);
  }

  static std::string lines(const std::vector<std::string>& links) {
    std::string text;
    for (const auto& l : links) text += l + "\n";
    return text;
  }

  void serve(const std::string& file, const std::vector<std::string>& links) {
    ASSERT_TRUE(www_->WriteFile(file, kit::text::base64::Std.Encode(lines(links))));
  }

  std::string stateFile() const {
    std::ifstream in(statePath(dir_->Path().string()), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_->Port()) + std::string(path);
  }

  // nginx logs a request after answering it: give a late line a moment to appear.
  int requests() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ifstream in(nginx_->Dir() / "access.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  State state() { return app_->Snapshot().state; }

  const Profile* named(const State& s, std::string_view name) {
    for (const auto& p : s.profiles) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }

  std::optional<qv::testing::TempDir> dir_, www_;
  std::unique_ptr<Peer> nginx_;
  std::shared_ptr<FakeEngine> eng_;
  std::unique_ptr<App> app_;
  std::unique_ptr<SubscriptionManager> subs_;
};

TEST_F(SubscriptionManagerTest, PastedText) {
  auto empty = subs_->ImportPasted("'\"  \"'");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "буфер пуст - скопируйте ссылку подписки и попробуйте ещё раз");

  // A share link beside an https URL is not a subscription: nothing is fetched.
  auto n = subs_->ImportPasted("\"" + trojan("M", "m.example.net") + "\n" + url("/one") + "\"");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, (ImportCount{1, 0}));
  EXPECT_EQ(requests(), 0);
  State s = state();
  ASSERT_EQ(s.profiles.size(), 1u);
  EXPECT_EQ(s.profiles[0].group, "manual");
  EXPECT_EQ(s.selectedId, s.profiles[0].id);

  // A subscription URL that fails, and text that is no server list: the fetch error.
  auto gone = subs_->ImportPasted(url("/gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "HTTP 404");

  auto junk = subs_->ImportText("no servers here");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "не удалось разобрать подписку или ссылку");
  EXPECT_EQ(state().profiles.size(), 1u);
}

// Entries the importer cannot read are counted on every way in: pasted or clipboard text, a
// dropped file (the page passes its text the same way), a new subscription and a refresh. When
// nothing but such entries arrives, the import fails with their number and nothing changes.
TEST_F(SubscriptionManagerTest, SkippedEntriesAreCounted) {
  const std::string unknown = "anytls://pw@x.example.net:443#X";
  auto pasted = subs_->ImportPasted(
      lines({trojan("M", "m.example.net"), unknown, "olcrtc://y.example.net", "vmess://%%%"}));
  ASSERT_TRUE(pasted) << pasted.error().Message();
  EXPECT_EQ(*pasted, (ImportCount{1, 3}));

  serve("one.txt", {trojan("A", "a.example.net"), unknown, trojan("B", "b.example.net")});
  auto subscribed = subs_->ImportPasted(url("/one"));
  ASSERT_TRUE(subscribed) << subscribed.error().Message();
  EXPECT_EQ(*subscribed, (ImportCount{2, 1}));
  serve("two.txt", {unknown, "olcrtc://z.example.net", trojan("C", "c.example.net")});
  ASSERT_TRUE(subs_->SubscribeURL(url("/two"), ""));
  auto refreshed = subs_->RefreshSubscriptions("");
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  EXPECT_EQ(*refreshed, (ImportCount{3, 3}));

  const State before = state();
  const std::string file = stateFile();
  serve("one.txt", {unknown, "olcrtc://y.example.net"});
  for (auto r : {subs_->RefreshSubscriptions(url("/one")), subs_->ImportPasted(lines({unknown}))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().substr(0, kErrAllSkipped.size()), kErrAllSkipped);
  }
  EXPECT_EQ(subs_->RefreshSubscriptions(url("/one")).error().Message(),
            "ни один сервер не добавлен, пропущено: 2");
  EXPECT_EQ(state().profiles, before.profiles);
  EXPECT_EQ(stateFile(), file);
}

TEST_F(SubscriptionManagerTest, SubscribeRefreshAndDelete) {
  auto n = subs_->ImportPasted("clash://install-config?url=" + kit::url::QueryEscape(url("/one")) +
                               "&name=x");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, (ImportCount{2, 0}));
  State s = state();
  ASSERT_EQ(s.subscriptions.size(), 1u);
  EXPECT_EQ(s.subscriptions[0].name, "Title One");
  EXPECT_EQ(s.subscriptions[0].url, url("/one"));
  EXPECT_EQ(s.subscriptions[0].updatedAt, 1'700'000'000);
  ASSERT_EQ(s.profiles.size(), 2u);
  EXPECT_EQ(selectedProfile(s)->name, "A");
  EXPECT_TRUE(app_->SelectIDReconnect(named(s, "B")->id));
  ASSERT_TRUE(app_->Connect());
  app_->setLatency(named(s, "B")->id, 77);
  const auto startsBefore = eng_->Starts().size();

  // Unchanged: no reconnect.
  ASSERT_TRUE(subs_->RefreshSubscriptions(url("/one")));
  EXPECT_EQ(eng_->Starts().size(), startsBefore);
  EXPECT_EQ(named(state(), "B")->latency, 77);

  // The selected server's password changed: same key, kept selected, reconnected.
  serve("one.txt", {trojan("A", "a.example.net"), trojan("B", "b.example.net", "new")});
  ASSERT_TRUE(subs_->RefreshSubscriptions(""));
  s = state();
  EXPECT_EQ(selectedProfile(s)->name, "B");
  EXPECT_EQ(eng_->Starts().size(), startsBefore + 1);
  EXPECT_NE((eng_->Starts().back().platform + eng_->Starts().back().sidecar).find("new"),
            std::string::npos);

  // A reconnect that fails is reported; the servers are imported all the same.
  serve("one.txt", {trojan("A", "a.example.net"), trojan("B", "b.example.net", "newer")});
  eng_->FailNextStart(kit::Error("start failed"));
  auto failed = subs_->SubscribeURL(url("/one"), "");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("start failed"), std::string::npos)
      << failed.error().Message();
  EXPECT_NE(named(state(), "B")->outbound->dump().find("newer"), std::string::npos);
  ASSERT_TRUE(app_->Connect());
  const auto startsNow = eng_->Starts().size();

  // A second subscription and one that fails: the sum of the good ones, no error.
  ASSERT_TRUE(subs_->SubscribeURL(url("/two"), "Second"));
  ASSERT_FALSE(subs_->SubscribeURL(url("/gone"), "Third"));
  EXPECT_EQ(state().subscriptions.size(), 2u);
  auto all = subs_->RefreshSubscriptions("");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, (ImportCount{3, 0}));
  EXPECT_EQ(subs_->RefreshSubscriptions("manual").error().Message(), "нет подписок для обновления");
  ASSERT_TRUE(subs_->RenameSubscription(url("/two"), " Renamed "));
  EXPECT_EQ(state().subscriptions[1].name, "Renamed");
  EXPECT_EQ(subs_->RenameSubscription("nope", "x").error().Message(), "подписка не найдена");

  // Deleting the connected server's subscription stops the connection and selects the first
  // remaining server without connecting it.
  const std::string id = state().subscriptions[0].id;
  ASSERT_TRUE(subs_->DeleteSubscription(id));
  s = state();
  EXPECT_FALSE(eng_->Running());
  EXPECT_EQ(s.subscriptions.size(), 1u);
  ASSERT_EQ(s.profiles.size(), 1u);
  EXPECT_EQ(selectedProfile(s)->name, "C");
  EXPECT_EQ(eng_->Starts().size(), startsNow);

  // Persisted.
  auto reread = OpenState(statePath(dir_->Path().string()), nullptr, {});
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->state.subscriptions.size(), 1u);
}

// Types no outbound of this build carries import (the list shows why they cannot be used) and
// refuse to connect or to be measured in words, before anything starts.
TEST_F(SubscriptionManagerTest, UncarriedTypeImportsButRefusesToConnect) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"naive","tag":"N","server":"n.example.net","server_port":443})", "naive"},
      {"hy2://pw@hy.example.net:443#H", "hysteria2"},
      {R"({"type":"hysteria","tag":"Y","server":"y.example.net","server_port":443})", "hysteria"},
      {R"({"type":"tuic","tag":"T","server":"t.example.net","server_port":443,"uuid":"u"})",
       "tuic"},
  };
  for (const auto& [text, type] : cases) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(subs_->ImportText(text));
    const std::string want = "Протокол «" + type + "» не поддерживается этой версией программы";
    const Profile p = state().profiles.back();
    EXPECT_EQ(p.type, type);
    EXPECT_EQ(p.description, want);
    ASSERT_TRUE(app_->SelectIDReconnect(p.id));
    auto c = app_->Connect();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), want);
    auto [ms, err] = urlTestProfile(*eng_, p, "http://127.0.0.1/generate_204");
    EXPECT_EQ(ms, -1);
    EXPECT_EQ(err.Message(), want);
  }
  EXPECT_TRUE(eng_->Starts().empty());
  for (const auto& call : eng_->Calls()) EXPECT_FALSE(call.starts_with("ProfileTest")) << call;
}

TEST_F(SubscriptionManagerTest, DueSubscriptions) {
  ASSERT_TRUE(subs_->SubscribeURL(url("/two"), ""));
  EXPECT_TRUE(subs_->DueSubscriptions().empty());
  const auto later = Clock::time_point(std::chrono::seconds(1'700'000'000 + 12 * 3600));
  EXPECT_EQ(subs_->subscriptionsToRefresh(later, false), std::vector<std::string>{url("/two")});
  EXPECT_EQ(state().subscriptions[0].name, "Подписка");
}

kit::Status importStatus(const kit::Result<ImportCount>& r) {
  if (r) return kit::Ok();
  return kit::Fail(r.error());
}

// An import or a subscription of more servers than one may bring is refused, and so is any
// change whose state file would pass the size the next start reads (a refresh, an import, a
// rename): the servers, the subscriptions and the file stay as they were.
TEST_F(SubscriptionManagerTest, OversizedImportsAreRefusedAndTheOldStateKept) {
  ASSERT_TRUE(subs_->SubscribeURL(url("/two"), ""));
  const State before = state();
  const std::string file = stateFile();
  std::vector<std::string> many;
  for (size_t i = 0; i <= kMaxImportProfiles; ++i) {
    many.push_back("socks://10.0.0.1:" + std::to_string(i % 60000 + 1) + "#s" + std::to_string(i));
  }
  serve("two.txt", many);
  const std::vector<std::pair<const char*, std::function<kit::Status()>>> cases = {
      {"refresh", [&] { return importStatus(subs_->RefreshSubscriptions(url("/two"))); }},
      {"pasted list", [&] { return importStatus(subs_->ImportPasted(lines(many))); }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "слишком много серверов: 10001, можно не больше 10000; прежний список оставлен");
    EXPECT_EQ(state().profiles, before.profiles);
    EXPECT_EQ(state().subscriptions.size(), 1u);
    EXPECT_EQ(stateFile(), file);
  }

  // A state close to the limit: more servers would take the file past it.
  State big = before;
  Profile mine;
  mine.id = "mine";
  mine.group = "manual";
  big.profiles.push_back(mine);
  big.profiles.back().name =
      std::string(static_cast<size_t>(kStateLimit) - EncodeState(big).size() - 16, 'x');
  ASSERT_TRUE(SaveState(statePath(dir_->Path().string()), big, nullptr, kStateLimit));
  makeApp();
  const std::string bigFile = stateFile();
  const std::vector<Profile> bigProfiles = state().profiles;
  const std::vector<Subscription> bigSubscriptions = state().subscriptions;
  ASSERT_EQ(bigProfiles.size(), 2u);
  serve("two.txt", {trojan("C", "c.example.net"), trojan("D", "d.example.net")});
  const std::vector<std::pair<const char*, std::function<kit::Status()>>> growing = {
      {"pasted link",
       [&] { return importStatus(subs_->ImportText(trojan("M", "m.example.net"))); }},
      {"refresh", [&] { return importStatus(subs_->RefreshSubscriptions("")); }},
      {"rename", [&] { return subs_->RenameSubscription(url("/two"), std::string(64, 'n')); }},
  };
  for (const auto& [name, run] : growing) {
    SCOPED_TRACE(name);
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(kit::Is(st.error(), ErrStateTooLarge)) << st.error().Message();
    EXPECT_EQ(state().profiles, bigProfiles);
    EXPECT_EQ(state().subscriptions, bigSubscriptions);
    EXPECT_EQ(stateFile(), bigFile);
  }
  // The next start reads the file whole.
  subs_.reset();
  app_.reset();
  auto reread = OpenState(statePath(dir_->Path().string()), nullptr,
                          {.read_only = true, .max_size = kStateLimit});
  ASSERT_TRUE(reread) << reread.error().Message();
  EXPECT_EQ(reread->state.profiles, bigProfiles);
}

}  // namespace
}  // namespace app
