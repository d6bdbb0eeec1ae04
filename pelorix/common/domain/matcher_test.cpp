/*
 * Checks the trie and the two matchers built on it in three ways. Fixed tables pin down the
 * meaning of each rule form, random lists are compared with a slow but obvious reference, and
 * random arrays are adopted unchecked to see that lookups still return. The random tests use
 * constant seeds, so a failing round comes back on the next run.
 */
#include "pelorix/common/domain/matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace pelorix::common::domain {
namespace {

// One table row for both matchers; the name is also printed when the answer differs from `want`.
struct Case {
  std::string name;
  bool want;
};

TEST(Matcher, DomainsAndSuffixes) {
  std::vector<std::string> domains = {"exact.net", "a.b.c"};
  // Covers both suffix forms: "example.org" also matches the bare name, while ".strict.io" needs
  // something in front of the dot, so "strict.io" has to fail.
  std::vector<std::string> suffixes = {"example.org", ".strict.io", "com.cn"};
  auto m = Matcher::New(domains, suffixes);
  const Case cases[] = {
      {"exact.net", true},        {"x.exact.net", false},  {"xexact.net", false},
      {"a.b.c", true},            {"b.c", false},          {"example.org", true},
      {"a.example.org", true},    {"a.b.example.org", true}, {"anexample.org", false},
      {"example.org.evil", false}, {"strict.io", false},    {"a.strict.io", true},
      {"a.b.strict.io", true},    {"xstrict.io", false},   {"com.cn", true},
      {"www.com.cn", true},       {"cn", false},           {"", false},
      {"org", false},             {".example.org", true},
  };
  // EXPECT keeps the loop going, so one run reports every wrong row.
  for (const auto& c : cases) EXPECT_EQ(m->Match(c.name), c.want) << c.name;
}

TEST(Matcher, EmptySetMatchesNothing) {
  auto m = Matcher::New({}, {});
  EXPECT_FALSE(m->Match(""));
  EXPECT_FALSE(m->Match("a.com"));
}

TEST(Matcher, LongAndNonAsciiNames) {
  // 608 bytes, more than kMaxStackName, so these names go beyond the length that is handled
  // without allocation.
  std::string long_suffix = std::string(600, 'a') + ".example";
  std::vector<std::string> suffixes = {long_suffix, "пример.рф"};
  auto m = Matcher::New({}, suffixes);
  EXPECT_TRUE(m->Match("x." + long_suffix));
  EXPECT_FALSE(m->Match("x" + long_suffix));
  EXPECT_TRUE(m->Match("www.пример.рф"));
  EXPECT_FALSE(m->Match("www.пример.ру"));
  EXPECT_EQ(ReverseName("aпb"), "bпa");
  // 0xff cannot occur in UTF-8 and moves as one character. The literals are split because "\xffb"
  // would be read as one longer hex escape.
  EXPECT_EQ(ReverseName("a\xff" "b"), "b\xff" "a");
}

// The trie against a plain reading of the rules over random lists with many shared tails.
bool Naive(const std::vector<std::string>& domains, const std::vector<std::string>& suffixes,
           const std::string& name) {
  for (const auto& d : domains) {
    if (name == d) return true;
  }
  for (const auto& s : suffixes) {
    // A leading dot already forces a label boundary, so a plain ends_with is enough; the other
    // form adds the dot itself to keep "xa.b" from matching "a.b".
    if (s[0] == '.') {
      if (name.ends_with(s)) return true;
    } else if (name == s || name.ends_with("." + s)) {
      return true;
    }
  }
  return false;
}

TEST(Matcher, AgreesWithNaiveMatcher) {
  std::mt19937 rng(12345);
  // Three characters and short texts make shared tails and real hits frequent, and also produce
  // leading, trailing and doubled dots.
  const std::string alphabet = "ab.";
  auto random_text = [&](size_t max_len) {
    std::string s;
    size_t n = 1 + rng() % max_len;
    for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> domains, suffixes;
    // 0 to 19 entries each, so empty lists are tried as well.
    size_t nd = rng() % 20, ns = rng() % 20;
    for (size_t i = 0; i < nd; ++i) domains.push_back(random_text(6));
    for (size_t i = 0; i < ns; ++i) suffixes.push_back(random_text(6));
    auto m = Matcher::New(domains, suffixes);
    for (int q = 0; q < 300; ++q) {
      // Up to 9 characters against entries of at most 6, which leaves room for subdomains of the
      // longest suffix.
      std::string name = random_text(9);
      ASSERT_EQ(m->Match(name), Naive(domains, suffixes, name))
          << "round " << round << " name " << name;
    }
    // Random queries may miss a listed domain, so each one is asked for directly.
    for (const auto& d : domains) ASSERT_TRUE(m->Match(d)) << d;
  }
}

TEST(SuccinctSet, ContainsExactlyTheKeys) {
  std::mt19937 rng(7);
  std::set<std::string> keys;
  for (int i = 0; i < 2000; ++i) {
    std::string k;
    // Lengths 0 to 6: the empty key is possible and makes the root itself a leaf.
    size_t n = rng() % 7;
    for (size_t j = 0; j < n; ++j) k.push_back(static_cast<char>('a' + rng() % 4));
    keys.insert(k);
  }
  auto set = SuccinctSet::Build(std::vector<std::string>(keys.begin(), keys.end()));
  for (int i = 0; i < 5000; ++i) {
    std::string k;
    // One byte longer than the longest key, so walks that run past a leaf are tested too.
    size_t n = rng() % 8;
    for (size_t j = 0; j < n; ++j) k.push_back(static_cast<char>('a' + rng() % 4));
    ASSERT_EQ(set.Contains(k), keys.contains(k)) << k;
  }
  // Adopting the arrays gives the same set.
  auto copy = SuccinctSet::FromArrays(set.Leaves(), set.LabelBitmap(), set.Labels());
  for (const auto& k : keys) ASSERT_TRUE(copy.Contains(k));
}

TEST(SuccinctSet, ArraysThatDoNotFitAreSafe) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 500; ++round) {
    std::vector<uint64_t> leaves(rng() % 3), bits(rng() % 3);
    for (auto& w : leaves) w = rng();
    // The AND of two draws sets a bit with a chance of one in four, which gives long edge runs
    // instead of mostly empty nodes.
    for (auto& w : bits) w = rng() & rng();
    std::string labels(rng() % 80, '\0');
    // The index stays below 7 and so never picks the terminating zero. The special label bytes are
    // included to send the matchers into their wildcard branches.
    for (auto& c : labels) c = "ab.*\x0A\x0D\x08"[rng() % 7];
    auto set = SuccinctSet::FromArrays(leaves, bits, labels);
    auto m = Matcher::FromSet(set);
    auto g = AdGuardMatcher::FromSet(set);
    // The answers are arbitrary for such arrays; what counts is that each call returns.
    for (const char* name : {"", "a", "ab.ba", "a.b.a.b", "*.*"}) {
      (void)m->Match(name);
      (void)g->Match(name);
      (void)set.Contains(name);
    }
  }
}

TEST(AdGuardMatcher, FilterLines) {
  // "cdn*" must also accept an empty run, as in "cdn.media.net", and "banner.shop." matches
  // without its final dot, as in "x.banner.shop".
  std::vector<std::string> lines = {"||ads.example.org^", "|exact.test^", "tracker",
                                    "||cdn*.media.net^", "banner.shop."};
  auto m = AdGuardMatcher::New(lines);
  const Case cases[] = {
      {"ads.example.org", true},     {"x.ads.example.org", true},
      {"badads.example.org", false}, {"example.org", false},
      {"exact.test", true},          {"a.exact.test", false},
      {"tracker.com", true},         {"my-tracker.io", true},
      {"a.trackers.b", true},        {"track.er", false},
      {"cdn1.media.net", true},      {"cdn.media.net", true},
      {"x.cdn-eu.media.net", true},  {"cd.media.net", false},
      {"banner.shop.example", true}, {"x.banner.shop", true},
      {"unrelated.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m->Match(c.name), c.want) << c.name;
}

TEST(AdGuardMatcher, KeyForm) {
  // The marker stands before the name and so comes last in the reversed key, where a walk from the
  // end of a name reaches it after the whole text.
  EXPECT_EQ(AdGuardKey("||a.b^"), ReverseName(std::string("\x0A") + "a.b"));
  EXPECT_EQ(AdGuardKey("|a.b^"), ReverseName("a.b"));
  // The final dot is dropped and the open-end marker takes its place, which puts that marker first
  // in the reversed key.
  EXPECT_EQ(AdGuardKey("a.b."), ReverseName(std::string("\x0D") + "a.b\x08"));
}

}  // namespace
}  // namespace pelorix::common::domain
