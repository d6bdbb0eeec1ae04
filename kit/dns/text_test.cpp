/*
 * Tests the zone-file reader and printer together. Valid texts are parsed, printed and compared
 * with one exact spelling, and that spelling is parsed again and must give an equal record. Sample
 * records built outside this test go the other way, from record to text and back. Further tests
 * cover text without a record, the error messages, and the forms that are only printed: questions
 * and OPT records.
 */
#include "kit/dns/text.h"

#include <gtest/gtest.h>

#include "kit/dns/edns.h"
#include "kit/dns/samples_test.h"

namespace kit::dns {
namespace {

TEST(DnsText, ParsesAndPrintsRecords) {
  // The two columns differ wherever the printer settles on one spelling. Types and classes come
  // out in upper case, a missing TTL becomes 3600, relative names gain a dot, and hex digits are
  // upper case. Strings are always quoted: the escape \059 prints as a plain semicolon, while a
  // tab turns into \009. HTTPS parameters move into key order, so port comes before ipv4hint
  // although it was written last.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"example.com. 300 IN A 1.2.3.4", "example.com.\t300\tIN\tA\t1.2.3.4"},
      {"example.com 300 a 1.2.3.4", "example.com.\t300\tIN\tA\t1.2.3.4"},
      {"example.com. IN 60 AAAA 2001:DB8:0:0::1", "example.com.\t60\tIN\tAAAA\t2001:db8::1"},
      {"example.com. AAAA ::ffff:1.2.3.4", "example.com.\t3600\tIN\tAAAA\t::ffff:1.2.3.4"},
      {"www.example.com. 1h CNAME cdn.example.net",
       "www.example.com.\t3600\tIN\tCNAME\tcdn.example.net."},
      {"example.com. 1d2h3m4s NS ns1", "example.com.\t93784\tIN\tNS\tns1."},
      {"4.3.2.1.in-addr.arpa. 600 IN PTR host.example.com.",
       "4.3.2.1.in-addr.arpa.\t600\tIN\tPTR\thost.example.com."},
      {"example.com. 300 IN MX 10 mail.example.com.",
       "example.com.\t300\tIN\tMX\t10 mail.example.com."},
      {"example.com. 300 IN TXT \"v=spf1 -all\" plain \"a \\\"q\\\" \\\\ \\059\" \"\"",
       "example.com.\t300\tIN\tTXT\t\"v=spf1 -all\" \"plain\" \"a \\\"q\\\" \\\\ ;\" \"\""},
      {"example.com. 300 IN TXT \"tab\there\\255\"",
       "example.com.\t300\tIN\tTXT\t\"tab\\009here\\255\""},
      {"example.com. 3600 IN SOA ns1.example.com. hostmaster.example.com. (\n"
       "    2024010101 ; serial\n    2h ; refresh\n    900 1209600 300 )",
       "example.com.\t3600\tIN\tSOA\tns1.example.com. hostmaster.example.com. 2024010101 7200 900 "
       "1209600 300"},
      {"_sip._tcp.example.com. 300 IN SRV 10 60 5060 sip.example.com.",
       "_sip._tcp.example.com.\t300\tIN\tSRV\t10 60 5060 sip.example.com."},
      {"example.com. 300 IN CAA 0 issue \"letsencrypt.org\"",
       "example.com.\t300\tIN\tCAA\t0 issue \"letsencrypt.org\""},
      {"example.com. 300 IN CAA 128 iodef mailto:sec@example.com",
       "example.com.\t300\tIN\tCAA\t128 iodef \"mailto:sec@example.com\""},
      {"example.com. 300 IN HTTPS 1 . alpn=h2,h3 ipv4hint=1.2.3.4 no-default-alpn port=443",
       "example.com.\t300\tIN\tHTTPS\t1 . alpn=\"h2,h3\" no-default-alpn port=\"443\" "
       "ipv4hint=\"1.2.3.4\""},
      {"example.com. 300 IN HTTPS 1 . ech=AEX+DQ==",
       "example.com.\t300\tIN\tHTTPS\t1 . ech=\"AEX+DQ==\""},
      {"example.com. 300 IN TYPE65534 \\# 3 abcdef",
       "example.com.\t300\tIN\tTYPE65534\t\\# 3 ABCDEF"},
      {"example.com. 300 IN TYPE65534 \\# 0", "example.com.\t300\tIN\tTYPE65534\t\\# 0"},
      {"example.com. 300 IN DS \\# 4 ( 1234 0802 )", "example.com.\t300\tIN\tDS\t\\# 4 12340802"},
      {"example.com. 300 IN A \\# 4 01020304", "example.com.\t300\tIN\tA\t1.2.3.4"},
      {"example.com. 300 IN TYPE1 1.2.3.4", "example.com.\t300\tIN\tA\t1.2.3.4"},
      {"example.com. 300 CH TXT hi", "example.com.\t300\tCH\tTXT\t\"hi\""},
      {"a\\.b\\032c.Example.com. 5 IN A 10.0.0.1", "a\\.b\\032c.Example.com.\t5\tIN\tA\t10.0.0.1"},
      {"\\097bc.com. 5 IN A 10.0.0.1", "abc.com.\t5\tIN\tA\t10.0.0.1"},
      {"q\\\"t.com. 5 IN CNAME \\(x\\).com.", "q\\\"t.com.\t5\tIN\tCNAME\t\\(x\\).com."},
      {"@ 5 IN NS a.root-servers.net.", ".\t5\tIN\tNS\ta.root-servers.net."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto rr = ParseRecord(c.in);
    ASSERT_TRUE(rr) << rr.error().Message();
    // Parsing may succeed with an empty optional, so this has to hold before the record inside is
    // used.
    ASSERT_TRUE(rr->has_value());
    // Comparing the exact text pins down tabs, quoting and escapes, which the round trip below
    // would not notice if parser and printer shared the same slip.
    EXPECT_EQ((*rr)->ToText(), c.out);
    auto again = ParseRecord((*rr)->ToText());
    ASSERT_TRUE(again) << again.error().Message();
    // Equality of the records shows that the printed form loses nothing, for instance which bytes
    // of a label were escaped.
    EXPECT_EQ(**again, **rr);
  }
}

// Starts from records rather than text, so it also reaches values that nobody would write by hand.
// The trace prints the text of the record at fault.
TEST(DnsText, SampleRecordsRoundTrip) {
  for (const RR& rr : testing::SampleRecords()) {
    SCOPED_TRACE(rr.ToText());
    auto back = ParseRecord(rr.ToText());
    ASSERT_TRUE(back) << back.error().Message();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, rr);
  }
}

TEST(DnsText, NoRecordInBlankOrCommentText) {
  // An empty optional is a success and not an error, so a caller reading line by line can skip
  // blank and comment lines. The loop needs no round trip, as there is nothing to print.
  for (const char* text : {"", "   \n\t", "; only a comment", "  ; comment\n"}) {
    auto rr = ParseRecord(text);
    ASSERT_TRUE(rr) << rr.error().Message();
    EXPECT_FALSE(rr->has_value()) << text;
  }
}

// Each text fails at a different stage: tokenizing (open quote, parentheses), the header (TTL,
// type), the fields of one type, or the wire decoder that generic rdata passes through. In the
// last group, "\# 3 010203" for type A has a correct length and valid hex, and fails only because
// an address needs four bytes.
TEST(DnsText, ParseErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com. 300 IN A 1.2.3", "bad IPv4 address: 1.2.3"},
      {"example.com. 300 IN A 1.2.3.4 5.6.7.8", "unexpected text after rdata: 5.6.7.8"},
      {"example.com. 300 IN AAAA 1.2.3.4", "bad IPv6 address"},
      {"example.com. 300 IN BOGUS 1", "unknown record type: BOGUS"},
      {"example.com. 300 IN", "missing record type"},
      {"example.com. 300 IN A", "missing rdata"},
      {"example.com. 300 IN MX mail.example.com.", "bad preference: mail.example.com."},
      {"example.com. 300 IN MX 10", "missing exchange"},
      {"example.com. 99999999999 IN A 1.2.3.4", "bad TTL"},
      {"example.com. 1x IN A 1.2.3.4", "bad TTL: 1x"},
      {"example.com. 1h5 IN A 1.2.3.4", "bad TTL: 1h5"},
      {"example.com. 300 IN TXT \"open", "unterminated quoted string"},
      {"example.com. 300 IN TXT a\"b\"", "bad string"},
      {"example.com. 300 IN TXT \\# 2 01", "generic rdata has 1 bytes, length says 2"},
      {"example.com. 300 IN TXT \\# 1 zz", "bad hex"},
      {"example.com. 300 IN A \\# 3 010203", "A record: short read"},
      {"example.com. 300 IN DS 1 2 3 abcd", "must be in the generic form"},
      {"example.com. 300 IN OPT \\# 0", "OPT records have no zone-file form"},
      {"example.com. 300 IN CAA 0 is-sue x", "bad CAA tag"},
      {"example.com. 300 IN CAA 256 issue x", "bad CAA flags"},
      {"example.com. 300 IN TXT (a", "unbalanced parenthesis"},
      {"example.com. 300 IN TXT a)", "unbalanced parenthesis"},
      {"a..b. 300 IN A 1.2.3.4", "empty label"},
      {"example.com. 300 IN CNAME x..y.", "empty label"},
      {"example.com. 300 IN TXT \"\\300\"", "bad \\DDD escape"},
  };
  for (const auto& [text, error] : cases) {
    auto rr = ParseRecord(text);
    ASSERT_FALSE(rr) << text;
    EXPECT_NE(rr.error().Message().find(error), std::string::npos) << rr.error().Message();
    // With a start position of 0, rfind can match only at the beginning, so this checks that the
    // message starts with the prefix and does not merely contain it.
    EXPECT_EQ(rr.error().Message().rfind("parse record: ", 0), 0u) << rr.error().Message();
  }
  // One byte over the limit of 255 for a single string. The owner, the missing TTL and the missing
  // class are all valid, so the length is the only thing wrong.
  std::string long_txt = "x. TXT \"" + std::string(256, 'a') + "\"";
  EXPECT_FALSE(ParseRecord(long_txt));
}

TEST(DnsText, QuestionAndOptForms) {
  EXPECT_EQ(QuestionToText({"example.com.", kTypeA, kClassIN}), ";example.com.\tIN\tA");
  // A type number without a name prints as TYPE followed by the number, the same form that the
  // parser accepts.
  EXPECT_EQ(QuestionToText({"example.com.", 65534, kClassIN}), ";example.com.\tIN\tTYPE65534");
  RR opt = MakeOpt(1232, true);
  opt.As<RdataOPT>()->options.push_back({kEdnsClientSubnet, {0, 1, 24, 0, 192, 0, 2}});
  // The cookie has no readable form of its own, so its two bytes appear as the hex text ABCD.
  opt.As<RdataOPT>()->options.push_back({kEdnsCookie, {0xAB, 0xCD}});
  EXPECT_EQ(opt.ToText(),
            ";; OPT PSEUDOSECTION:\n; EDNS: version 0; flags: do; udp: 1232\n"
            "; SUBNET: 192.0.2.0/24/0\n; COOKIE: ABCD");
}

}  // namespace
}  // namespace kit::dns
