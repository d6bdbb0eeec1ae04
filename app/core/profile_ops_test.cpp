/*
 * Runs the profile operations on small states built in memory and checks both the returned result
 * and what the state holds afterwards. Where a case needs duplicates, separators or an
 * own-protocol profile in a given place, the list is filled directly instead of through
 * addProfile. Refusals are compared by their message text, and the state is then checked to be
 * unchanged where that matters.
 */
#include "app/core/profile_ops.h"

#include <gtest/gtest.h>

#include <set>

#include "kit/json/json.h"

namespace app {
namespace {

// Builds an ordinary profile that is neither a separator nor own-protocol, so a test changes just
// the member it is about.
Profile server(const char* id, const char* host = "h.example") {
  Profile p;
  p.id = id;
  p.name = id;
  p.type = "vless";
  p.server = host;
  p.port = 443;
  return p;
}

TEST(IsPointer, Table) {
  // A null outboundServer means the profile has no outbound at all. The whole host must match, so
  // "sub.separator.invalid" is an ordinary server, and a non-empty server hides the outbound's:
  // "h.example" with "divider.invalid" is no separator.
  struct {
    const char* server;
    const char* outboundServer;
    bool want;
  } cases[] = {
      {"separator.invalid", nullptr, true},
      {"  [Separator.Local.]  ", nullptr, true},
      {"divider.invalid", nullptr, true},
      {"..divider.local..", nullptr, true},
      {"", "divider.invalid", true},
      {"h.example", "divider.invalid", false},
      {"separator.example", nullptr, false},
      {"sub.separator.invalid", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Profile p = server("1", c.server);
    if (c.outboundServer) p.outbound = kit::json::Json{{"server", c.outboundServer}};
    EXPECT_EQ(isPointer(p), c.want);
  }
}

TEST(ProfileOps, AddToEmptyStateSelectsWithFreshIdAndManualGroup) {
  State s = FreshState();
  // The empty identifier makes addProfile generate one.
  Profile p = server("");
  auto id = addProfile(s, p);
  ASSERT_TRUE(id);
  ASSERT_EQ(s.profiles.size(), 1u);
  EXPECT_EQ(s.profiles[0].id, *id);
  // A generated identifier is expected to be at least 22 characters long and, by the next check,
  // made of digits only.
  EXPECT_GE(id->size(), 22u);
  EXPECT_EQ(id->find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(s.profiles[0].group, "manual");
  EXPECT_EQ(s.selectedId, *id);

  // A second profile keeps the selection and its own group.
  Profile q = server("q");
  q.group = "https://sub.example/x";
  ASSERT_TRUE(addProfile(s, q));
  EXPECT_EQ(s.selectedId, *id);
  EXPECT_EQ(s.profiles[1].group, "https://sub.example/x");
}

TEST(ProfileOps, AddSeparatorIsNotSelected) {
  State s = FreshState();
  // The separator is accepted into the list; only the selection passes it by.
  ASSERT_TRUE(addProfile(s, server("sep", "separator.invalid")));
  EXPECT_EQ(s.selectedId, "");
}

TEST(ProfileOps, NewIdsDiffer) {
  std::set<std::string> ids;
  // A repeated identifier would leave the set smaller than 2000.
  for (int i = 0; i < 2000; ++i) ids.insert(newID());
  EXPECT_EQ(ids.size(), 2000u);
}

TEST(ProfileOps, OwnProtocolProfilesAreRefused) {
  State s = FreshState();
  ASSERT_TRUE(addProfile(s, server("a")));
  Profile own = server("b");
  own.type = "qrvn";
  EXPECT_EQ(addProfile(s, own).error().Message(), kErrOwnProtocol);
  Profile withParams = server("b");
  // The type is still "vless" here: carrying the parameters is enough to be refused.
  withParams.qrvn = QrvnParams{};
  EXPECT_EQ(addProfile(s, withParams).error().Message(), kErrOwnProtocol);

  // Updating into an own-protocol profile, and any change to one, are refused too.
  Profile intoOwn = s.profiles[0];
  intoOwn.type = "qrvn";
  EXPECT_EQ(updateProfile(s, intoOwn).error().Message(), kErrOwnProtocol);
  // Put in directly, because addProfile would refuse it.
  s.profiles.push_back(own);
  Profile rename = own;
  rename.name = "new";
  EXPECT_EQ(updateProfile(s, rename).error().Message(), kErrOwnProtocol);
  // The refused updates must not have touched either stored profile.
  EXPECT_EQ(s.profiles[0].type, "vless");
  EXPECT_EQ(s.profiles[1].name, "b");
}

TEST(ProfileOps, Update) {
  State s = FreshState();
  s.profiles = {server("a"), server("b")};
  s.selectedId = "a";
  Profile b = server("b", "new.example");
  // Shows that members outside the connection are replaced too; the comparison below covers the
  // whole profile.
  b.latency = 33;
  auto r = updateProfile(s, b);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // not the selected one: no reconnect
  EXPECT_EQ(s.profiles[1], b);
  r = updateProfile(s, server("a", "x.example"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(updateProfile(s, server("zz")).error().Message(), kErrProfileNotFound);
}

TEST(ProfileOps, DeleteSelectedMovesToFirstNonSeparator) {
  State s = FreshState();
  // The separator directly follows the selected profile, so picking simply the next entry would
  // fail the test.
  s.profiles = {server("a"), server("sep", "divider.local"), server("b"), server("c")};
  s.selectedId = "a";
  auto out = deleteProfile(s, "a");
  EXPECT_TRUE(out.wasSelected);
  EXPECT_EQ(out.newSelection, "b");
  EXPECT_EQ(s.selectedId, "b");
  ASSERT_EQ(s.profiles.size(), 3u);

  // An unselected profile: nothing else changes.
  out = deleteProfile(s, "c");
  EXPECT_FALSE(out.wasSelected);
  EXPECT_EQ(s.selectedId, "b");

  // The last real profile: nothing selected.
  out = deleteProfile(s, "b");
  EXPECT_TRUE(out.wasSelected);
  EXPECT_EQ(out.newSelection, "");
  EXPECT_EQ(s.selectedId, "");
  ASSERT_EQ(s.profiles.size(), 1u);

  // An unknown identifier removes nothing.
  out = deleteProfile(s, "nope");
  EXPECT_FALSE(out.wasSelected);
  EXPECT_EQ(s.profiles.size(), 1u);
}

TEST(ProfileOps, DeleteRemovesEveryProfileWithTheIdentifier) {
  State s = FreshState();
  // The duplicates are not neighbours, so stopping at the first match, or at the first run of
  // matches, would leave one behind.
  s.profiles = {server("a"), server("b"), server("a")};
  deleteProfile(s, "a");
  ASSERT_EQ(s.profiles.size(), 1u);
  EXPECT_EQ(s.profiles[0].id, "b");
}

TEST(ProfileOps, Select) {
  State s = FreshState();
  s.profiles = {server("a"), server("sep", "separator.invalid"), server("b")};
  s.selectedId = "a";
  EXPECT_EQ(selectProfile(s, "zz").error().Message(), kErrProfileNotFound);
  EXPECT_EQ(selectProfile(s, "sep").error().Message(), kErrSeparator);
  // Neither refusal may have moved the selection.
  EXPECT_EQ(s.selectedId, "a");
  ASSERT_TRUE(selectProfile(s, "b"));
  EXPECT_EQ(s.selectedId, "b");
  ASSERT_NE(selectedProfile(s), nullptr);
  EXPECT_EQ(selectedProfile(s)->id, "b");
  ASSERT_TRUE(selectProfile(s, "b"));  // already selected: still fine (the caller reconnects)
  // An identifier without a profile behaves like no selection.
  s.selectedId = "gone";
  EXPECT_EQ(selectedProfile(s), nullptr);
}

TEST(ProfileOps, LookupAndLatency) {
  State s = FreshState();
  s.profiles = {server("a"), server("b")};
  setLatency(s, "b", -1);
  // An unknown identifier is ignored without an error.
  setLatency(s, "zz", 5);
  auto b = profileByID(s, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->latency, -1);
  EXPECT_FALSE(profileByID(s, "zz"));
  // Changing the returned copy must not reach the stored profile.
  b->name = "changed";
  EXPECT_EQ(s.profiles[1].name, "b");
}

}  // namespace
}  // namespace app
