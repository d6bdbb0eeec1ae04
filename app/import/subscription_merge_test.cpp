/*
 * Checks the merging of a downloaded server list into a saved State, and the helpers around it
 * that find an address in pasted text, pick the subscriptions that are due, and delete or rename
 * them. Each merge test starts from withSubscription, which imports A, B and C next to one manual
 * profile. The tests of a refresh then choose a selection, call applySubscription with a changed
 * list and compare the outcome with the ids held before. Times are plain numbers passed as
 * arguments, so no result depends on the clock.
 */
#include "app/import/subscription_merge.h"

#include <gtest/gtest.h>

#include "app/core/loose.h"
#include "app/core/profile_ops.h"

namespace app {
namespace {

constexpr std::string_view kURL = "https://sub.example.net/s/abc";

Profile prof(std::string name, std::string server, int64_t port = 443, std::string pw = "p") {
  Profile p;
  p.id = newID();
  p.name = std::move(name);
  p.type = "trojan";
  p.server = std::move(server);
  p.port = port;
  p.outbound =
      Json{{"type", "trojan"}, {"server", p.server}, {"server_port", port}, {"password", pw}};
  return p;
}

std::vector<std::string> names(const State& s) {
  std::vector<std::string> out;
  for (const auto& p : s.profiles) out.push_back(p.name + "@" + p.group);
  return out;
}

// A state with a manual profile and one subscription of three servers (latencies measured).
State withSubscription(std::vector<Profile>& subProfiles) {
  State s = FreshState();
  Profile manual = prof("manual one", "m.example.net");
  manual.group = "manual";
  s.profiles.push_back(manual);
  subProfiles = {prof("A", "a.example.net"), prof("B", "b.example.net"),
                 prof("C", "c.example.net")};
  applySubscription(s, std::string(kURL), "", subProfiles, {}, 100);
  // Gives each subscription server its own non-zero latency, the character code of its name (A is
  // 65, B 66, C 67), so that a merge which lost or mixed up the values would show.
  for (auto& p : s.profiles) {
    if (p.group == kURL) p.latency = static_cast<int64_t>(p.name[0]);
  }
  return s;
}

// Returns the first match or null. The pointer leads into s.profiles, so it must not be used after
// a merge has changed that vector; tests copy the id out first.
const Profile* byName(const State& s, std::string_view name) {
  for (const auto& p : s.profiles) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

TEST(SubscriptionMerge, FirstImport) {
  std::vector<Profile> sub;
  State s = withSubscription(sub);
  ASSERT_EQ(s.subscriptions.size(), 1u);
  EXPECT_EQ(s.subscriptions[0].name, "Подписка");
  EXPECT_EQ(s.subscriptions[0].updatedAt, 100);
  EXPECT_EQ(names(s),
            (std::vector<std::string>{"manual one@manual", "A@" + std::string(kURL),
                                      "B@" + std::string(kURL), "C@" + std::string(kURL)}));
  // Nothing was selected: the first new server became the selection.
  EXPECT_EQ(selectedProfile(s)->name, "A");
}

TEST(SubscriptionMerge, RefreshKeepsIdsLatenciesAndSelection) {
  std::vector<Profile> sub;
  State s = withSubscription(sub);
  s.selectedId = byName(s, "B")->id;
  const std::string idA = byName(s, "A")->id, idB = byName(s, "B")->id;
  subscriptionMeta meta;
  meta.title = "Server title";
  meta.total = 5;
  // A unchanged, B unchanged, C removed, D new; order changed.
  const bool reconnect = applySubscription(
      s, std::string(kURL), "",
      {prof("D", "d.example.net"), prof("B", "b.example.net"), prof("A", "a.example.net")}, meta,
      200);
  EXPECT_FALSE(reconnect);
  EXPECT_EQ(s.selectedId, idB);
  EXPECT_EQ(byName(s, "A")->id, idA);
  // The latency set before the refresh survives because A is recognised, while D, seen for the
  // first time, starts at 0.
  EXPECT_EQ(byName(s, "A")->latency, 'A');
  EXPECT_EQ(byName(s, "D")->latency, 0);
  EXPECT_EQ(byName(s, "C"), nullptr);
  EXPECT_EQ(s.subscriptions[0].name, "Server title");
  EXPECT_EQ(s.subscriptions[0].total, 5);
  EXPECT_EQ(s.subscriptions[0].updatedAt, 200);
  // A was the first of its group and is now last: the group takes the order of the incoming list,
  // not the stored one.
  EXPECT_EQ(names(s).back(), "A@" + std::string(kURL));
}

TEST(SubscriptionMerge, SelectionCases) {
  // The expected selection is a name because ids are generated on each run. An empty wantSelected
  // means that the selected id must not change.
  struct Case {
    std::string what;
    std::vector<Profile> fresh;
    std::string wantSelected;
    bool wantReconnect;
  };
  const Case cases[] = {
      // Same key, new password: kept selected, reconnect.
      {"password change",
       {prof("A", "a.example.net"), prof("B", "b.example.net", 443, "new")},
       "B",
       true},
      // Renamed server at the same address: the key changed, no server named B: first server.
      {"renamed", {prof("A", "a.example.net"), prof("B2", "b.example.net")}, "A", true},
      // Key changed (port) but a server of the same name exists: that one.
      {"moved", {prof("A", "a.example.net"), prof("B", "b.example.net", 8443)}, "B", true},
      // Same name, same connection but a new key is impossible; same name elsewhere, same
      // connection: no reconnect.
      {"only separators", {prof("sep", "separator.invalid")}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Profile> sub;
    State s = withSubscription(sub);
    s.selectedId = byName(s, "B")->id;
    const std::string oldSel = s.selectedId;
    const bool reconnect = applySubscription(s, std::string(kURL), "", c.fresh, {}, 200);
    EXPECT_EQ(reconnect, c.wantReconnect);
    if (c.wantSelected.empty()) {
      EXPECT_EQ(s.selectedId, oldSel);  // left as it was
    } else {
      // Guards the dereference below. A failed ASSERT leaves the whole test body, so the remaining
      // cases would not run.
      ASSERT_NE(selectedProfile(s), nullptr);
      EXPECT_EQ(selectedProfile(s)->name, c.wantSelected);
    }
  }
}

TEST(SubscriptionMerge, SelectionInAnotherGroupStays) {
  std::vector<Profile> sub;
  State s = withSubscription(sub);
  s.selectedId = s.profiles[0].id;  // the manual one
  // The refresh replaces A, B and C with Z, but the selected profile lies outside that group, so
  // nothing has to reconnect. The name given here also takes the place of the default one from the
  // first import.
  EXPECT_FALSE(applySubscription(s, std::string(kURL), "Mine", {prof("Z", "z")}, {}, 1));
  EXPECT_EQ(s.selectedId, s.profiles[0].id);
  EXPECT_EQ(s.subscriptions[0].name, "Mine");
}

TEST(SubscriptionMerge, URLFromText) {
  struct Case {
    std::string text, want;
  };
  // The expected values pin these rules: an address ends at white space, plain text may stand on
  // the lines before it, and an upper-case scheme, an address in mid-line or one that follows a
  // share link gives nothing. An install link yields its url parameter percent-decoded (%3A%2F%2F
  // becomes ://), but not when that is an ftp address.
  const Case cases[] = {
      {"https://sub.example.net/a b", "https://sub.example.net/a"},
      {"  \nsome text\nhttp://x.example.net/s\n", "http://x.example.net/s"},
      {"HTTPS://upper.example.net", ""},
      {"vless://u@h:1\nhttps://sub.example.net/a", ""},
      {"see hysteria docs https://a", ""},
      {"clash://install-config?url=https%3A%2F%2Fc.example.net%2Fs%3Ftoken%3D1&name=x",
       "https://c.example.net/s?token=1"},
      {"clash://install-config?url=ftp%3A%2F%2Fx", ""},
      {"words only", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(subscriptionURLFromText(c.text), c.want) << c.text;
  EXPECT_EQ(cleanPasted("\"'https://a'\""), "https://a");
  EXPECT_EQ(cleanPasted("\" https://a \""), "https://a");
  EXPECT_EQ(cleanPasted("\"  \""), "");
}

TEST(SubscriptionMerge, DueAndDelete) {
  State s = FreshState();
  s.settings.subUpdateHours = 12;
  Subscription a;
  a.id = "ida";
  a.url = "https://a";
  a.updatedAt = 1000;
  a.updateIntervalSeconds = 3600;
  Subscription b = a;
  b.id = "idb";
  b.url = "https://b";
  // a keeps its own interval of one hour, while 0 makes b fall back on the setting of 12 hours.
  b.updateIntervalSeconds = 0;
  s.subscriptions = {a, b};
  EXPECT_TRUE(subscriptionsToRefresh(s, 1000 + 59 * 60, false).empty());
  // a is due from 1000 + 3600 = 4600 on, that second included; at 4540 it was not. b follows at
  // 1000 + 43200 = 44200.
  EXPECT_EQ(subscriptionsToRefresh(s, 1000 + 3600, false), std::vector<std::string>{"https://a"});
  EXPECT_EQ(subscriptionsToRefresh(s, 1000 + 12 * 3600, false).size(), 2u);
  EXPECT_EQ(subscriptionsToRefresh(s, 0, true).size(), 2u);
  // A setting of 0 turns refreshing off even with the last argument true, which had just returned
  // both subscriptions at time 0.
  s.settings.subUpdateHours = 0;
  EXPECT_TRUE(subscriptionsToRefresh(s, 0, true).empty());

  EXPECT_EQ(subscriptionURLsFor(s, "idb"), std::vector<std::string>{"https://b"});
  EXPECT_TRUE(subscriptionURLsFor(s, "manual").empty());

  Profile pa = prof("pa", "pa");
  pa.group = "https://a";
  Profile pm = prof("pm", "pm");
  pm.group = "manual";
  // pn is given no group, yet it has to go together with pm when "manual" is deleted below, which
  // leaves pb alone.
  Profile pn = prof("pn", "pn");
  Profile pb = prof("pb", "pb");
  pb.group = "https://b";
  s.profiles = {pa, pm, pn, pb};
  s.selectedId = pa.id;
  s.ui.activeSubUrl = "https://a";
  EXPECT_TRUE(deleteSubscription(s, "ida"));
  EXPECT_EQ(s.subscriptions.size(), 1u);
  EXPECT_EQ(s.ui.activeSubUrl, "");
  // The selected pa went with its subscription, so the selection moves to the first profile left.
  EXPECT_EQ(s.selectedId, pm.id);
  EXPECT_TRUE(deleteSubscription(s, "manual"));
  EXPECT_EQ(s.subscriptions.size(), 1u);
  ASSERT_EQ(s.profiles.size(), 1u);
  EXPECT_EQ(s.selectedId, pb.id);
  EXPECT_FALSE(deleteSubscription(s, "nothing"));

  EXPECT_EQ(renameSubscription(s, "idb", "  ").error().Message(), "пустое имя");
  EXPECT_EQ(renameSubscription(s, "idx", "n").error().Message(), "подписка не найдена");
  // The address is accepted in place of the id, and the name is trimmed, which is why blanks alone
  // count as empty above.
  EXPECT_TRUE(renameSubscription(s, "https://b", " New "));
  EXPECT_EQ(s.subscriptions[0].name, "New");
}

TEST(SubscriptionMerge, ProfileKey) {
  Profile p = prof("N", "s", 1);
  // The length 12 is spelled out (6 for the type, 3 separators, 3 single characters) because a
  // plain literal would end at its first NUL. The "1" is a literal of its own, since \0 followed
  // directly by 1 would be read as one octal escape.
  EXPECT_EQ(subscriptionProfileKey(p), std::string("trojan\0N\0s\0"
                                                   "1",
                                                   12));
  // An empty qrvn block leaves the key as it was; once hostId is set, it replaces type, name,
  // server and port in the key.
  p.qrvn.emplace();
  EXPECT_EQ(subscriptionProfileKey(p), std::string("trojan\0N\0s\0"
                                                   "1",
                                                   12));
  p.qrvn->hostId = "h1";
  EXPECT_EQ(subscriptionProfileKey(p), "qrvn:h1");
}

}  // namespace
}  // namespace app
