/*
 * Feeds JSON snippets through the option codecs and compares the decoded fields, the re-encoded
 * text or the exact error message. Section tests go through the fixture, which decodes a whole
 * "dns" section, so the legacy server upgrade runs along with the rewriting of rules that depend
 * on it. Tests of rules, response codes and records call the codecs directly. Registries and
 * context are shared by the helpers, while each decoding through the fixture starts from fresh
 * options.
 */
#include "pelorix/option/dns.h"

#include <gtest/gtest.h>

#include "pelorix/option/options.h"

namespace pelorix::option {
namespace {

class DNSTest : public ::testing::Test {
 protected:
  // Decodes a "dns" section; "<ok>" or the error.
  std::string Decode(std::string_view text, DNSOptions& out) {
    // Some tests decode twice into the same object. Starting from defaults keeps servers, rules or
    // fake-IP ranges of the first document out of the second result.
    out = DNSOptions{};
    auto st = DecodeText(text, out, &ctx_);
    return st ? "<ok>" : st.error().Message();
  }
  // Decodes one legacy server entry and returns its encoding (or the error).
  std::string Server(std::string_view entry) {
    DNSOptions dns;
    // The entry is wrapped in a full section because an rcode server disappears only at section
    // level; "<removed>" below stands for a successful decoding that left no server.
    std::string r = Decode(std::string(R"({"servers":[)") + std::string(entry) + "]}", dns);
    if (r != "<ok>") return r;
    if (dns.raw.servers.empty()) return "<removed>";
    auto text = EncodeText(dns.raw.servers[0]);
    return text ? *text : text.error().Message();
  }
  // Must stay declared before ctx_: members are initialised in declaration order, and ctx_ is
  // built by calling registries_.Context().
  BuiltinRegistries registries_;
  DecodeContext ctx_ = registries_.Context();
};

TEST_F(DNSTest, LegacyServersUpgrade) {
  struct {
    std::string entry;
    std::string result;
  } cases[] = {
      {R"({"address":"8.8.8.8"})", R"({"type":"udp","server":"8.8.8.8"})"},
      {R"({"address":"8.8.8.8:5353"})", R"({"type":"udp","server":"8.8.8.8","server_port":5353})"},
      {R"({"address":"dns.google:53"})", "unsupported DNS server scheme: dns.google"},
      {R"({"tag":"t","address":"tls://1.1.1.1:853","detour":"proxy"})",
       R"({"type":"tls","tag":"t","detour":"proxy","server":"1.1.1.1"})"},
      {R"({"address":"tls://1.1.1.1:8853"})",
       R"({"type":"tls","server":"1.1.1.1","server_port":8853})"},
      {R"({"address":"https://dns.google/dns-query","address_resolver":"local"})",
       R"({"type":"https","domain_resolver":"local","server":"dns.google"})"},
      {R"({"address":"https://1.1.1.1/custom"})",
       R"({"type":"https","server":"1.1.1.1","path":"/custom"})"},
      {R"({"address":"https://1.1.1.1"})", R"({"type":"https","server":"1.1.1.1"})"},
      {R"({"address":"tcp://[2001:db8::1]:53"})", R"({"type":"tcp","server":"2001:db8::1"})"},
      {R"({"address":"local"})", R"({"type":"local"})"},
      {R"({"address":"localhost"})", R"({"type":"udp","server":"localhost"})"},
      {R"({"address":"dhcp://auto"})", R"({"type":"dhcp"})"},
      {R"({"address":"dhcp://en0"})", R"({"type":"dhcp","interface":"en0"})"},
      {R"({"address":"fakeip"})", R"({"type":"fakeip"})"},
      {R"({"address":"rcode://refused"})", "<removed>"},
      {R"({"address":"rcode://REFUSED"})", "unknown rcode: REFUSED"},
      {R"({"address":"ftp://x"})", "unsupported DNS server scheme: ftp"},
      {R"({"address":"udp://bad host"})", "invalid server address"},
      {R"({"address":"8.8.8.8","bogus":1})", "json: unknown field \"bogus\""},
      {R"({"type":"quic","server":"1.1.1.1"})", "unknown transport type: quic"},
      {R"({"address":"quic://1.1.1.1"})", R"({"type":"quic","server":"1.1.1.1"})"},
      {R"({"type":"udp","server":"1.1.1.1","server_port":53})",
       R"({"type":"udp","server":"1.1.1.1","server_port":53})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Server(c.entry), c.result) << c.entry;
}

TEST_F(DNSTest, LegacyFieldsAndFakeIP) {
  DNSOptions dns;
  ASSERT_EQ(Decode(R"({"servers":[{"tag":"a","address":"1.1.1.1","strategy":"ipv4_only",
                      "client_subnet":"1.2.3.0/24"},{"tag":"b","address":"1.1.1.1","detour":"x"},
                      {"tag":"f","address":"fakeip"}],
                      "fakeip":{"enabled":true,"inet4_range":"198.18.0.0/15"}})",
                   dns),
            "<ok>");
  // As gives a pointer to the record when the box holds that type, so the null check also proves
  // which record the upgrade chose.
  auto* a = dns.raw.servers[0].options.As<RemoteDNSServerOptions>();
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->local.legacy);
  EXPECT_TRUE(a->local.dialer.domain_resolver.has_value());
  // Server "a" has no detour and gets the default-dialer mark; "b" differs in naming detour "x"
  // and must not get it.
  EXPECT_TRUE(a->local.legacy_default_dialer);
  EXPECT_EQ(a->local.legacy_strategy, DomainStrategy::kIPv4Only);
  EXPECT_EQ(a->local.legacy_client_subnet.String(), "1.2.3.0/24");
  EXPECT_FALSE(
      dns.raw.servers[1].options.As<RemoteDNSServerOptions>()->local.legacy_default_dialer);
  auto* f = dns.raw.servers[2].options.As<FakeIPDNSServerOptions>();
  ASSERT_NE(f, nullptr);
  // The range was written in the section's "fakeip" object, not in the server entry. It has to
  // arrive in the upgraded server, and the legacy object must be empty afterwards.
  ASSERT_TRUE(f->inet4_range);
  EXPECT_EQ(f->inet4_range->String(), "198.18.0.0/15");
  EXPECT_FALSE(dns.legacy.fakeip);

  // With "enabled" false the server is still upgraded to the fakeip type, but the configured range
  // is not carried over.
  ASSERT_EQ(Decode(R"({"servers":[{"address":"fakeip"}],
                      "fakeip":{"enabled":false,"inet4_range":"198.18.0.0/15"}})",
                   dns),
            "<ok>");
  EXPECT_FALSE(dns.raw.servers[0].options.As<FakeIPDNSServerOptions>()->inet4_range);
}

TEST_F(DNSTest, RcodeServersBecomePredefinedAnswers) {
  DNSOptions dns;
  ASSERT_EQ(Decode(R"({"servers":[{"tag":"ok","address":"1.1.1.1"},
                                   {"tag":"block","address":"rcode://refused"}],
                      "rules":[{"domain":"ads.example","server":"block"},
                               {"type":"logical","mode":"or","server":"block",
                                "rules":[{"domain":"a","server":"block"}]},
                               {"domain":"x","server":"ok"}],
                      "final":"ok"})",
                   dns),
            "<ok>");
  // Only "ok" remains. Rules that named "block" now answer by themselves, with refused becoming
  // code 5, and this reaches the logical rule's own action as well as the rule nested inside it.
  // The rule naming "ok" stays a plain route.
  ASSERT_EQ(dns.raw.servers.size(), 1u);
  const auto& r0 = dns.raw.rules[0].default_options.action;
  EXPECT_EQ(r0.action, "predefined");
  EXPECT_EQ(r0.predefined_options.rcode->value, 5);
  EXPECT_EQ(dns.raw.rules[1].logical_options.action.action, "predefined");
  EXPECT_EQ(dns.raw.rules[1].logical_options.raw.rules[0].default_options.action.action,
            "predefined");
  EXPECT_EQ(dns.raw.rules[2].default_options.action.action, "route");
  // This decoding replaces the contents of dns, so r0, which refers into the old rules, must not
  // be used from here on. A "final" that names an rcode server is an error instead of being
  // rewritten.
  EXPECT_EQ(Decode(R"({"servers":[{"tag":"block","address":"rcode://success"}],
                      "final":"block"})",
                   dns),
            "final DNS server block is a legacy rcode server");
}

TEST_F(DNSTest, RcodesAndRecords) {
  DNSRCode code;
  // Two spellings lead to code 4, but only "NOTIMP" is written back. A code without a name, such
  // as 99, is written as a number, and names are matched with their case, so "nxdomain" fails.
  ASSERT_TRUE(DecodeText(R"("NOTIMPL")", code));
  EXPECT_EQ(code.value, 4);
  EXPECT_EQ(*EncodeText(code), R"("NOTIMP")");
  ASSERT_TRUE(DecodeText("99", code));
  EXPECT_EQ(*EncodeText(code), "99");
  EXPECT_EQ(DecodeText(R"("nxdomain")", code).error().Message(), "unknown rcode: nxdomain");

  DNSRecordOptions text_record;
  ASSERT_TRUE(DecodeText(R"("example.com. 300 IN A 1.2.3.4")", text_record));
  ASSERT_TRUE(text_record.rr);
  EXPECT_FALSE(text_record.from_base64);
  auto encoded = EncodeText(text_record);
  ASSERT_TRUE(encoded);
  DNSRecordOptions again;
  ASSERT_TRUE(DecodeText(*encoded, again));
  // The records are compared after a round trip instead of the texts, so the encoder may format
  // the record differently from the input.
  EXPECT_EQ(again.rr, text_record.rr);

  DNSRecordOptions wire;
  auto packed = kit::dns::PackRecord(*text_record.rr);
  ASSERT_TRUE(packed);
  // The true sets from_base64, which selects the binary form for encoding. Decoding that text must
  // set the flag again, so that a record is written back in the form it was read in.
  std::string b64 = *EncodeText(DNSRecordOptions{text_record.rr, true});
  ASSERT_TRUE(DecodeText(b64, wire));
  EXPECT_TRUE(wire.from_base64);
  EXPECT_EQ(*EncodeText(wire), b64);
  EXPECT_EQ(DecodeText(R"("")", wire).error().Message(), "parse binary DNS record");
}

// An empty expected result means that only successful decoding is checked. The default action is
// left out when encoding, and the numeric query type 28 comes back as "AAAA". An unknown key fails
// in a route rule, while route-options accepts "other" and drops it.
TEST_F(DNSTest, DNSRulesAndActions) {
  struct {
    std::string rule;
    std::string result;
  } cases[] = {
      {R"({"server":"s"})", R"({"server":"s"})"},
      {R"({"query_type":["A",28],"server":"s"})", R"({"query_type":["A","AAAA"],"server":"s"})"},
      {R"({"action":"predefined"})", R"({"action":"predefined"})"},
      {R"({"action":"predefined","rcode":"NXDOMAIN","answer":"a.com. 60 IN A 1.1.1.1"})", ""},
      {R"({"action":"route-options"})", "empty DNS route option action"},
      {R"({"action":"route-options","disable_cache":true,"other":1})",
       R"({"action":"route-options","disable_cache":true})"},
      {R"({"action":"reject","method":"drop","no_drop":true})",
       "no_drop is not available in current context"},
      {R"({"action":"sniff"})", "unknown DNS rule action: sniff"},
      {R"({"server":"s","bogus":1})", "json: unknown field \"bogus\""},
      {R"({"type":"other"})", "unknown rule type: other"},
      {R"({"type":"logical","rules":[]})", R"({"type":"logical","mode":""})"},
  };
  for (const auto& c : cases) {
    DNSRule rule;
    auto st = DecodeText(c.rule, rule, &ctx_);
    std::string got = st ? *EncodeText(rule) : st.error().Message();
    if (!c.result.empty()) {
      EXPECT_EQ(got, c.result) << c.rule;
    } else {
      EXPECT_TRUE(st) << c.rule << ": " << got;
    }
  }
  // Decoding and validity are separate: a logical rule without inner rules decodes without error
  // and is reported only by IsValid.
  DNSRule only_server, empty_logical;
  ASSERT_TRUE(DecodeText(R"({"server":"s"})", only_server, &ctx_));
  EXPECT_TRUE(only_server.IsValid());
  ASSERT_TRUE(DecodeText(R"({"type":"logical","rules":[]})", empty_logical, &ctx_));
  EXPECT_FALSE(empty_logical.IsValid());
  // A rule that was never decoded has no type, so encoding fails and the message ends right after
  // the colon. The rule decoded from {"server":"s"} above does encode, so decoding is what settles
  // the type.
  DNSRule untyped;
  EXPECT_EQ(EncodeText(untyped).error().Message(), "unknown rule type: ");
}

}  // namespace
}  // namespace pelorix::option
