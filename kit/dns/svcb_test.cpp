/*
 * Checks the SVCB and HTTPS parameter code from three sides. The vector test parses zone-file
 * text, packs the record and compares the rdata bytes, then prints the record and parses it again,
 * so parser, packer and printer are held against each other. The failure test feeds in bad text
 * and looks for a part of the error message. The typed test leaves text parsing out: it builds
 * parameters with the Make and Set helpers, reads them back, and then validates malformed raw
 * values one at a time.
 */
#include "kit/dns/svcb.h"

#include <gtest/gtest.h>

#include "kit/dns/text.h"

namespace kit::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// Cuts the rdata out of the packed record by skipping the owner and ten fixed bytes (2 + 2 + 4 +
// 2). An absolute name without escapes takes one byte more on the wire than in text:
// "example.com." has 12 characters and packs to 13 bytes. The root name and names with escapes
// break that rule, so the owners used here must be plain.
Bytes Rdata(const RR& rr) {
  auto wire = PackRecord(rr);
  EXPECT_TRUE(wire) << wire.error().Message();
  // Owner, type, class, TTL and rdlength come first.
  size_t owner = rr.name.size() + 1;
  return Bytes(wire->begin() + static_cast<long>(owner + 10), wire->end());
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An uncompressed wire name: each label follows its length byte, and the zero-length root label
// closes it.
const Bytes kFoo = {3, 'f', 'o', 'o', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};

// Test vectors of RFC 9460, appendix D.
TEST(DnsSvcb, PresentationAndWireVectors) {
  // After priority and target, each parameter is a 2-byte key, a 2-byte length and the value:
  // key667 is 0x02 0x9b, since 2 * 256 + 155 = 667. In the mandatory case both the parameters and
  // the listed keys are written out of order, yet the wire has them increasing. The last two texts
  // are unescaped twice: as a character string they give f\\oo\,bar,h2, and as a list that gives
  // the 8-byte id f\oo,bar and then h2.
  struct Case {
    const char* text;
    Bytes rdata;
  } cases[] = {
      {"example.com. HTTPS 0 foo.example.com.", Cat({{0, 0}, kFoo})},
      {"example.com. SVCB 1 .", {0, 1, 0}},
      {"example.com. SVCB 16 foo.example.com. port=53", Cat({{0, 16}, kFoo, {0, 3, 0, 2, 0, 53}})},
      {"example.com. SVCB 1 foo.example.com. key667=hello",
       Cat({{0, 1}, kFoo, {0x02, 0x9b, 0, 5, 'h', 'e', 'l', 'l', 'o'}})},
      {"example.com. SVCB 1 foo.example.com. key667=\"hello\\210qoo\"",
       Cat({{0, 1}, kFoo, {0x02, 0x9b, 0, 9, 'h', 'e', 'l', 'l', 'o', 0xd2, 'q', 'o', 'o'}})},
      {"example.com. SVCB 1 foo.example.com. ipv6hint=\"2001:db8::1,2001:db8::53:1\"",
       Cat({{0, 1}, kFoo, {0, 6, 0, 32, 0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,
                           0, 0, 0, 0,  0,    0,    0,    1,    0x20, 0x01, 0x0d, 0xb8,
                           0, 0, 0, 0,  0,    0,    0,    0,    0,    0x53, 0,    1}})},
      {"example.com. SVCB 1 example.com. ipv6hint=\"::ffff:198.51.100.100\"",
       Cat({{0, 1, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0},
            {0, 6, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 100}})},
      {"example.com. SVCB 16 foo.example.org. (alpn=h2,h3-19 mandatory=ipv4hint,alpn\n"
       "     ipv4hint=192.0.2.1)",
       Cat({{0, 16, 3, 'f', 'o', 'o', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0},
            {0, 0, 0, 4, 0, 1, 0, 4},
            {0, 1, 0, 9, 2, 'h', '2', 5, 'h', '3', '-', '1', '9'},
            {0, 4, 0, 4, 192, 0, 2, 1}})},
      {"example.com. SVCB 16 foo.example.org. alpn=\"f\\\\\\\\oo\\\\,bar,h2\"",
       Cat({{0, 16, 3, 'f', 'o', 'o', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0},
            {0, 1, 0, 12, 8, 'f', '\\', 'o', 'o', ',', 'b', 'a', 'r', 2, 'h', '2'}})},
      {"example.com. SVCB 16 foo.example.org. alpn=f\\\\\\092oo\\092,bar,h2",
       Cat({{0, 16, 3, 'f', 'o', 'o', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0},
            {0, 1, 0, 12, 8, 'f', '\\', 'o', 'o', ',', 'b', 'a', 'r', 2, 'h', '2'}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rr = ParseRecord(c.text);
    // The Result fails on bad text, while the optional inside it is empty when the text holds no
    // record. Both must be checked before the double dereference.
    ASSERT_TRUE(rr) << rr.error().Message();
    ASSERT_TRUE(rr->has_value());
    EXPECT_EQ(Rdata(**rr), c.rdata);
    // The printed form reads back to the same record.
    auto again = ParseRecord((*rr)->ToText());
    ASSERT_TRUE(again) << again.error().Message() << "\n" << (*rr)->ToText();
    EXPECT_EQ(**again, **rr);
  }
}

TEST(DnsSvcb, PresentationFailures) {
  // RFC 9460, appendix D.3, and a few more.
  const std::pair<const char*, const char*> cases[] = {
      {"example.com. SVCB 1 foo.example.com. key123=abc key123=def", "given twice"},
      {"example.com. SVCB 1 foo.example.com. mandatory", "missing value"},
      {"example.com. SVCB 1 foo.example.com. alpn", "missing value"},
      {"example.com. SVCB 1 foo.example.com. port", "missing value"},
      {"example.com. SVCB 1 foo.example.com. ipv4hint", "missing value"},
      {"example.com. SVCB 1 foo.example.com. ipv6hint", "missing value"},
      {"example.com. SVCB 1 foo.example.com. no-default-alpn=abc", "takes no value"},
      {"example.com. SVCB 1 foo.example.com. mandatory=key123", "key key123 is missing"},
      {"example.com. SVCB 1 foo.example.com. mandatory=mandatory", "lists the key mandatory"},
      {"example.com. SVCB 1 foo.example.com. ipv6hint=\"2001:db8::1\" mandatory=ipv6hint,ipv6hint",
       "key listed twice"},
      {"example.com. SVCB 1 foo.example.com. ipv4hint=1.2.3.4,::1", "bad address ::1"},
      {"example.com. SVCB 1 foo.example.com. port=65536", "bad port"},
      {"example.com. SVCB 1 foo.example.com. ech=###", "not base64"},
      {"example.com. SVCB 1 foo.example.com. key65535=x", "unknown svcb key: key65535"},
      {"example.com. SVCB 1 foo.example.com. key01=x", "unknown svcb key: key01"},
      {"example.com. SVCB 1 foo.example.com. alpn=h2,,h3", "ids must be 1 to 255 bytes"},
  };
  // Matching a part of the message ties each text to the rule it breaks, so a case cannot pass on
  // some unrelated error.
  for (const auto& [text, error] : cases) {
    auto rr = ParseRecord(text);
    ASSERT_FALSE(rr) << text;
    EXPECT_NE(rr.error().Message().find(error), std::string::npos) << rr.error().Message();
  }
}

TEST(DnsSvcb, TypedParameters) {
  RdataSVCB d{1, ".", {}};
  SetSvcParam(d, MakeIpv4Hint({{1, 2, 3, 4}, {5, 6, 7, 8}}));
  SetSvcParam(d, MakeAlpn({"h3", "h2"}));
  SetSvcParam(d, MakeIpv6Hint({{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}));
  SetSvcParam(d, MakePort(443));
  ASSERT_TRUE(ValidateSvcParams(d.params));
  // alpn was set second but has the lowest key of the four, so finding it first shows that
  // parameters are placed by key and not by call order.
  EXPECT_EQ(d.params[0].key, kSvcAlpn);
  EXPECT_EQ(*ReadAlpn(*FindSvcParam(d, kSvcAlpn)), (std::vector<std::string>{"h3", "h2"}));
  EXPECT_EQ(*ReadPort(*FindSvcParam(d, kSvcPort)), 443);
  EXPECT_EQ(ReadIpv4Hint(*FindSvcParam(d, kSvcIpv4Hint))->size(), 2u);
  EXPECT_EQ(SvcParamValueText(*FindSvcParam(d, kSvcIpv4Hint)), "1.2.3.4,5.6.7.8");
  EXPECT_EQ(SvcParamValueText(*FindSvcParam(d, kSvcIpv6Hint)), "fe80::1");
  // Setting a key that is already present replaces its value. The count of three after the removal
  // below also shows that no second port was added.
  SetSvcParam(d, MakePort(8443));
  EXPECT_EQ(*ReadPort(*FindSvcParam(d, kSvcPort)), 8443);
  // Dropping the IPv6 hints keeps the others in order.
  RemoveSvcParam(d, kSvcIpv6Hint);
  ASSERT_EQ(d.params.size(), 3u);
  EXPECT_EQ(d.params[2].key, kSvcIpv4Hint);
  EXPECT_EQ(FindSvcParam(d, kSvcIpv6Hint), nullptr);

  const std::pair<SvcParam, const char*> bad[] = {
      {SvcParam{kSvcPort, {1}}, "port: value must be 2 bytes"},
      {SvcParam{kSvcIpv4Hint, {1, 2, 3}}, "not a non-empty list of 4-byte items"},
      {SvcParam{kSvcIpv6Hint, {}}, "not a non-empty list of 16-byte items"},
      {SvcParam{kSvcAlpn, {3, 'h', '2'}}, "overruns the value"},
      {SvcParam{kSvcAlpn, {}}, "empty value"},
      {SvcParam{kSvcNoDefaultAlpn, {1}}, "must be empty"},
      {SvcParam{kSvcMandatory, {0, 4, 0, 1}}, "not in strictly increasing order"},
      {SvcParam{kSvcInvalidKey, {}}, "key 65535 is reserved"},
  };
  // These values are built by hand, without the Make helpers. For example, {3, 'h', '2'} announces
  // a 3-byte id but holds two bytes, and {0, 4, 0, 1} lists key 4 before key 1.
  for (const auto& [p, error] : bad) {
    auto st = ValidateSvcParam(p);
    ASSERT_FALSE(st) << error;
    EXPECT_NE(st.error().Message().find(error), std::string::npos) << st.error().Message();
  }
  EXPECT_EQ(SvcParamKeyName(65000), "key65000");
  EXPECT_EQ(*SvcParamKeyFromName("no-default-alpn"), kSvcNoDefaultAlpn);
}

}  // namespace
}  // namespace kit::dns
