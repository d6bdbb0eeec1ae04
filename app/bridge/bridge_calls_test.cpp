// The page's calls through the bridge against the application core and the headless window:
// results, exact error texts, events in their order, the editor, the update offer, the log,
// settings and the clipboard.
#include <set>

#include "app/bridge/bridge_fixture.h"
#include "app/bridge/view.h"

namespace app {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_TRUE(value("OpenURL", {" https://example.com/a "}).is_null());
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/a"}));
}

TEST_F(BridgeTest, ConnectEventsAndTunRefusal) {
  start(withProfiles({socks("1")}, "tun"));
  window_->ClearEvents();
  EXPECT_EQ(failure("Toggle"), std::string(kRunWithRootText));
  ASSERT_TRUE(waitCount("view", 2));
  // "connecting" first; the bridge's own view before "tun-required" (the core's change
  // notification sends its view from a task of its own, at any time).
  auto evs = names();
  // The one-second loop's "stats" may fall anywhere in between.
  evs.erase(std::remove(evs.begin(), evs.end(), "stats"), evs.end());
  ASSERT_GE(evs.size(), 4u);
  EXPECT_EQ(evs.front(), "connecting");
  auto tunAt = std::find(evs.begin(), evs.end(), "tun-required");
  ASSERT_NE(tunAt, evs.end());
  EXPECT_NE(std::find(evs.begin(), tunAt, "view"), tunAt);
  EXPECT_EQ(count("tun-required"), 1u);
  auto tun = Json::parse(window_->EventsNamed("tun-required")[0].payload);
  EXPECT_EQ(tun, Json::parse(R"({"ok":false,"reason":")" + std::string(kRunWithRootText) + "\"}"));
  EXPECT_EQ(window_->EventsNamed("connecting")[0].payload, "true");
}

TEST_F(BridgeTest, SecondConnectRefusedWhileOneRuns) {
  start(withProfiles({socks("1"), socks("2")}));
  window_->ClearEvents();
  eng_->Hold(true);
  std::thread first([&] { EXPECT_TRUE(call("Connect").ok); });
  while (eng_->Starts() == 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count("connecting"), 1u);
  EXPECT_EQ(failure("Connect"), "подключение уже выполняется");
  // The view and the counters answer while the start waits, and say it is under way.
  EXPECT_EQ(value("GetView")["connecting"], true);
  EXPECT_EQ(value("GetView")["running"], false);
  eng_->Hold(false);
  first.join();
  EXPECT_EQ(value("GetView")["running"], true);
  EXPECT_EQ(value("GetView")["connecting"], false);

  // A select while connected reconnects and marks "connecting"; disconnected it does not.
  window_->ClearEvents();
  EXPECT_EQ(value("Select", {"2"})["selectedId"], "2");
  EXPECT_EQ(count("connecting"), 1u);
  EXPECT_EQ(value("Toggle")["running"], false);
  window_->ClearEvents();
  value("Select", {"1"});
  EXPECT_EQ(count("connecting"), 0u);
}

// The main button during a start that waits for its server ends the start at once: the connect
// the page made answers without an error, and nothing runs.
TEST_F(BridgeTest, ToggleDuringAStartEndsIt) {
  start(withProfiles({socks("1")}));
  eng_->Hold(true);
  std::thread first([&] { EXPECT_TRUE(call("Connect").ok); });
  while (eng_->Starts() == 0) std::this_thread::sleep_for(5ms);
  const auto pressed = std::chrono::steady_clock::now();
  Json v = value("Toggle");
  first.join();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s);
  EXPECT_EQ(v["running"], false);
  EXPECT_EQ(v["connecting"], false);
  EXPECT_FALSE(eng_->Running());
  eng_->Hold(false);
}

// A profile that no outbound of this build carries, selected while connected, is refused: the
// card keeps the server that runs, the status stays connected through it, and the page is told
// why; disconnected, it may be selected (it shows why it cannot connect when asked to).
TEST_F(BridgeTest, SelectingAnUncarriedProfileWhileConnectedKeepsViewAndEngineTogether) {
  Profile hy2 = socks("h");
  hy2.type = "hysteria2";
  hy2.outbound = kit::json::Json{{"type", "hysteria2"}, {"server", "127.0.0.1"}};
  start(withProfiles({socks("1"), hy2}));
  ASSERT_TRUE(call("Connect").ok);
  const int starts = eng_->Starts();
  window_->ClearEvents();
  const std::string why = failure("Select", {"h"});
  EXPECT_NE(why.find("hysteria2"), std::string::npos) << why;
  Json v = value("GetView");
  EXPECT_EQ(v["selectedId"], "1");
  EXPECT_EQ(v["running"], true);
  EXPECT_EQ(eng_->Starts(), starts);
  EXPECT_TRUE(eng_->Running());
  // The page's last view has the running server selected.
  auto views = window_->EventsNamed("view");
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(Json::parse(views.back().payload)["selectedId"], "1");

  ASSERT_TRUE(call("Disconnect").ok);
  EXPECT_EQ(value("Select", {"h"})["selectedId"], "h");
  EXPECT_FALSE(call("Connect").ok);
  EXPECT_EQ(value("GetView")["running"], false);
}

// Tor's bootstrap steps reach the page while the connect runs (as an event of their own, and
// in the view) and the view after it has them cleared; a step with no connect in flight is
// dropped.
TEST_F(BridgeTest, ConnectDetailWhileAConnectRuns) {
  start(withProfiles({socks("1")}));
  window_->ClearEvents();
  bridge_->calls().ConnectProgress(torBootstrapDetail(5, "Connecting to a relay"));
  EXPECT_EQ(count("connecting-detail"), 0u);
  eng_->Hold(true);
  std::thread first([&] { EXPECT_TRUE(call("Connect").ok); });
  while (eng_->Starts() == 0) std::this_thread::sleep_for(5ms);
  bridge_->calls().ConnectProgress(torBootstrapDetail(10, "Finishing handshake"));
  bridge_->calls().ConnectProgress(torBootstrapDetail(45, "Loading relay descriptors"));
  auto steps = window_->EventsNamed("connecting-detail");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(Json::parse(steps[0].payload), "Tor: 10% · Finishing handshake");
  EXPECT_EQ(Json::parse(steps[1].payload), "Tor: 45% · Loading relay descriptors");
  EXPECT_EQ(value("GetView")["connectingDetail"], "Tor: 45% · Loading relay descriptors");
  eng_->Hold(false);
  first.join();
  Json v = value("GetView");
  EXPECT_EQ(v["running"], true);
  EXPECT_EQ(v["connecting"], false);
  EXPECT_EQ(v["connectingDetail"], "");
  auto views = window_->EventsNamed("view");
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(Json::parse(views.back().payload)["connectingDetail"], "");
  window_->ClearEvents();
  bridge_->calls().ConnectProgress(torBootstrapDetail(100, "Done"));
  EXPECT_EQ(count("connecting-detail"), 0u);
}

TEST_F(BridgeTest, EditorThroughTheBridge) {
  Profile own = socks("q");
  own.type = "qrvn";
  start(withProfiles({socks("1")}));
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
  ASSERT_TRUE(value("SaveEditor", {id, back["fields"], true}).is_null());
  Json exported = Json::parse(value("ExportProfile", {id}).get<std::string>());
  EXPECT_EQ(exported["server_port"], 1081);
  fields["port"] = "0";
  EXPECT_EQ(failure("SaveEditor", {id, fields, false}), "укажите сервер и порт");
}

TEST_F(BridgeTest, UpdateOfferAndViews) {
  start(withProfiles({}));
  auto manifestWith = [](const std::string& version) {
    return R"({"version":")" + version + R"(","downloads":{")" + updatePackageKey() +
           R"(":"https://d.example/q"}})";
  };
  window_->ClearEvents();
  {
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
    f << "one\ntwo\nthree\xff\n\n";
  }
  EXPECT_EQ(value("ReadLog", {0}), "one\ntwo\nthree\xEF\xBF\xBD");
  EXPECT_EQ(value("ReadLog", {-3}), "one\ntwo\nthree\xEF\xBF\xBD");
  EXPECT_EQ(value("ReadLog", {2}), "two\nthree\xEF\xBF\xBD");
  EXPECT_EQ(value("ReadLog", {3}), "one\ntwo\nthree\xEF\xBF\xBD");
  {
    std::ofstream f(log, std::ios::trunc);
    f << std::string(300 << 10, 'x') << "\nlast line\n";
  }
  // Past 256 KiB the read starts after the first line break: no partial line.
  EXPECT_EQ(value("ReadLog", {0}), "last line");
  EXPECT_TRUE(value("ClearLog").is_null());
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  std::filesystem::remove(log);
  EXPECT_EQ(failure("ClearLog").rfind("truncate " + log + ": ", 0), 0u);
  // A link at the log's name (the folder's owner's, when root runs with it) is neither shown
  // nor emptied.
  const std::string elsewhere = dir() + "/elsewhere";
  { std::ofstream(elsewhere) << "not the log\n"; }
  std::filesystem::create_symlink(elsewhere, log);
  EXPECT_EQ(value("ReadLog", {0}), "");
  EXPECT_NE(failure("ClearLog").find("is a symbolic link: refused"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(elsewhere), 12u);
}

TEST_F(BridgeTest, SettingsPrefsAndCabinets) {
  State s = withProfiles({socks("1")});
  s.cabinet = {{"zelta", "b@example.com", "token", "", ""}};
  // The sign-out of the program's own cabinet operations over this core.
  tune_ = [this](BridgeOptions& bo) {
    bo.subs.cabinetLogout = subscriptionOpsFor(*core_).cabinetLogout;
  };
  start(s);
  Json settings = value("GetView")["settings"];
  settings["mixedPort"] = 3090;
  EXPECT_EQ(value("SaveSettings", Json::array({settings}))["settings"]["mixedPort"], 3090);
  EXPECT_EQ(value("SetShowEdit", {true})["ui"]["editUnlocked"], true);
  EXPECT_EQ(value("ToggleEditUnlock"), false);
  EXPECT_EQ(value("GetView")["ui"]["showEditServer"], false);
  EXPECT_EQ(value("SetActiveGroup", {"manual"})["activeGroup"], "manual");
  EXPECT_EQ(value("GetView")["cabinets"][1]["bound"], true);
  window_->ClearEvents();
  EXPECT_TRUE(value("CabinetLogout", {"zelta"}).is_null());
  ASSERT_TRUE(waitCount("view", 1));
  EXPECT_EQ(value("GetView")["cabinets"][1]["bound"], false);
  Json about = value("GetAbout");
  EXPECT_EQ(about["xray"], "26.1");
  EXPECT_EQ(about["hwid"], value("GetView")["hwid"]);
}

TEST_F(BridgeTest, WithoutWindow) {
  start(withProfiles({socks("1")}), false, true);
  EXPECT_EQ(failure("CopyText", {"x"}), "нет окна");
  EXPECT_EQ(value("ReadClipboard"), "");
  EXPECT_TRUE(value("GetView").is_object());
  bridge_->window().Show();
  bridge_->window().Quit();
  EXPECT_TRUE(bridge_->window().quitting());
}

TEST_F(BridgeTest, ClipboardImport) {
  std::string seen;
  subs_.importPasted = [&](const std::string& text) -> kit::Result<ImportCount> {
    seen = text;
    return ImportCount{3, 2};
  };
  start(withProfiles({}));
  window_->SetClipboardText("  https://sub.example/x \n");
  // Both numbers reach the page, which names them in its toast.
  EXPECT_EQ(value("ImportClipboard"), Json({{"added", 3}, {"skipped", 2}}));
  EXPECT_EQ(seen, "https://sub.example/x");
  ASSERT_TRUE(call("CopyText", {"copied"}).ok);
  EXPECT_EQ(window_->Clipboard(), "copied");
}

}  // namespace
}  // namespace app
