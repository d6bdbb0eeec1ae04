#include "kit/wireguard/allowed_ips.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kit::wireguard {
namespace {

using kit::net::IpAddr;
using kit::net::Prefix;

// Overlapping prefixes of several owners (inserted in this order): every address goes to the
// longest prefix that holds it; the same prefix given again (with other host bits) moves to its
// last owner; the families never mix; IPv4-mapped IPv6 addresses are looked up as IPv4.
TEST(AllowedIpsTest, LongestPrefixWins) {
  const std::vector<std::pair<const char*, int>> prefixes = {
      {"0.0.0.0/0", 1},
      {"10.0.0.0/8", 2},
      {"10.1.0.0/16", 3},
      {"10.1.2.0/24", 4},
      {"10.1.2.3/32", 5},
      {"10.1.2.128/25", 6},
      {"192.168.1.77/24", 7},
      {"192.168.1.0/24", 8},  // moves the /24 to 8
      {"::/0", 9},
      {"2001:db8::/32", 10},
      {"2001:db8:0:1::/64", 11},
      {"2001:db8:0:1::1/128", 12},
      {"2001:db8:0:1:8000::/65", 13},
  };
  AllowedIps<int> table;
  for (const auto& [text, owner] : prefixes) table.Insert(*Prefix::Parse(text), owner);
  const std::vector<std::pair<const char*, int>> cases = {
      {"10.1.2.3", 5},
      {"10.1.2.4", 4},
      {"10.1.2.200", 6},
      {"10.1.2.127", 4},
      {"10.1.3.1", 3},
      {"10.2.0.1", 2},
      {"11.0.0.1", 1},
      {"255.255.255.255", 1},
      {"192.168.1.1", 8},
      {"::ffff:10.1.2.3", 5},
      {"2001:db8:0:1::1", 12},
      {"2001:db8:0:1::2", 11},
      {"2001:db8:0:1:8000::1", 13},
      {"2001:db8:0:2::1", 10},
      {"2001:db9::1", 9},
      {"::1", 9},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(table.Lookup(*IpAddr::Parse(text)), want);
  }
  EXPECT_EQ(table.Lookup(IpAddr()), std::nullopt);
}

// Without a default route, an address outside every prefix has no owner, in either family; a
// table that was cleared has none at all.
TEST(AllowedIpsTest, AddressesOutsideEveryPrefixHaveNoOwner) {
  AllowedIps<int> table;
  table.Insert(*Prefix::Parse("10.0.0.0/8"), 1);
  table.Insert(*Prefix::Parse("fd00::/8"), 2);
  for (const char* text : {"11.0.0.1", "9.255.255.255", "fe00::1", "::ffff:11.0.0.1", "::a00:1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(table.Lookup(*IpAddr::Parse(text)), std::nullopt);
  }
  EXPECT_EQ(table.Lookup(*IpAddr::Parse("10.255.0.1")), 1);
  EXPECT_EQ(table.Lookup(*IpAddr::Parse("fdff::1")), 2);
  table.Clear();
  EXPECT_EQ(table.Lookup(*IpAddr::Parse("10.255.0.1")), std::nullopt);
}

// A prefix written in IPv4-mapped form within ::ffff:0:0/96 is the IPv4 prefix it maps: it
// holds IPv4 addresses and their mapped forms alike, and competes with IPv4 prefixes by its
// IPv4 length. A shorter IPv6 prefix that covers the mapped range stays IPv6, as "::/0" does.
TEST(AllowedIpsTest, MappedPrefixesAreIpv4) {
  struct Case {
    std::vector<std::pair<const char*, int>> prefixes;
    const char* addr;
    std::optional<int> want;
  };
  const Case cases[] = {
      {{{"::ffff:10.0.0.0/104", 1}}, "10.1.2.3", 1},
      {{{"::ffff:10.0.0.0/104", 1}}, "::ffff:10.1.2.3", 1},
      {{{"::ffff:10.0.0.0/104", 1}}, "11.0.0.1", std::nullopt},
      {{{"::ffff:10.1.2.3/128", 1}}, "10.1.2.3", 1},
      {{{"::ffff:10.1.2.3/128", 1}}, "10.1.2.4", std::nullopt},
      {{{"::ffff:0.0.0.0/96", 1}}, "203.0.113.9", 1},
      {{{"::ffff:0.0.0.0/96", 1}}, "2001:db8::1", std::nullopt},
      {{{"10.0.0.0/8", 1}, {"::ffff:10.1.0.0/112", 2}}, "10.1.9.9", 2},
      {{{"10.0.0.0/8", 1}, {"::ffff:10.1.0.0/112", 2}}, "10.2.9.9", 1},
      {{{"::ffff:10.1.0.0/112", 1}, {"10.1.0.0/16", 2}}, "10.1.9.9", 2},  // the same prefix
      {{{"::/0", 1}}, "10.1.2.3", std::nullopt},
      {{{"::/80", 1}}, "::ffff:10.1.2.3", std::nullopt},
      {{{"::/80", 1}}, "::1", 1},
  };
  for (const Case& tc : cases) {
    AllowedIps<int> table;
    std::string trace;
    for (const auto& [text, owner] : tc.prefixes) {
      table.Insert(*Prefix::Parse(text), owner);
      trace += std::string(text) + " ";
    }
    SCOPED_TRACE(trace + "-> " + tc.addr);
    EXPECT_EQ(table.Lookup(*IpAddr::Parse(tc.addr)), tc.want);
  }
}

}  // namespace
}  // namespace kit::wireguard
