/*
 * Pins down the texts accepted, the messages given and the comparisons made by Addr, Prefix and
 * their two parsers. The table tests feed a text in, check the parsed value through String(), and
 * compare a refusal with its whole message, so a change of wording fails just as a change of rule
 * does. Smaller checks then cover what the text alone does not show: family, ordering, loopback,
 * zones and containment.
 */
#include "kit/url/ip.h"

#include <gtest/gtest.h>

namespace kit::url {
namespace {

TEST(ParseAddr, Accepted) {
  struct Case {
    std::string in, text;
    bool v4;
  };
  // Some rows settle a choice. Of two equally long zero runs the first becomes "::", a lone zero
  // group stays "0", and the hex groups 0102:0304 after ::ffff: print as 1.2.3.4. Without the ffff
  // group a dotted tail prints as hex: 1.2 is 0x0102 and so "102".
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::", "::", false},
      {"::1", "::1", false},
      {"2001:DB8::1", "2001:db8::1", false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", false},
      {"1:0:3:4:5:6:7:8", "1:0:3:4:5:6:7:8", false},
      {"1::", "1::", false},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", false},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", false},
      {"::1.2.3.4", "::102:304", false},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
      {"fe80::1%eth0", "fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseAddr(c.in);
    // ASSERT leaves the whole test on failure, so a failed result is not dereferenced below, and
    // later rows do not run.
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->String(), c.text);
    EXPECT_EQ(a->Is4(), c.v4);
    EXPECT_EQ(a->Is6(), !c.v4);
    // The canonical text has to parse back to an equal address, zone included, since operator==
    // compares every field.
    EXPECT_EQ(ParseAddr(a->String()).value(), *a);
  }
}

TEST(ParseAddr, Refused) {
  // Where a message ends in (at "..."), the quoted part is the rest of the input from the point
  // complained about. For "1::2::3" that is ":3", which starts at the second colon of the second
  // "::".
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"example.com", R"(ParseAddr("example.com"): unexpected character (at "example.com"))"},
      {"host", R"(ParseAddr("host"): unable to parse IP)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"256.1.1.1", R"(ParseAddr("256.1.1.1"): IPv4 field has value >255)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): IPv6 field has more than 4 hex digits (at "12345::"))"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3:4::5:6:7:8",
       R"(ParseAddr("1:2:3:4::5:6:7:8"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4:5:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {"[::1]",
       R"(ParseAddr("[::1]"): each colon-separated field must have at least one digit (at "[::1]"))"},
  };
  for (const auto& [in, want] : cases) {
    auto a = ParseAddr(in);
    ASSERT_FALSE(a) << in;
    EXPECT_EQ(a.error().Message(), want);
  }
  // The same text is accepted in the table above, where the zone argument defaults to kAllow.
  EXPECT_EQ(ParseAddr("fe80::1%eth0", Zone::kRefuse).error().Message(),
            R"(ParseAddr("fe80::1%eth0"): IPv6 zone not allowed)");
  EXPECT_TRUE(ParseAddr("fe80::1", Zone::kRefuse));
}

TEST(Addr, Properties) {
  Addr mapped = ParseAddr("::ffff:10.0.0.1").value();
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), ParseAddr("10.0.0.1").value());
  EXPECT_EQ(mapped.Unmap().BitLen(), 32);
  // Both hold the same sixteen bytes, as IPv4 is kept in the mapped form; the kind alone makes
  // them unequal.
  EXPECT_NE(mapped, mapped.Unmap());
  EXPECT_TRUE(ParseAddr("127.1.2.3").value().IsLoopback());
  EXPECT_TRUE(ParseAddr("::1").value().IsLoopback());
  EXPECT_TRUE(ParseAddr("0.0.0.0").value().IsUnspecified());
  EXPECT_TRUE(ParseAddr("::").value().IsUnspecified());
  EXPECT_FALSE(Addr().IsValid());
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_LT(ParseAddr("255.255.255.255").value(), ParseAddr("::").value());
  const uint8_t raw[4] = {192, 168, 1, 2};
  EXPECT_EQ(Addr::FromBytes(raw, 4).String(), "192.168.1.2");
  EXPECT_EQ(ParseAddr("fe80::1%eth0").value().WithZone("").String(), "fe80::1");
}

TEST(ParsePrefix, Table) {
  struct Case {
    std::string in, text, masked, err;
  };
  // A /100 on a mapped address keeps the 96 leading bits and the top 4 of the IPv4 part. The first
  // octet 1 is 00000001, so masking leaves 0.0.0.0. A number as large as 99999999999 counts as out
  // of range, not as bad bits.
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8", ""},
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8", ""},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32", ""},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0", ""},
      {"2001:db8::1/33", "2001:db8::1/33", "2001:db8::/33", ""},
      {"::ffff:1.2.3.4/100", "::ffff:1.2.3.4/100", "::ffff:0.0.0.0/100", ""},
      {"1.2.3.4", "", "", R"(netip.ParsePrefix("1.2.3.4"): no '/')"},
      {"1.2.3.4/33", "", "", R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)"},
      {"::/129", "", "", R"(netip.ParsePrefix("::/129"): prefix length out of range)"},
      {"1.2.3.4/08", "", "", R"(netip.ParsePrefix("1.2.3.4/08"): bad bits after slash: "08")"},
      {"1.2.3.4/+8", "", "", R"(netip.ParsePrefix("1.2.3.4/+8"): bad bits after slash: "+8")"},
      {"1.2.3.4/", "", "", R"(netip.ParsePrefix("1.2.3.4/"): bad bits after slash: "")"},
      {"1.2.3.4/99999999999", "", "",
       R"(netip.ParsePrefix("1.2.3.4/99999999999"): prefix length out of range)"},
      {"fe80::1%eth0/64", "", "",
       R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"1.2.3/8", "", "",
       R"(netip.ParsePrefix("1.2.3/8"): ParseAddr("1.2.3"): IPv4 address too short)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParsePrefix(c.in);
    // An empty `err` marks a row that must parse; `text` and `masked` matter for those rows alone.
    if (c.err.empty()) {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(p->String(), c.text);
      EXPECT_EQ(p->Masked().String(), c.masked);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.err);
    }
  }
  Prefix net = ParsePrefix("10.0.0.0/8").value();
  EXPECT_TRUE(net.Contains(ParseAddr("10.255.0.1").value()));
  EXPECT_FALSE(net.Contains(ParseAddr("11.0.0.1").value()));
  // A mapped address is IPv6, so it lies outside an IPv4 prefix even though its last four bytes
  // would fit.
  EXPECT_FALSE(net.Contains(ParseAddr("::ffff:10.0.0.1").value()));
  EXPECT_TRUE(ParsePrefix("fe80::/10").value().Contains(ParseAddr("fe80::1%eth0").value()));
  EXPECT_TRUE(ParsePrefix("1.2.3.4/32").value().IsSingleIP());
  EXPECT_FALSE(Prefix().IsValid());
}

}  // namespace
}  // namespace kit::url
