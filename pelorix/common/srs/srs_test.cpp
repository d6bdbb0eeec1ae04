/*
 * Checks the rule-set reader against files built in memory. The writer helpers encode single
 * items, Default wraps them into a default rule, and ReadBody adds the header and compression
 * before calling Read. The first test compares the helpers' output with bytes written by hand,
 * which gives the later tests a footing independent of the writer. The others look at matching
 * results, nesting, exact error texts and the depth limit.
 */
#include "pelorix/common/srs/srs.h"

#include <gtest/gtest.h>

#include "kit/net/addr.h"
#include "pelorix/adapter/errors.h"
#include "pelorix/common/domain/matcher.h"
#include "pelorix/common/ipset/ipset.h"
#include "tests/support/srs_writer.h"

namespace pelorix::common::srs {
namespace {

namespace w = qv::testing::srs;

// The span only views the string, so the string must stay alive during the call to Read.
std::span<const std::byte> View(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

kit::Result<RuleSet> ReadBody(std::string_view body, uint8_t version = 3) {
  std::string file = w::File(version, body);
  return Read(View(file));
}

// Type byte 0, the items, the end marker 0xFF and the invert byte. Zero bytes are made with
// std::string(1, '\0') because a "\0" literal converted from a C string would come out empty.
std::string Default(std::string_view items, bool invert = false) {
  return std::string(1, '\0') + std::string(items) + "\xff" +
         (invert ? "\x01" : std::string(1, '\0'));
}

// A file assembled byte by byte from the format description: one default rule with the port
// 443 and the network "tcp", inverted.
TEST(SrsTest, HandAssembledFile) {
  const unsigned char body[] = {0x01,                              // one rule
                                0x00,                              // default
                                0x09, 0x01, 0x01, 0xBB,            // port: [443]
                                0x01, 0x01, 0x03, 't',  'c', 'p',  // network: ["tcp"]
                                0xFF, 0x01};                       // end, inverted
  std::string expected(reinterpret_cast<const char*>(body), sizeof body);
  // Proves the helpers produce the same bytes as the hand-written body. The insert puts item code
  // 9 before the encoded list 01 01 BB, one element of value 0x01BB = 443.
  EXPECT_EQ(
      w::Uvarint(1) +
          Default(w::Uint16s({443}).insert(0, 1, '\x09') + "\x01" + w::Strings({"tcp"}), true),
      expected);
  auto set = ReadBody(expected);
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_EQ(set->rules.size(), 1u);
  const auto& r = set->rules[0];
  EXPECT_EQ(r.type, "default");
  EXPECT_EQ(std::vector<uint16_t>(r.default_options.port), std::vector<uint16_t>{443});
  EXPECT_EQ(std::vector<std::string>(r.default_options.network), std::vector<std::string>{"tcp"});
  EXPECT_TRUE(r.default_options.invert);
}

TEST(SrsTest, DomainAndIPItems) {
  // Item codes in hex: 02 is the domain set, 06 the IP set, 10 the AdGuard set (16), and 13 and 14
  // the two flags (19 and 20), which carry no data. Flags that come out true at the end also show
  // that the sets before them consumed exactly their own bytes.
  std::string body =
      w::Uvarint(1) +
      Default("\x02" + w::DomainSet({"exact.test"}, {"suffix.test", ".sub.test"}) + "\x06" +
              w::IPSet({{"10.0.0.0", "10.0.0.255"},
                        {"192.0.2.1", "192.0.2.1"},
                        {"2001:db8::", "2001:db8::ffff"}}) +
              "\x10" + w::AdGuardSet({"||ads.test^", "track", "img*.cdn.test^"}) + "\x13\x14");
  auto set = ReadBody(body);
  ASSERT_TRUE(set) << set.error().Message();
  const auto& o = set->rules.at(0).default_options;
  EXPECT_TRUE(o.network_is_expensive);
  EXPECT_TRUE(o.network_is_constrained);
  // The cast is not checked at run time; it relies on ReadDefaultRule storing a domain::Matcher in
  // this field. The same holds for the two casts below.
  auto domains = std::static_pointer_cast<const domain::Matcher>(o.domain_matcher);
  ASSERT_TRUE(domains);
  // A full domain matches itself alone. The suffix "suffix.test" matches itself and names below
  // it, but only at a label boundary, hence false for "xsuffix.test". With a leading dot,
  // ".sub.test" matches the names below it and not "sub.test".
  const std::pair<const char*, bool> names[] = {{"exact.test", true},    {"a.exact.test", false},
                                                {"suffix.test", true},   {"a.b.suffix.test", true},
                                                {"xsuffix.test", false}, {"sub.test", false},
                                                {"a.sub.test", true},    {"other.test", false}};
  for (const auto& [name, want] : names) EXPECT_EQ(domains->Match(name), want) << name;
  auto adguard = std::static_pointer_cast<const domain::AdGuardMatcher>(o.adguard_domain_matcher);
  ASSERT_TRUE(adguard);
  // "||" anchors at a label boundary, so "badads.test" fails; a bare "track" matches inside
  // "mytracker.net"; the star may stand for nothing, so "img.cdn.test" matches.
  const std::pair<const char*, bool> lines[] = {{"ads.test", true},       {"x.ads.test", true},
                                                {"badads.test", false},   {"mytracker.net", true},
                                                {"img.cdn.test", true},   {"img42.cdn.test", true},
                                                {"video.cdn.test", false}};
  for (const auto& [name, want] : lines) EXPECT_EQ(adguard->Match(name), want) << name;
  auto ips = std::static_pointer_cast<const ipset::IPSet>(o.ip_set);
  ASSERT_TRUE(ips);
  const std::pair<const char*, bool> addrs[] = {{"10.0.0.7", true},      {"10.0.1.0", false},
                                                {"192.0.2.1", true},     {"192.0.2.2", false},
                                                {"2001:db8::abc", true}, {"2001:db8::1:0", false}};
  for (const auto& [a, want] : addrs)
    EXPECT_EQ(ips->Contains(*kit::net::IpAddr::Parse(a)), want) << a;
}

TEST(SrsTest, LogicalRules) {
  std::string inner = Default("\x09" + w::Uint16s({53}));
  // Type 1 and mode 1 ("or"), two children, then the rule's own invert byte. The children are not
  // inverted, so a reader mixing up the two levels would show. The default rule that follows
  // parses only if the logical rule ended at the right byte.
  std::string logical = std::string("\x01\x01") + w::Uvarint(2) + inner + inner + "\x01";
  auto set = ReadBody(w::Uvarint(2) + logical + Default("", true));
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_EQ(set->rules.size(), 2u);
  EXPECT_EQ(set->rules[0].type, "logical");
  EXPECT_EQ(set->rules[0].logical_options.mode, "or");
  EXPECT_EQ(set->rules[0].logical_options.rules.size(), 2u);
  EXPECT_TRUE(set->rules[0].logical_options.invert);
  EXPECT_TRUE(set->rules[1].default_options.invert);
}

TEST(SrsTest, Errors) {
  // IP set version 2 is refused at once, so the end marker behind it is never reached.
  std::string bad_ip = Default("\x06\x02");
  // The length of 2 is given because the mode byte is zero and would otherwise end the literal.
  // The child has type 7, which is neither default nor logical.
  std::string bad_logical = std::string("\x01\x00", 2) + w::Uvarint(1) + "\x07";
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  // Messages are compared in full, so the prefixes added at each level and their zero-based
  // indexes count as well. Code 0x15 is 21, the first one past the known items. Version 4 is one
  // above kMaxVersion. The count of 5 fails before a rule is tried, as no bytes follow it.
  const Case cases[] = {
      {"short", "SR", "unexpected EOF"},
      {"magic", w::File(1, w::Uvarint(0)).replace(0, 3, "SRT"), "invalid Pelorix rule-set file"},
      {"version", w::File(4, w::Uvarint(0)), "unsupported version: 4"},
      {"unknown item",
       w::File(1, w::Uvarint(1) + std::string("\x00\x06", 2) + w::IPSet({{"1.1.1.1", "1.1.1.1"}}) +
                      "\x15"),
       "read rule[0]: unknown rule item type: 21, last type: 6"},
      {"unknown first item", w::File(1, w::Uvarint(1) + std::string("\x00\x15", 2)),
       "read rule[0]: unknown rule item type: 21, last type: 0"},
      {"ip set version", w::File(1, w::Uvarint(1) + bad_ip), "read rule[0]: invalid argument"},
      {"logical rule",
       w::File(1, w::Uvarint(4) + Default("") + Default("") + Default("") + bad_logical),
       "read rule[3]: read logical rule [0]: unknown rule type: 7"},
      {"unsorted ranges",
       w::File(1, w::Uvarint(1) + Default("\x06" + w::IPSet({{"10.0.0.5", "10.0.0.9"},
                                                             {"10.0.0.0", "10.0.0.1"}}))),
       "read rule[0]: read IP range [1]: ranges not sorted or overlapping"},
      {"rule count past the data", w::File(1, w::Uvarint(5)), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto set = Read(View(c.file));
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error().Message(), c.error) << c.name;
  }
  // The lower edge: version 0 and a count of zero are a valid, empty rule set.
  auto empty = ReadBody(w::Uvarint(0), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, 0);
  EXPECT_TRUE(empty->rules.empty());
}

TEST(SrsTest, DeepNestingFails) {
  std::string body = w::Uvarint(1);
  // Every pass adds a logical rule of mode "and" with one child, three bytes per level. ReadRule
  // refuses at depth 65, long before the 200 levels are used up.
  for (int i = 0; i < 200; ++i) body += std::string("\x01\x00", 2) + w::Uvarint(1);
  auto set = ReadBody(body);
  ASSERT_FALSE(set);
}

}  // namespace
}  // namespace pelorix::common::srs
