/*
 * Tests the sets from both directions: text to lookups, and ranges back to prefixes. Fixed cases
 * pin the edges of ranges, the separation of the address families and the error text. A randomized
 * test then compares lookups with a plain scan over the same prefixes, and the last test feeds in
 * ranges that break the expected order.
 */
#include "pelorix/common/ipset/ipset.h"

#include <gtest/gtest.h>

#include <random>

namespace pelorix::common::ipset {
namespace {

using kit::net::IpAddr;
using kit::net::Prefix;

// Dereferences the parse result unchecked, so it is meant for valid literals only.
IpAddr Ip(std::string_view t) { return *IpAddr::Parse(t); }

TEST(IPSet, PrefixesAndAddresses) {
  std::vector<std::string> entries = {"10.1.2.3/8",     "1.2.3.4",        "2001:db8::/32", "::1",
                                      "192.168.0.0/24", "192.168.1.0/24", "0.0.0.0/0"};
  auto set = IPSet::FromPrefixes(std::span(entries).subspan(0, 6));
  ASSERT_TRUE(set);
  struct Case {
    std::string addr;
    bool want;
  } cases[] = {
      {"10.200.0.1", true},   {"9.255.255.255", false},
      {"11.0.0.0", false},    {"1.2.3.4", true},
      {"1.2.3.5", false},     {"2001:db8:ffff::1", true},
      {"2001:db9::", false},  {"::1", true},
      {"::2", false},         {"192.168.1.255", true},
      {"192.168.2.0", false}, {"::ffff:10.0.0.1", false},
      {"fe80::1%1", false},
  };
  for (const auto& c : cases) EXPECT_EQ((*set)->Contains(Ip(c.addr)), c.want) << c.addr;
  EXPECT_FALSE((*set)->Contains(IpAddr()));
  // Adjacent /24s merge into one range.
  EXPECT_EQ((*set)->V4().size(), 3u);

  auto all = IPSet::FromPrefixes(std::span(entries).subspan(6));
  ASSERT_TRUE(all);
  EXPECT_TRUE((*all)->Contains(Ip("255.255.255.255")));
  // Even a set holding all of IPv4 contains no IPv6 address.
  EXPECT_FALSE((*all)->Contains(Ip("::")));
}

// The set back as prefixes: merged neighbours become one, odd ranges the fewest aligned blocks.
TEST(IPSet, BackToPrefixes) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> want;
  } cases[] = {
      {{"192.168.0.0/24", "192.168.1.0/24"}, {"192.168.0.0/23"}},
      {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1/32", "10.0.0.2/32"}},
      {{"0.0.0.0/0", "::/0"}, {"0.0.0.0/0", "::/0"}},
      {{"2001:db8::/33", "2001:db8:8000::/33", "1.2.3.4"}, {"1.2.3.4/32", "2001:db8::/32"}},
      {{"255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
       {"255.255.255.255/32", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"}},
  };
  for (const auto& c : cases) {
    auto set = IPSet::FromPrefixes(c.entries);
    ASSERT_TRUE(set);
    std::vector<std::string> got;
    for (const auto& p : (*set)->Prefixes()) got.push_back(p.ToString());
    EXPECT_EQ(got, c.want) << c.entries[0];
  }
  // A range that is no prefix: 10.0.0.1 to 10.0.0.6 is .1/32, .2/31, .4/31, .6/32.
  IPSet::Builder b;
  b.AddRange(Ip("10.0.0.1"), Ip("10.0.0.6"));
  std::vector<std::string> got;
  for (const auto& p : b.Build()->Prefixes()) got.push_back(p.ToString());
  EXPECT_EQ(got,
            (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}));
}

TEST(IPSet, Errors) {
  std::vector<std::string> entries = {"10.0.0.0/8", "10.0.0.0/33", "x"};
  auto set = IPSet::FromPrefixes(entries);
  ASSERT_FALSE(set);
  // The index counts from zero and names the first bad entry; "x" is never reached.
  EXPECT_EQ(set.error().Message(), "parse [1]: prefix length 33 out of range for 10.0.0.0");
  std::vector<std::string> zoned = {"fe80::1%1/64"};
  EXPECT_FALSE(IPSet::FromPrefixes(zoned));
}

// Against Prefix::Contains over random prefixes.
TEST(IPSet, AgreesWithPrefixList) {
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    std::vector<Prefix> prefixes;
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) {
      bool v6 = rng() % 3 == 0;
      std::string addr;
      if (v6) {
        addr = fmt::format("2001:db8:{:x}::{:x}", rng() % 8, rng() % 8);
      } else {
        addr = fmt::format("10.{}.{}.{}", rng() % 4, rng() % 256, rng() % 256);
      }
      // Lengths run from 40 to 128 for IPv6 and from 8 to 32 for IPv4, single addresses included.
      int bits = v6 ? 40 + static_cast<int>(rng() % 89) : 8 + static_cast<int>(rng() % 25);
      texts.push_back(fmt::format("{}/{}", addr, bits));
      prefixes.push_back(*Prefix::Parse(texts.back()));
    }
    auto set = IPSet::FromPrefixes(texts);
    ASSERT_TRUE(set);
    for (int q = 0; q < 500; ++q) {
      // Queries reach a little beyond the generated prefixes, for example 10.4.x.x where prefixes
      // stop at 10.3.x.x, so that misses occur as well as hits.
      IpAddr a = rng() % 3 == 0
                     ? Ip(fmt::format("2001:db8:{:x}::{:x}", rng() % 8, rng() % 16))
                     : Ip(fmt::format("10.{}.{}.{}", rng() % 5, rng() % 256, rng() % 256));
      // The expected answer is a linear scan, which uses neither merging nor bisection.
      bool want = false;
      for (const auto& p : prefixes) want = want || p.Contains(a);
      ASSERT_EQ((*set)->Contains(a), want) << a.ToString();
    }
  }
}

TEST(IPSet, AdoptedRangesNeverFault) {
  // The first range is reversed and the list is out of order. The IPv4 answers are discarded, as
  // bisection promises nothing on such input; the calls only have to return. The IPv6 list is
  // empty, so its answer is certain.
  auto set = IPSet::FromSortedRanges({{50, 10}, {5, 7}}, {});
  (void)set->Contains4(6);
  (void)set->Contains4(60);
  EXPECT_FALSE(set->Contains6(1));
}

}  // namespace
}  // namespace pelorix::common::ipset
