/*
 * Checks both reconnect decisions by table. A row holds a name, an edit and the expected answer;
 * the loop applies the edit to a fresh copy of a base value and compares the two. The profile rows
 * share the base built by qrvnProfile, and a separate test covers sidecar text that does not
 * parse.
 */
#include "app/core/reconnect.h"

#include <gtest/gtest.h>

#include <functional>

#include "kit/json/json.h"

namespace app {
namespace {

// An edit must give a value other than the one in `base`: a row expecting true would fail
// otherwise, and a row expecting false would pass without testing anything.
TEST(NeedsReconnect, Table) {
  struct {
    const char* name;
    std::function<void(Settings&)> change;
    bool want;
  } cases[] = {
      {"nothing", [](Settings&) {}, false},
      {"uiScale", [](Settings& s) { s.uiScale = 150; }, false},
      {"userAgent", [](Settings& s) { s.userAgent = "x"; }, false},
      {"systemProxy", [](Settings& s) { s.systemProxy = true; }, false},
      {"autoConnect", [](Settings& s) { s.autoConnect = true; }, false},
      {"autostart", [](Settings& s) { s.autostart = true; }, false},
      {"startHidden", [](Settings& s) { s.startHidden = true; }, false},
      {"closeToTray", [](Settings& s) { s.closeToTray = false; }, false},
      {"subUpdateHours", [](Settings& s) { s.subUpdateHours = 3; }, false},
      {"disableSubAutoUpdate", [](Settings& s) { s.disableSubAutoUpdate = true; }, false},
      {"reduceMotion", [](Settings& s) { s.reduceMotion = true; }, false},
      {"mode", [](Settings& s) { s.mode = "mixed"; }, true},
      {"mixedPort", [](Settings& s) { s.mixedPort = 1080; }, true},
      {"bypassLan", [](Settings& s) { s.bypassLan = false; }, true},
      {"enableIPv6", [](Settings& s) { s.enableIPv6 = true; }, true},
      {"mtu", [](Settings& s) { s.mtu = 1400; }, true},
      {"strictRoute", [](Settings& s) { s.strictRoute = true; }, true},
      {"stack", [](Settings& s) { s.stack = "system"; }, true},
      {"allowLan", [](Settings& s) { s.allowLan = true; }, true},
      {"sniff", [](Settings& s) { s.sniff = false; }, true},
      {"ignoreFakeDns", [](Settings& s) { s.ignoreFakeDns = false; }, true},
      {"remoteDns", [](Settings& s) { s.remoteDns = "1.1.1.1"; }, true},
      {"directDns", [](Settings& s) { s.directDns = "local"; }, true},
      {"logLevel", [](Settings& s) { s.logLevel = "debug"; }, true},
      {"subTimeoutBypass", [](Settings& s) { s.subTimeoutBypass = false; }, true},
      {"bypassApps", [](Settings& s) { s.bypassApps = {"curl"}; }, true},
      {"bypassDomains order",
       [](Settings& s) {
         // The same two domains as in `base`, swapped: comparing them as sets would find no
         // difference and fail this row.
         s.bypassDomains = {"b.org", "a.org"};
       },
       true},
      {"ignoreSubRouting", [](Settings& s) { s.ignoreSubRouting = true; }, true},
  };
  Settings base;
  // Two entries, so that the order row has something to swap.
  base.bypassDomains = {"a.org", "b.org"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied anew for each row, so that edits do not add up.
    Settings next = base;
    c.change(next);
    EXPECT_EQ(needsReconnect(base, next), c.want);
  }
}

// Fills what sameConnection compares, so that a row can alter one part alone. `outbound` and
// `qrvn` must be set, since some rows write through them without a check.
Profile qrvnProfile() {
  Profile p;
  p.id = "1";
  p.name = "a";
  p.type = "qrvn";
  p.server = "h.example";
  p.port = 443;
  p.outbound = *kit::json::Read(R"({"type":"vless","server":"h.example","server_port":443})");
  p.xrayJson = R"({"outbounds":[{"protocol":"vless","tag":"proxy"}],"qrvn":[{"tag":"qrvn"}]})";
  p.qrvn = QrvnParams{.hostId = "h1", .deviceId = "d1", .deviceSecret = "s1"};
  return p;
}

TEST(SameConnection, Table) {
  struct {
    const char* name;
    std::function<void(Profile&)> change;
    bool want;
  } cases[] = {
      {"identical", [](Profile&) {}, true},
      {"name, id, group, latency, description",
       [](Profile& p) {
         // These must not count even together; a failure here does not tell which of the five did.
         p.name = "b";
         p.id = "2";
         p.group = "manual";
         p.latency = 120;
         p.description = "d";
       },
       true},
      {"sidecar spacing and key order",
       [](Profile& p) {
         // Differs from the base as text, but parses to the same document: only spacing and the
         // order of object keys change, not the order of array elements.
         p.xrayJson = R"({ "qrvn": [ {"tag": "qrvn"} ],
                           "outbounds": [ {"tag": "proxy", "protocol": "vless"} ] })";
       },
       true},
      {"outbound key order",
       [](Profile& p) {
         p.outbound =
             *kit::json::Read(R"({"server_port":443,"server":"h.example","type":"vless"})");
       },
       true},
      {"device secret", [](Profile& p) { p.qrvn->deviceSecret = "s2"; }, false},
      {"no own-protocol parameters", [](Profile& p) { p.qrvn.reset(); }, false},
      {"port", [](Profile& p) { p.port = 8443; }, false},
      {"server", [](Profile& p) { p.server = "g.example"; }, false},
      {"type", [](Profile& p) { p.type = "vless"; }, false},
      {"outbound value", [](Profile& p) { (*p.outbound)["server_port"] = 8443; }, false},
      {"outbound absent", [](Profile& p) { p.outbound.reset(); }, false},
      {"sidecar content",
       [](Profile& p) { p.xrayJson = R"({"outbounds":[{"protocol":"vmess","tag":"proxy"}]})"; },
       false},
  };
  const Profile base = qrvnProfile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile other = base;
    c.change(other);
    EXPECT_EQ(sameConnection(base, other), c.want);
    // The swapped call also puts the missing `outbound` or `qrvn` on the left side.
    EXPECT_EQ(sameConnection(other, base), c.want);
  }
}

// Other members stay at their defaults, so the sidecar alone decides. The one extra space, which
// would not count between JSON tokens, makes these texts different.
TEST(SameConnection, SidecarTextThatIsNotJsonComparesAsText) {
  Profile a, b;
  a.xrayJson = "{not json";
  b.xrayJson = "{not json";
  EXPECT_TRUE(sameConnection(a, b));
  b.xrayJson = "{not  json";
  EXPECT_FALSE(sameConnection(a, b));
}

}  // namespace
}  // namespace app
