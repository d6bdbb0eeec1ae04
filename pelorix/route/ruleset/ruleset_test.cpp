/*
 * Exercises local rule sets end to end, mostly through real files in a temporary directory. The
 * fixture supplies the context, a logger whose lines can be searched, and helpers that write a
 * file, describe it as options and build the set. The reload tests start the watcher, replace the
 * file and poll until the change shows, because reloads happen on another thread. The remaining
 * tests check loading, errors, metadata, dropping of rules and the database hooks without starting
 * a watcher.
 */
#include "pelorix/route/ruleset/ruleset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/async/context.h"
#include "pelorix/route/ruleset/test_logger.h"
#include "pelorix/route/ruleset/test_util.h"
#include "tests/support/srs_writer.h"
#include "tests/support/temp_dir.h"

namespace pelorix::route::ruleset {
namespace {

using kit::net::Socksaddr;
using testing::MatchesDomain;

class RuleSetTest : public ::testing::Test {
 protected:
  kit::async::ContextPtr ctx = kit::async::Context::Background();
  std::shared_ptr<testing::Lines> logger = std::make_shared<testing::Lines>();
  qv::testing::TempDir dir = *qv::testing::TempDir::Create("ruleset");

  // Writes a sibling file and renames it over the target, so a watcher or reader meets the old
  // content or the new, never a half-written file. The temporary stream is destroyed at the end of
  // its statement, which flushes and closes it before the rename.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir / name;
    std::string tmp = path + ".tmp";
    std::ofstream(tmp, std::ios::binary) << content;
    std::filesystem::rename(tmp, path);
    return path;
  }

  option::RuleSet Local(const std::string& path, std::string format = "source") {
    option::RuleSet o;
    o.type = "local";
    o.tag = "t";
    o.format = std::move(format);
    o.local_options.path = path;
    return o;
  }

  // Returns null after recording the failure, because EXPECT does not stop the test; callers
  // follow with ASSERT_TRUE before using the set.
  std::shared_ptr<LocalRuleSet> Make(const option::RuleSet& o) {
    auto set = LocalRuleSet::New(ctx, logger, o);
    EXPECT_TRUE(set) << set.error().Message();
    return set ? *set : nullptr;
  }
};

// The port only completes the address; no rule in these tests looks at it.
bool MatchesAddress(adapter::RuleSet& set, const std::string& ip) {
  adapter::InboundContext md;
  md.destination = *Socksaddr::Parse(ip + ":443");
  return set.Match(md);
}

TEST_F(RuleSetTest, InlineRules) {
  option::RuleSet o;
  o.type = "inline";
  o.tag = "ads";
  option::HeadlessRule rule;
  rule.type = "default";
  rule.default_options.domain_suffix = {"ads.test"};
  o.inline_options.rules.push_back(rule);
  auto set = Make(o);
  ASSERT_TRUE(set);
  EXPECT_TRUE(MatchesDomain(*set, "x.ads.test"));
  EXPECT_FALSE(MatchesDomain(*set, "other.test"));
  EXPECT_EQ(set->Name(), "ads");

  // An inline set without rules is an error, whereas a file with an empty list loads, as
  // FileErrors shows.
  o.inline_options.rules.clear();
  auto empty = LocalRuleSet::New(ctx, logger, o);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty inline rule-set");

  // The rules are still empty here, so the message also shows that the type is rejected before the
  // rules are looked at.
  o.type = "Local";
  auto unknown = NewRuleSet(ctx, logger, o);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown rule-set type: Local");
}

TEST_F(RuleSetTest, SourceFileReloadsAndKeepsGoodRules) {
  std::string path = Write("rules.json", R"({"version":3,"rules":[{"domain":["one.test"]}]})");
  auto set = Make(Local(path));
  ASSERT_TRUE(set);
  adapter::HTTPStartContext http(ctx);
  ASSERT_TRUE(set->StartContext(ctx, http));
  std::atomic<int> changes{0};  // counted on the watcher thread
  // Registered after New, so the first load is not counted and the expected number is that of the
  // reloads alone.
  set->RegisterCallback([&](RuleSetBase&) { ++changes; });
  EXPECT_TRUE(MatchesDomain(*set, "one.test"));

  // Polls for up to 100 rounds of 50 ms, about 5 seconds, and evaluates the predicate once more at
  // the end, so a timeout comes back as false.
  auto eventually = [](auto pred) {
    for (int i = 0; i < 100 && !pred(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
  };
  Write("rules.json", R"({"version":3,"rules":[{"domain":["two.test"]}]})");
  EXPECT_TRUE(eventually([&] { return MatchesDomain(*set, "two.test"); }));
  // A reload replaces the list rather than adding to it.
  EXPECT_FALSE(MatchesDomain(*set, "one.test"));
  EXPECT_EQ(changes.load(), 1);

  // The JSON is cut off, so decoding fails before LoadRules is reached: the old rules stay and no
  // callback runs.
  Write("rules.json", R"({"version":3,"rules":[{"domain":)");
  // The log line is the only outward sign that the failed reload has happened; the checks below
  // would pass trivially without waiting for it.
  EXPECT_TRUE(eventually([&] { return logger->Has("reload rule-set t: "); }));
  EXPECT_TRUE(MatchesDomain(*set, "two.test"));
  EXPECT_EQ(changes.load(), 1);
  ASSERT_TRUE(set->Close());
}

// Connections keep matching on other threads while the file is reloaded: every match sees one
// whole rule list, the old or the new.
TEST_F(RuleSetTest, MatchDuringReloads) {
  // Each version has a domain of its own and a shared one: rules(3) lists "d3.test" and
  // "both.test". Since "both.test" is in every version, a single miss would mean that a matcher
  // saw a missing or partial list.
  auto rules = [](int n) {
    return R"({"version":3,"rules":[{"domain":["d)" + std::to_string(n) +
           R"(.test","both.test"]}]})";
  };
  std::string path = Write("hot.json", rules(0));
  auto set = Make(Local(path));
  ASSERT_TRUE(set);
  adapter::HTTPStartContext http(ctx);
  ASSERT_TRUE(set->StartContext(ctx, http));
  std::atomic<int> loads{0};
  set->RegisterCallback([&](RuleSetBase&) { loads.fetch_add(1); });
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> matchers;
  for (int t = 0; t < 4; ++t) {
    matchers.emplace_back([&] {
      while (!stop.load()) {
        if (!MatchesDomain(*set, "both.test")) misses.fetch_add(1);
      }
    });
  }
  for (int n = 1; n <= 5; ++n) {
    Write("hot.json", rules(n));
    // Waits up to 200 rounds of 10 ms for load n before writing the next version, so that two
    // writes cannot merge into one reload and upset the count.
    for (int i = 0; i < 200 && loads.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(loads.load(), n);
  }
  // The matchers are stopped and joined before Close, because Close drops the rules and later
  // matches would count as misses.
  stop = true;
  for (auto& m : matchers) m.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_TRUE(MatchesDomain(*set, "d5.test"));
  ASSERT_TRUE(set->Close());
  // After Close no list is published, so even the shared domain no longer matches.
  EXPECT_FALSE(MatchesDomain(*set, "both.test"));
}

TEST_F(RuleSetTest, BinaryFile) {
  namespace w = qv::testing::srs;
  // The zero bytes are built with std::string(1, '\0') because appending the literal "\0" would
  // add nothing: it is read as an empty C string.
  std::string body = w::Uvarint(1) + std::string(1, '\0') + "\x06" +
                     w::IPSet({{"198.51.100.0", "198.51.100.255"}}) + "\xff" + std::string(1, '\0');
  std::string path = Write("rules.srs", w::File(3, body));
  auto set = Make(Local(path, "binary"));
  ASSERT_TRUE(set);
  EXPECT_TRUE(MatchesAddress(*set, "198.51.100.9"));
  EXPECT_FALSE(MatchesAddress(*set, "198.51.101.9"));
  EXPECT_TRUE(set->Metadata().contains_ip_cidr_rule);
  EXPECT_EQ(set->ExtractIPSet().size(), 1u);
}

TEST_F(RuleSetTest, FileErrors) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // The first two cases fail while the content is decoded. The third decodes, but its unknown mode
  // "xor" is refused when LoadRules builds the rule, hence the index in the message.
  const Case cases[] = {
      {"version 4", R"({"version":4,"rules":[]})", "unknown rule-set version: 4"},
      {"no version", R"({"rules":[]})", "missing rule-set version"},
      {"bad rule", R"({"version":1,"rules":[{"type":"logical","mode":"xor","rules":[{}]}]})",
       "parse rule_set.rules.[0]"},
  };
  for (const auto& c : cases) {
    auto set = LocalRuleSet::New(ctx, logger, Local(Write("bad.json", c.content)));
    ASSERT_FALSE(set) << c.name;
    // Looks for a part of the message, since wrapping may put other text around it.
    EXPECT_NE(set.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << set.error().Message();
  }
  auto missing = LocalRuleSet::New(ctx, logger, Local(dir / "absent.json"));
  EXPECT_FALSE(missing);
  // A file with no rules gives a published but empty list, which matches nothing.
  auto empty = Make(Local(Write("empty.json", R"({"version":1,"rules":[]})")));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(MatchesDomain(*empty, "any.test"));
}

TEST_F(RuleSetTest, MetadataCleanupAndExtraction) {
  // The ip_cidr condition sits two logical levels down and is inverted, so finding it takes full
  // recursion and shows that inversion does not hide it.
  std::string path = Write("m.json", R"({"version":2,"rules":[
      {"type":"logical","mode":"and","rules":[
          {"type":"logical","mode":"or","rules":[{"ip_cidr":["10.0.0.0/8"],"invert":true}]},
          {"source_ip_cidr":["192.0.2.0/24"]}]},
      {"process_name":["curl"]}]})");
  auto set = Make(Local(path));
  ASSERT_TRUE(set);
  auto md = set->Metadata();
  EXPECT_TRUE(md.contains_ip_cidr_rule);
  EXPECT_TRUE(md.contains_process_rule);
  EXPECT_FALSE(md.contains_wifi_rule);
  auto sets = set->ExtractIPSet();
  // Only the destination condition is extracted; source_ip_cidr adds no set.
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_TRUE(sets[0]->Contains(*kit::net::IpAddr::Parse("10.1.2.3")));

  // With a count of 1 Cleanup returns early; once DecRef brings it back to 0, the next Cleanup
  // drops the rules.
  set->IncRef();
  set->Cleanup();
  EXPECT_EQ(set->ExtractIPSet().size(), 1u);  // referenced: kept
  set->DecRef();
  set->Cleanup();
  EXPECT_TRUE(set->ExtractIPSet().empty());
  EXPECT_FALSE(MatchesAddress(*set, "10.1.2.3"));
  // Metadata outlives the rules it was computed from.
  EXPECT_TRUE(set->Metadata().contains_process_rule);

  // Source addresses do not set contains_ip_cidr_rule, which covers destination conditions only.
  auto source_only =
      Make(Local(Write("s.json", R"({"version":1,"rules":[{"source_ip_cidr":["10.0.0.0/8"]}]})")));
  ASSERT_TRUE(source_only);
  EXPECT_FALSE(source_only->Metadata().contains_ip_cidr_rule);
}

TEST_F(RuleSetTest, DatabaseHooks) {
  // Starts as a marker, so the later check on it also proves that the hook ran.
  std::string seen = "unset";
  SetGeositeRulesHook([&](std::string_view code) -> kit::Result<std::vector<option::HeadlessRule>> {
    seen = std::string(code);
    option::HeadlessRule r;
    r.type = "default";
    r.default_options.domain = {"site.test"};
    return std::vector<option::HeadlessRule>{r};
  });
  auto set = Make(Local("geosite:"));
  ASSERT_TRUE(set);
  EXPECT_EQ(seen, "");
  EXPECT_TRUE(MatchesDomain(*set, "site.test"));
  // The hook is process-wide and captures the local variable seen by reference, so it must be
  // removed before this test returns or a later geosite set would use a dead variable.
  SetGeositeRulesHook(nullptr);
  // Upper case is a file name, not a database.
  EXPECT_FALSE(LocalRuleSet::New(ctx, logger, Local("GeoIP:cn")));
}

}  // namespace
}  // namespace pelorix::route::ruleset
