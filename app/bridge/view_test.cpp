// The screen model: rows, groups in their order with counts, the active group's fall-backs,
// cabinets, the TUN status and the window's start size.
#include "app/bridge/view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "app/bridge/window_options.h"

namespace app {
namespace {

using kit::json::Json;
using kit::json::OrderedJson;

// A complete profile whose server follows from its id: id "1" gives s1.example. The tests then
// change single fields of it.
Profile row(const std::string& id, const std::string& name, const std::string& group) {
  Profile p;
  p.id = id;
  p.name = name;
  p.group = group;
  p.type = "vless";
  p.server = "s" + id + ".example";
  p.port = 443;
  return p;
}

// Empty parts are still present, as empty arrays, an empty string or a null selection, so the page
// can read them without checking that the key exists.
TEST(View, Empty) {
  snapshot snap;
  snap.state = FreshState();
  OrderedJson v = buildView(snap, ViewInputs{});
  EXPECT_TRUE(v["selected"].is_null());
  EXPECT_EQ(v["profiles"], OrderedJson::array());
  EXPECT_EQ(v["groups"], OrderedJson::array());
  EXPECT_EQ(v["activeGroup"], "");
  ASSERT_EQ(v["cabinets"].size(), 2u);
  EXPECT_EQ(v["cabinets"][0]["id"], "meridia");
  EXPECT_EQ(v["cabinets"][1]["title"], "Zelta - VPN");
  EXPECT_EQ(v["tray"], false);
  EXPECT_EQ(v["viaSudo"], false);
  EXPECT_FALSE(v.contains("update"));
  EXPECT_EQ(v["os"], "linux");
  // Compares the whole record, so an "action" key that appeared here would fail the test too.
  EXPECT_EQ(v["tun"],
            Json::parse(R"({"ok":false,"reason":")" + std::string(kRunWithRootText) + R"("})"));
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The full key list in order. A key that buildView sets without a condition has to be added here
  // at the same place; "update" and "tunLeftover" are absent because their inputs are not set.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "running",  "connecting", "connectingDetail", "connectedAt", "selectedId",
                      "selected", "profiles",   "groups",           "activeGroup", "settings",
                      "ui",       "tun",        "cabinets",         "version",     "platform",
                      "os",       "hwid",       "dataDir",          "elevated",    "tray",
                      "viaSudo",  "now"}));
  EXPECT_EQ(v["connectingDetail"], "");
  ViewInputs busy;
  busy.connecting = true;
  busy.connectingDetail = "Tor: 45% · Loading relay descriptors";
  EXPECT_EQ(buildView(snap, busy)["connectingDetail"], busy.connectingDetail);
  // With root rights the reason disappears altogether instead of becoming an empty string.
  ViewInputs root;
  root.root = true;
  EXPECT_EQ(buildView(snap, root)["tun"], Json::parse(R"({"ok":true})"));
}

// The commands that remove routing a killed "tun" run left: one line for the terminal.
TEST(View, TunLeftoverCommand) {
  struct Case {
    std::vector<std::string> commands;
    std::string want;
  };
  // The cases are several commands, a single one with no separator, and one with quotes of its
  // own.
  const std::vector<Case> cases = {
      {{"ip rule del pref 9004", "ip -6 rule del pref 9004", "ip route flush table 2022"},
       "sudo sh -c 'ip rule del pref 9004; ip -6 rule del pref 9004; ip route flush table 2022'"},
      {{"ip route flush table 2022"}, "sudo sh -c 'ip route flush table 2022'"},
      {{"echo 'a'"}, R"(sudo sh -c 'echo '\''a'\''')"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunLeftoverCommand(c.commands), c.want);
  // The log has to carry the very command the window shows, whatever text surrounds it.
  EXPECT_NE(tunLeftoverLogLine(cases[0].commands).find(cases[0].want), std::string::npos);
}

// The line as a shell reads it (without the sudo in front): every command runs, a failing one
// included, and quotes inside a command arrive as written.
TEST(View, TunLeftoverCommandRunsEveryCommandInAShell) {
  // The second command fails and the third holds both kinds of quotes, so the output shows whether
  // either one cuts the script short.
  const std::string line =
      tunLeftoverCommand({"printf '%s|' first", "false", R"(printf '%s|' "it's")", "printf last"});
  // Guards the substr below, which cuts exactly these five characters so that the test runs
  // without root rights.
  ASSERT_EQ(line.rfind("sudo ", 0), 0u);
  // pclose is the deleter, so the pipe is closed and the shell waited for on every way out of the
  // test, a failed assertion included.
  std::unique_ptr<FILE, int (*)(FILE*)> sh(::popen(line.substr(5).c_str(), "r"), ::pclose);
  ASSERT_TRUE(sh);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, sh.get())) out.append(buf, n);
  // "false" prints nothing, and the last command prints no bar: "first|", "it's|" and "last" join
  // to this.
  EXPECT_EQ(out, "first|it's|last");
}

TEST(View, TorBootstrapDetail) {
  struct Case {
    int progress;
    std::string summary;
    std::string want;
  };
  // A percentage out of range goes to the nearer end: -3 gives 0 and 250 gives 100. An empty
  // summary leaves out the separator as well.
  const std::vector<Case> cases = {
      {45, "Loading relay descriptors", "Tor: 45% · Loading relay descriptors"},
      {100, "", "Tor: 100%"},
      {-3, "  spaced  ", "Tor: 0% · spaced"},
      {250, "x", "Tor: 100% · x"},
      // Control characters and bytes outside ASCII are dropped; a long summary is clipped.
      {7, "a\x1b[31mb\n\xd0\x9f", "Tor: 7% · a[31mb"},
      {1, std::string(200, 's'), "Tor: 1% · " + std::string(80, 's')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(torBootstrapDetail(c.progress, c.summary), c.want) << c.summary;
  }
}

// Five profiles fall into four groups, and one subscription has no profile, which makes five
// groups in the view: the two subscriptions in their stored order, then "manual", the long key and
// the 32-character key in the order of their first rows.
TEST(View, GroupsRowsAndActiveGroup) {
  const std::string sub = "https://sub.example/a";
  // One character over the limit of groupName; the profile "Exact" below has a group right at the
  // limit.
  const std::string longGroup(33, 'g');
  snapshot snap;
  snap.state = FreshState();
  Subscription s1;
  s1.url = sub;
  s1.name = "Sub A";
  Subscription s2;
  s2.url = "https://sub.example/empty";
  s2.name = "Empty";
  snap.state.subscriptions = {s1, s2};
  Profile flagOnly = row("1", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "");  // a flag alone
  Profile own = row("2", "Own", sub);
  own.type = "qrvn";
  Profile blank = row("3", "Blank", longGroup);
  // A type of one space, to show that blank counts as missing and not just empty.
  blank.type = " ";
  blank.description = "  note  ";
  Profile sep = row("4", "--", sub);
  // With this name and server the row is expected to be marked as a pointer.
  sep.server = "separator.invalid";
  Profile exact = row("5", "Exact", std::string(32, 'e'));
  snap.state.profiles = {flagOnly, own, blank, sep, exact};
  snap.state.selectedId = "3";
  // No subscription or row has this key, so the view has to fall back from the stored choice.
  snap.state.ui.activeSubUrl = "https://gone.example";

  OrderedJson v = buildView(snap, ViewInputs{});
  const auto& rows = v["profiles"];
  ASSERT_EQ(rows.size(), 5u);
  // The flag is the whole name, and the title repeats it because nothing else is left to show.
  EXPECT_EQ(rows[0]["flag"], flagOnly.name);
  EXPECT_EQ(rows[0]["title"], flagOnly.name);
  EXPECT_EQ(rows[0]["group"], "manual");
  EXPECT_EQ(rows[1]["type"], "QRVN");
  EXPECT_EQ(rows[1]["locked"], true);
  EXPECT_EQ(rows[2]["type"], "PROXY");
  EXPECT_EQ(rows[2]["description"], "note");
  EXPECT_EQ(rows[3]["pointer"], true);
  // Optional keys have to be missing from a plain row, not present with false or an empty text.
  EXPECT_FALSE(rows[0].contains("pointer") || rows[0].contains("locked") ||
               rows[0].contains("description"));

  const auto& groups = v["groups"];
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0]["key"], sub);
  // Rows 2 and 4 belong to this subscription; the next one has none and is listed all the same.
  EXPECT_EQ(groups[0]["count"], 2);
  EXPECT_EQ(groups[0]["sub"]["name"], "Sub A");
  EXPECT_EQ(groups[1]["count"], 0);
  EXPECT_EQ(groups[2]["key"], "manual");
  EXPECT_EQ(groups[2]["name"], "Мои серверы");
  EXPECT_FALSE(groups[2].contains("sub"));
  // The shown name is clipped, but the key stays whole, which is why the active group below equals
  // the full 33 characters.
  EXPECT_EQ(groups[3]["name"], std::string(32, 'g') + "…");
  EXPECT_EQ(groups[4]["name"], std::string(32, 'e'));

  // The stored group is gone: the selected row's group.
  EXPECT_EQ(v["selected"]["id"], "3");
  EXPECT_EQ(v["activeGroup"], longGroup);
  // Without a selection the first group is what remains, here the first subscription.
  snap.state.selectedId = "";
  EXPECT_EQ(buildView(snap, ViewInputs{})["activeGroup"], sub);
  // A stored key that exists wins over the fall-backs, and in spite of the field's name it need
  // not be a subscription's URL.
  snap.state.ui.activeSubUrl = "manual";
  EXPECT_EQ(buildView(snap, ViewInputs{})["activeGroup"], "manual");
}

// Both accounts have an email, but only the one with a token binds its cabinet. The email of the
// other is held back along with the flag.
TEST(View, Cabinets) {
  snapshot snap;
  snap.state = FreshState();
  CabinetAccount noToken{"meridia", "a@example.com", "", "", ""};
  CabinetAccount bound{"zelta", "b@example.com", "token", "", ""};
  snap.state.cabinet = {noToken, bound};
  OrderedJson v = buildView(snap, ViewInputs{});
  EXPECT_EQ(v["cabinets"][0]["email"], "");
  EXPECT_EQ(v["cabinets"][0]["bound"], false);
  EXPECT_EQ(v["cabinets"][1]["email"], "b@example.com");
  EXPECT_EQ(v["cabinets"][1]["bound"], true);
  EXPECT_FALSE(v["cabinets"][1].contains("apiBase"));
}

TEST(View, StatsAndAbout) {
  snapshot snap;
  snap.running = true;
  snap.connectedAt = 1234;
  snap.upBps = 5;
  snap.downBps = 6;
  snap.upTotal = 7;
  snap.downTotal = 8;
  // Compared as text, so the order of the keys is fixed too. "running" and "connecting" are
  // independent and may both be true.
  EXPECT_EQ(kit::json::Write(toJson(statsFrom(snap, true))),
            R"({"running":true,"connecting":true,"connectedAt":1234,"up":5,"down":6,)"
            R"("upTotal":7,"downTotal":8})");
  AboutInputs in;
  in.versions = {"26.1", "1.12"};
  in.hwid = "install-x";
  OrderedJson a = aboutInfo(in);
  EXPECT_EQ(a["app"], std::string(kVersion));
  EXPECT_EQ(a["userAgent"], "Quorvanta/" + std::string(kVersion));
  // Spaces alone have to give the default, just as the unset value did above.
  in.userAgentSetting = "  ";
  EXPECT_EQ(aboutInfo(in)["userAgent"], a["defaultUa"]);
  in.userAgentSetting = "Custom/1";
  EXPECT_EQ(aboutInfo(in)["userAgent"], "Custom/1");
}

TEST(WindowOptions, StartSize) {
  struct Case {
    int64_t w, h;
    std::pair<int, int> want;
  };
  // One side below the least size of 400x300 replaces both: 399x800 gives 1040x640, not 1040x800.
  // The least size itself is kept, the same bound that beforeClose uses when saving. 1280x760
  // gives the start size too, although both of its sides are large enough.
  const Case cases[] = {{1280, 760, {1040, 640}}, {1200, 800, {1200, 800}}, {399, 800, {1040, 640}},
                        {800, 299, {1040, 640}},  {0, 0, {1040, 640}},      {400, 300, {400, 300}}};
  for (const auto& c : cases) {
    UIPrefs ui;
    ui.width = c.w;
    ui.height = c.h;
    EXPECT_EQ(initialWindowSize(ui), c.want) << c.w << "x" << c.h;
  }
  auto o = windowOptions(UIPrefs{}, true, true);
  EXPECT_TRUE(o.gpu_never);
  EXPECT_TRUE(o.start_hidden);
  EXPECT_EQ(o.min_width, 380);
  EXPECT_FALSE(windowOptions(UIPrefs{}, false, false).gpu_never);
  // "0" always keeps the page off the GPU, any other value never does; unset, a machine without
  // a GPU keeps it off too.
  struct Gpu {
    std::optional<std::string_view> env;
    bool has_gpu;
    bool never;
  };
  // An empty value is still a set one, so it does not keep the page off the GPU even on a machine
  // without one. "00" is not "0": the whole text is compared.
  const Gpu gpu[] = {{"0", true, true},          {"0", false, true},  {"1", false, false},
                     {"", false, false},         {"00", true, false}, {std::nullopt, true, false},
                     {std::nullopt, false, true}};
  for (const auto& g : gpu) {
    EXPECT_EQ(pageNeverUsesGpu(g.env, g.has_gpu), g.never)
        << (g.env ? "\"" + std::string(*g.env) + "\"" : "unset") << " gpu " << g.has_gpu;
  }
  EXPECT_EQ(instanceKey("x"), std::string(kAppID) + "x");
}

}  // namespace
}  // namespace app
