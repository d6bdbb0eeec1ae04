/*
 * Pins down the JSON form of the state, the decoding rules, the settings migration and the two
 * kinds of generated identifier, without touching a file. Encoding is compared as exact text, so
 * member order, indentation and omitted members are part of the contract. Decoding fills an
 * existing state, which is why these tests begin with FreshState and look at what a document
 * leaves alone. The migration table compares whole Settings values, so an unexpected change to
 * another member fails as well.
 */
#include "app/state/state.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/core/test_util.h"
#include "kit/json/json.h"

namespace app {
namespace {

TEST(State, FreshStateEncoding) {
  State s = FreshState();
  s.deviceId = "install-x";
  // A byte-for-byte expectation, without a newline at the end. A new setting or a changed default
  // has to be entered here at its place in the order.
  const std::string want = R"({
  "settings": {
    "mode": "tun",
    "mixedPort": 2080,
    "bypassLan": true,
    "enableIPv6": false,
    "mtu": 1500,
    "strictRoute": false,
    "stack": "gvisor",
    "allowLan": false,
    "sniff": true,
    "ignoreFakeDns": true,
    "remoteDns": "8.8.8.8",
    "directDns": "77.88.8.8",
    "logLevel": "warn",
    "systemProxy": false,
    "autoConnect": false,
    "autostart": false,
    "startHidden": false,
    "closeToTray": true,
    "subUpdateHours": 12,
    "subTimeoutBypass": true,
    "disableSubAutoUpdate": false,
    "bypassApps": [],
    "bypassDomains": [],
    "ignoreSubRouting": false,
    "reduceMotion": false,
    "userAgent": "",
    "uiScale": 0
  },
  "settingsRev": 6,
  "profiles": [],
  "subscriptions": [],
  "selectedId": "",
  "ui": {
    "editUnlocked": false,
    "showEditServer": false
  },
  "deviceId": "install-x"
})";
  EXPECT_EQ(EncodeState(s), want);
}

TEST(State, RecordsInMemberOrderWithEmptyMembersOmitted) {
  State s = FreshState();
  // A revision of 0 is omitted, as are the empty deviceId and zero or empty members of the
  // records. The key list below therefore has neither settingsRev nor deviceId.
  s.settingsRev = 0;
  Profile p;
  p.id = "1";
  p.name = "n";
  p.type = "vless";
  p.server = "h";
  p.port = 443;
  // The outbound is free-form JSON, not a record: its keys come out sorted (server, tls, type)
  // although they are given as type, server, tls.
  p.outbound =
      *kit::json::Read(R"({"type":"vless","server":"h","tls":{"enabled":true,"alpn":["h2"]}})");
  // Inside qrvn nothing is omitted: only hostId and protocol are set, yet the output lists the
  // other members with empty or zero values.
  p.qrvn = QrvnParams{.hostId = "h1", .protocol = 3};
  s.profiles.push_back(p);
  Subscription sub;
  sub.id = "2";
  sub.url = "https://s";
  sub.total = 10;
  s.subscriptions.push_back(sub);
  s.cabinet.push_back({.project = "p", .email = "e"});
  s.ui.activeSubUrl = "https://s";
  s.ui.width = 800;

  auto j = ToJson(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "profiles", "subscriptions", "selectedId",
                                            "cabinet", "ui"}));
  EXPECT_EQ(kit::json::Write(j["profiles"][0]),
            R"({"id":"1","name":"n","type":"vless","server":"h","port":443,)"
            R"("outbound":{"server":"h","tls":{"alpn":["h2"],"enabled":true},"type":"vless"},)"
            R"("qrvn":{"hostId":"h1","serverKey":"","protocol":3,"username":"","deviceId":"",)"
            R"("deviceSecret":"","vless":"","after":"","afterIndex":0}})");
  // An empty name is still written, while the other unset members are left out.
  EXPECT_EQ(kit::json::Write(j["subscriptions"][0]),
            R"({"id":"2","name":"","url":"https://s","total":10})");
  EXPECT_EQ(kit::json::Write(j["cabinet"][0]), R"({"project":"p","email":"e"})");
  EXPECT_EQ(
      kit::json::Write(j["ui"]),
      R"({"editUnlocked":false,"showEditServer":false,"activeSubUrl":"https://s","width":800})");
}

TEST(State, DecodeRoundTripsAndIgnoresUnknownKeys) {
  State s = FreshState();
  s.settings.mode = "mixed";
  s.settings.bypassDomains = {"a.org"};
  Profile p;
  p.id = "1";
  p.type = "trojan";
  // A negative latency is a value of its own and has to survive the round trip.
  p.latency = -1;
  p.outbound = *kit::json::Read(R"({"type":"trojan","server_port":443})");
  p.xrayJson = R"({"outbounds":[]})";
  s.profiles.push_back(p);
  s.subscriptions.push_back({.id = "2", .url = "https://s", .updatedAt = 5});
  s.selectedId = "1";
  s.ui.height = 600;
  s.deviceId = "install-y";

  State back = FreshState();
  ASSERT_TRUE(DecodeState(EncodeState(s), back));
  EXPECT_EQ(back, s);

  // Unknown keys anywhere are ignored; members are matched without regard to case.
  State other = FreshState();
  // "Settings" with a capital letter still matches, and newThing, extra and zoom are skipped at
  // their various depths.
  ASSERT_TRUE(DecodeState(
      R"({"future": {"x": 1}, "Settings": {"mtu": 1400, "newThing": true},
          "profiles": [{"id": "7", "extra": [1, 2]}], "ui": {"width": 3, "zoom": 2}})",
      other));
  EXPECT_EQ(other.settings.mtu, 1400);
  EXPECT_EQ(other.settings.mode, "tun");  // absent members keep their value
  ASSERT_EQ(other.profiles.size(), 1u);
  EXPECT_EQ(other.profiles[0].id, "7");
  EXPECT_EQ(other.ui.width, 3);
  // The document has no settingsRev, so the value from FreshState remains.
  EXPECT_EQ(other.settingsRev, kSettingsRev);
}

TEST(State, DecodeErrorsLeaveTheStateUnchanged) {
  // Covers text that does not parse, a top level that is not an object, and members of the wrong
  // type, among them a number given as a string and a fraction for an integer.
  const char* bad[] = {
      "",
      "not json",
      "[1, 2]",
      R"({"profiles": {"id": "1"}})",
      R"({"settings": {"mixedPort": "2080"}})",
      R"({"settings": {"mtu": 1.5}})",
      R"({"profiles": [{"outbound": "x"}]})",
      R"({"selectedId": 5})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    State s = FreshState();
    s.selectedId = "keep";
    // Decoding works on the caller's state, so a failure must leave it whole: both the member set
    // here and the settings are checked.
    EXPECT_FALSE(DecodeState(text, s));
    EXPECT_EQ(s.selectedId, "keep");
    EXPECT_EQ(s.settings, defaultSettings());
  }
  // null keeps a value; a null list empties it.
  State s = FreshState();
  s.selectedId = "keep";
  // An empty profile makes the effect of null visible: the list is cleared, whereas selectedId and
  // settings keep what they had.
  s.profiles.push_back({});
  ASSERT_TRUE(DecodeState(R"({"selectedId": null, "profiles": null, "settings": null})", s));
  EXPECT_EQ(s.selectedId, "keep");
  EXPECT_TRUE(s.profiles.empty());
}

TEST(MigrateSettings, Table) {
  // One row gives the starting revision, the settings before and after, and whether the
  // subscriptions' update time is reset.
  struct Case {
    const char* name;
    int64_t rev;
    Settings in;
    Settings want;
    bool subscriptionUpdatedAtCleared;
  };
  Settings base;
  // Applies fn to a copy of base, so a row names only the members that differ from the defaults.
  auto with = [&](auto fn) {
    Settings s = base;
    fn(s);
    return s;
  };
  std::vector<Case> cases = {
      // Revision 2 with "LOCAL" direct DNS and background refresh off: the algorithm's step for
      // revisions below 5 turns the hour count into "disabled", so disableSubAutoUpdate ends
      // true.
      {"rev 2", 2, with([](Settings& s) {
         s.directDns = "LOCAL";
         s.subUpdateHours = 0;
         s.ignoreFakeDns = false;
       }),
       with([](Settings& s) {
         s.directDns = "77.88.8.8";
         s.subUpdateHours = 12;
         s.disableSubAutoUpdate = true;
         s.ignoreFakeDns = true;
       }),
       true},
      {"rev 1", 1, with([](Settings& s) {
         // Unlike revision 2, an hour count of 0 does not end as "disabled" here: the expected
         // settings have 12 hours and leave disableSubAutoUpdate at its default. sniff and
         // closeToTray return to their defaults too.
         s.sniff = false;
         s.closeToTray = false;
         s.subUpdateHours = 0;
         s.directDns = "";
       }),
       with([](Settings& s) {
         s.subUpdateHours = 12;
         s.directDns = "77.88.8.8";
       }),
       true},
      {"rev 4", 4, with([](Settings& s) { s.subUpdateHours = 0; }), with([](Settings& s) {
         s.subUpdateHours = 12;
         s.disableSubAutoUpdate = true;
       }),
       false},
      {"rev 5", 5, with([](Settings& s) {
         // From revision 5 on, the hour count and the DNS value are left alone. Only ignoreFakeDns
         // goes back to its default.
         s.ignoreFakeDns = false;
         s.subUpdateHours = 0;
         s.directDns = "local";
       }),
       with([](Settings& s) {
         s.subUpdateHours = 0;
         s.directDns = "local";
       }),
       false},
      {"rev 6", 6, with([](Settings& s) { s.ignoreFakeDns = false; }),
       with([](Settings& s) { s.ignoreFakeDns = false; }), false},
      {"rev 7", 7, with([](Settings& s) { s.sniff = false; }),
       with([](Settings& s) { s.sniff = false; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s = FreshState();
    s.settingsRev = c.rev;
    s.settings = c.in;
    // 99 stands for an earlier refresh. Only the rows for revisions 1 and 2 expect it to become 0.
    s.subscriptions.push_back({.id = "1", .updatedAt = 99});
    migrateSettings(s);
    EXPECT_EQ(s.settings, c.want);
    // Revisions 1 to 5 end at 6, while 6 and 7 keep their number, so a newer file is not marked as
    // older.
    EXPECT_EQ(s.settingsRev, c.rev > 5 ? c.rev : 6);
    EXPECT_EQ(s.subscriptions[0].updatedAt, c.subscriptionUpdatedAtCleared ? 0 : 99);
  }
}

TEST(State, NewIDFormat) {
  std::string a = newID();
  std::string b = newID();
  EXPECT_GE(a.size(), 22u);
  EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(a, b);
  // The last three digits are a counter that goes up by one per call and wraps: after 999 comes
  // 000, since (999 + 1) % 1000 is 0.
  int ca = std::stoi(a.substr(a.size() - 3));
  int cb = std::stoi(b.substr(b.size() - 3));
  EXPECT_EQ((ca + 1) % 1000, cb);
}

TEST(State, NewIDFromSeveralThreadsStaysUnique) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& out : made) {
    // Each thread appends to its own vector, so newID is the only thing they share. The reference
    // stays valid because made is not resized.
    threads.emplace_back([&out] {
      for (int i = 0; i < 250; ++i) out.push_back(newID());
    });
  }
  // The vectors may be read only after every thread has ended.
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : made) all.insert(out.begin(), out.end());
  // 4 threads with 250 identifiers each: a set smaller than 1000 means a duplicate.
  EXPECT_EQ(all.size(), 1000u);
}

TEST(State, InstallIdentifier) {
  std::string id = generateInstallID();
  EXPECT_TRUE(isInstallID(id));
  EXPECT_NE(id, generateInstallID());

  State s;
  s.deviceId = "  install-abc \t";
  EXPECT_EQ(EnsureHWID(s), "install-abc");
  EXPECT_EQ(s.deviceId, "install-abc");
  // An identifier made only of blanks counts as missing, so a new one is generated, stored in the
  // state and returned.
  s.deviceId = "   ";
  std::string made = EnsureHWID(s);
  EXPECT_TRUE(isInstallID(made));
  EXPECT_EQ(s.deviceId, made);
  EXPECT_EQ(normalizeHWID(" x "), "x");
}

}  // namespace
}  // namespace app
