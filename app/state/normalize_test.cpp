/*
 * Runs settings through normalizeSettings and lists through cleanList and compares what comes
 * back. The clamping test is a table: a row alters one or two members of a fresh Settings, and its
 * check reads the normalised copy, so rows do not affect one another. Two smaller tests pin that
 * the defaults pass through unchanged and that list cleaning keeps order and first spelling.
 */
#include "app/state/normalize.h"

#include <gtest/gtest.h>

#include <functional>

namespace app {
namespace {

// One row: `set` edits the input, `check` sees only the returned copy, and `name` labels a
// failure.
struct Case {
  const char* name;
  std::function<void(Settings&)> set;
  std::function<void(const Settings&)> check;
};

// Numeric limits are tested on both sides: mtu 1279 gives 1500 while 1280 stays. An out-of-range
// port, mtu or uiScale takes its default, not the nearest limit; subUpdateHours alone is pulled to
// the limit, so 500 gives 168 and -3 gives 0. Words are matched with regard to case: "Mixed" is
// unknown and becomes "tun", and "WARN" becomes "warn" only because that is the default.
TEST(NormalizeSettings, ClampsEachMember) {
  const Case cases[] = {
      {"port 0", [](Settings& s) { s.mixedPort = 0; },
       [](const Settings& s) { EXPECT_EQ(s.mixedPort, 2080); }},
      {"port 70000", [](Settings& s) { s.mixedPort = 70000; },
       [](const Settings& s) { EXPECT_EQ(s.mixedPort, 2080); }},
      {"port 1", [](Settings& s) { s.mixedPort = 1; },
       [](const Settings& s) { EXPECT_EQ(s.mixedPort, 1); }},
      {"port 65535", [](Settings& s) { s.mixedPort = 65535; },
       [](const Settings& s) { EXPECT_EQ(s.mixedPort, 65535); }},
      {"mtu 1279", [](Settings& s) { s.mtu = 1279; },
       [](const Settings& s) { EXPECT_EQ(s.mtu, 1500); }},
      {"mtu 1280", [](Settings& s) { s.mtu = 1280; },
       [](const Settings& s) { EXPECT_EQ(s.mtu, 1280); }},
      {"mtu 9000", [](Settings& s) { s.mtu = 9000; },
       [](const Settings& s) { EXPECT_EQ(s.mtu, 9000); }},
      {"mtu 9001", [](Settings& s) { s.mtu = 9001; },
       [](const Settings& s) { EXPECT_EQ(s.mtu, 1500); }},
      {"uiScale 59", [](Settings& s) { s.uiScale = 59; },
       [](const Settings& s) { EXPECT_EQ(s.uiScale, 0); }},
      {"uiScale 60", [](Settings& s) { s.uiScale = 60; },
       [](const Settings& s) { EXPECT_EQ(s.uiScale, 60); }},
      {"uiScale 200", [](Settings& s) { s.uiScale = 200; },
       [](const Settings& s) { EXPECT_EQ(s.uiScale, 200); }},
      {"uiScale 201", [](Settings& s) { s.uiScale = 201; },
       [](const Settings& s) { EXPECT_EQ(s.uiScale, 0); }},
      {"subUpdateHours 500", [](Settings& s) { s.subUpdateHours = 500; },
       [](const Settings& s) { EXPECT_EQ(s.subUpdateHours, 168); }},
      {"subUpdateHours -3", [](Settings& s) { s.subUpdateHours = -3; },
       [](const Settings& s) { EXPECT_EQ(s.subUpdateHours, 0); }},
      {"logLevel WARN", [](Settings& s) { s.logLevel = "WARN"; },
       [](const Settings& s) { EXPECT_EQ(s.logLevel, "warn"); }},
      {"logLevel trace", [](Settings& s) { s.logLevel = "trace"; },
       [](const Settings& s) { EXPECT_EQ(s.logLevel, "trace"); }},
      {"mode Mixed", [](Settings& s) { s.mode = "Mixed"; },
       [](const Settings& s) { EXPECT_EQ(s.mode, "tun"); }},
      {"mode mixed", [](Settings& s) { s.mode = "mixed"; },
       [](const Settings& s) { EXPECT_EQ(s.mode, "mixed"); }},
      {"stack system", [](Settings& s) { s.stack = "system"; },
       [](const Settings& s) { EXPECT_EQ(s.stack, "system"); }},
      {"stack mixed", [](Settings& s) { s.stack = "mixed"; },
       [](const Settings& s) { EXPECT_EQ(s.stack, "gvisor"); }},
      {"systemProxy", [](Settings& s) { s.systemProxy = true; },
       [](const Settings& s) { EXPECT_FALSE(s.systemProxy); }},
      {"empty DNS", [](Settings& s) { s.remoteDns = s.directDns = ""; },
       [](const Settings& s) {
         EXPECT_EQ(s.remoteDns, "8.8.8.8");
         EXPECT_EQ(s.directDns, "77.88.8.8");
       }},
      // A blank remote server takes the default; a blank direct server stays ("local" later).
      {"blank DNS", [](Settings& s) { s.remoteDns = s.directDns = "  "; },
       [](const Settings& s) {
         EXPECT_EQ(s.remoteDns, "8.8.8.8");
         // The spaces come back untrimmed, since the direct server is tested for being empty, not
         // for being blank.
         EXPECT_EQ(s.directDns, "  ");
       }},
      // DNS transports the platform has no type for take the defaults.
      {"quic and h3 DNS",
       [](Settings& s) {
         s.remoteDns = "quic://dns.example.org";
         // The scheme is compared with lower-case "h3", so this capital form relies on the URL
         // parser lower-casing it.
         s.directDns = "H3://dns.example.org/dns-query";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.remoteDns, "8.8.8.8");
         EXPECT_EQ(s.directDns, "77.88.8.8");
       }},
      {"supported DNS URLs stay",
       [](Settings& s) {
         s.remoteDns = "https://dns.example.org/dns-query";
         s.directDns = "tls://1.1.1.1:853";
       },
       [](const Settings& s) {
         EXPECT_EQ(s.remoteDns, "https://dns.example.org/dns-query");
         EXPECT_EQ(s.directDns, "tls://1.1.1.1:853");
       }},
      {"local stays", [](Settings& s) { s.remoteDns = "local"; },
       [](const Settings& s) { EXPECT_EQ(s.remoteDns, "local"); }},
      {"bypass lists",
       [](Settings& s) {
         // The first entry is kept trimmed, the second has the same lower-case form and is
         // dropped, and the empty one never counts.
         s.bypassDomains = {"  example.com ", "EXAMPLE.COM", "", "other.org"};
         s.bypassApps = {"firefox", " Firefox", "curl"};
       },
       [](const Settings& s) {
         EXPECT_EQ(s.bypassDomains, (std::vector<std::string>{"example.com", "other.org"}));
         EXPECT_EQ(s.bypassApps, (std::vector<std::string>{"firefox", "curl"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the member defaults, so anything a row does not set is already acceptable.
    Settings s;
    c.set(s);
    c.check(normalizeSettings(s));
  }
}

TEST(NormalizeSettings, DefaultsAreStable) {
  Settings d = defaultSettings();
  // Holds only while each default lies inside the range normalizeSettings accepts; a new default
  // outside it fails here.
  EXPECT_EQ(normalizeSettings(d), d);
  // Both ways of getting defaults must agree, so a value changed in just one of them shows up.
  EXPECT_EQ(d, Settings{});
}

TEST(CleanList, KeepsFirstSpellingAndOrder) {
  // "a.COM" and "B.ORG" repeat earlier lower-case forms and the tab trims to nothing, which leaves
  // three of the six.
  EXPECT_EQ(cleanList({"b.org", " A.com", "a.COM", "\t", "B.ORG", "c"}),
            (std::vector<std::string>{"b.org", "A.com", "c"}));
  EXPECT_TRUE(cleanList({}).empty());
}

}  // namespace
}  // namespace app
