/*
 * Tests the text and label forms of domain names, then the mnemonic tables for types, classes,
 * rcodes and opcodes. Most cases sit in tables whose loops name the failing entry in the output.
 * The name tests cover escaped dots, the exact length limits and broken escapes, while the
 * mnemonic test checks lookups in both directions.
 */
#include "kit/dns/name.h"

#include <gtest/gtest.h>

#include "kit/dns/types.h"

namespace kit::dns {
namespace {

TEST(DnsName, FqdnAndCanonicalForms) {
  struct Case {
    const char* in;
    bool fqdn;
    const char* with_dot;
    const char* canonical;
  } cases[] = {
      {"example.com", false, "example.com.", "example.com."},
      {"Example.COM.", true, "Example.COM.", "example.com."},
      {"", false, ".", "."},
      {".", true, ".", "."},
      {"a\\.", false, "a\\..", "a\\.."},
      {"a\\\\.", true, "a\\\\.", "a\\\\."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsFqdn(c.in), c.fqdn);
    EXPECT_EQ(Fqdn(c.in), c.with_dot);
    EXPECT_EQ(CanonicalName(c.in), c.canonical);
  }
  EXPECT_TRUE(EqualNames("WWW.Example.com", "www.example.COM."));
  EXPECT_FALSE(EqualNames("www.example.com", "ww.example.com"));
}

TEST(DnsName, LabelsAndEscapes) {
  auto labels = SplitLabels("a\\.b.\\099\\ d.");
  ASSERT_TRUE(labels) << labels.error().Message();
  EXPECT_EQ(*labels, (std::vector<std::string>{"a.b", "c d"}));
  EXPECT_EQ(JoinLabels(*labels), "a\\.b.c\\032d.");
  // The explicit length of 9 counts the backslash and the 0x7f byte as one byte each.
  EXPECT_EQ(EscapeLabel(std::string("x\"();@$\\\x7f", 9)), "x\\\"\\(\\)\\;\\@\\$\\\\\\127");
  EXPECT_EQ(JoinLabels({}), ".");
  EXPECT_TRUE(SplitLabels(".")->empty());
}

TEST(DnsName, ValidationErrors) {
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += std::string(63, 'a') + ".";  // 257 bytes in wire form
  struct Case {
    std::string name;
    const char* error;
  } cases[] = {
      {"", "empty domain name"},
      {"a..b.", "empty label"},
      {".a.", "empty label"},
      {std::string(64, 'x') + ".com.", "label longer than 63 bytes"},
      {long_name, "longer than 255 bytes"},
      {"a\\", "bad escape"},
      {"a\\25", "bad \\DDD escape"},
      {"a\\256.", "bad \\DDD escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidateName(c.name);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
  }
  // The 63-byte label limit is inclusive.
  EXPECT_TRUE(ValidateName(std::string(63, 'a') + ".b."));
  // 253 characters of text: the longest name that fits 255 wire bytes.
  std::string max_name;
  for (int i = 0; i < 3; ++i) max_name += std::string(63, 'a') + ".";
  // Three labels of 63 take 3 * 64 = 192 bytes, this one takes 62 and the root 1, which makes
  // exactly 255.
  max_name += std::string(61, 'a') + ".";
  EXPECT_TRUE(ValidateName(max_name));
}

TEST(DnsTypes, Mnemonics) {
  EXPECT_EQ(TypeName(kTypeA), "A");
  EXPECT_EQ(TypeName(kTypeHTTPS), "HTTPS");
  EXPECT_EQ(TypeName(65534), "TYPE65534");
  EXPECT_EQ(TypeName(0), "None");
  EXPECT_EQ(TypeName(65535), "Reserved");
  EXPECT_EQ(*TypeFromName("aaaa"), kTypeAAAA);
  EXPECT_EQ(*TypeFromName("TYPE65534"), 65534);
  // A numeric form is accepted for a type that has a mnemonic too, and in lower case.
  EXPECT_EQ(*TypeFromName("type1"), kTypeA);
  EXPECT_FALSE(TypeFromName("TYPE65536"));
  EXPECT_FALSE(TypeFromName("BOGUS"));
  EXPECT_EQ(ClassName(kClassIN), "IN");
  EXPECT_EQ(ClassName(42), "CLASS42");
  EXPECT_EQ(*ClassFromName("ch"), kClassCH);
  EXPECT_EQ(*ClassFromName("CLASS42"), 42);

  // An empty name marks a code without a mnemonic; the loop skips the reverse lookup for those.
  const std::pair<int, const char*> rcodes[] = {
      {0, "NOERROR"},  {1, "FORMERR"},    {2, "SERVFAIL"}, {3, "NXDOMAIN"},  {4, "NOTIMP"},
      {5, "REFUSED"},  {6, "YXDOMAIN"},   {7, "YXRRSET"},  {8, "NXRRSET"},   {9, "NOTAUTH"},
      {10, "NOTZONE"}, {11, "DSOTYPENI"}, {16, "BADSIG"},  {17, "BADKEY"},   {18, "BADTIME"},
      {19, "BADMODE"}, {20, "BADNAME"},   {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"},
      {12, ""},        {24, ""},          {-1, ""}};
  for (const auto& [code, name] : rcodes) {
    EXPECT_EQ(RcodeName(code), name) << code;
    if (*name) {
      EXPECT_EQ(*RcodeFromName(name), code);
    }
  }
  // An alias on input: code 4 is printed as NOTIMP.
  EXPECT_EQ(*RcodeFromName("NOTIMPL"), 4);
  // Unlike type names, rcode names are matched with regard to case.
  EXPECT_EQ(RcodeFromName("refused").error().Message(), "unknown rcode: refused");
  EXPECT_EQ(OpcodeName(kOpcodeUpdate), "UPDATE");
}

}  // namespace
}  // namespace kit::dns
