/*
 * Runs rules and rule sets from JSON text through decoding and back to text, and checks the result
 * as one string. That string is either the new encoding or the error message, so a single table
 * can hold accepted and rejected input side by side. After each table, direct assertions cover
 * what the text can't show, such as validity, action descriptions, the format derived from a path
 * and the version check of rule-set files.
 */
#include "pelorix/option/rule.h"

#include <gtest/gtest.h>

namespace pelorix::option {
namespace {

// Decodes T from `text`; returns its encoding or the error.
template <class T>
std::string Through(std::string_view text, T* out = nullptr) {
  T v;
  // A decode error is returned bare, so a table row can expect the message itself.
  auto st = DecodeText(text, v);
  if (!st) return st.error().Message();
  // Filled only after a successful decode and before encoding. On a decode error the caller's
  // object keeps its earlier state, so the returned text has to be checked before the object is
  // used.
  if (out) *out = v;
  auto enc = EncodeText(v);
  // The "encode: " prefix keeps a value that decoded but can't be written apart from a decode
  // error.
  return enc ? *enc : "encode: " + enc.error().Message();
}

// The rows pin rules that differ by action. An empty action is accepted beside "outbound" and is
// not written back, while both fragment kinds together fail under "route-options" but pass on a
// plain outbound rule. A list such as [80,"x"] reports two errors joined by "|", one for reading
// it as a single port and one for reading its elements.
TEST(RuleTest, RouteRulesAndActions) {
  // Outputs are compared as exact text, so key order matters: the sniff row gives "sniffer" first
  // but expects "override_destination" first. A "rewrite_ttl" of 0 must survive, because the field
  // is optional and a set zero differs from an absent one.
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"domain":"a.com","outbound":"proxy"})", R"({"domain":"a.com","outbound":"proxy"})"},
      {R"({"action":"","outbound":"proxy"})", R"({"outbound":"proxy"})"},
      {R"({"action":"reject"})", R"({"action":"reject"})"},
      {R"({"action":"reject","method":"drop"})", R"({"action":"reject","method":"drop"})"},
      {R"({"action":"reject","method":"drop","no_drop":true})",
       "no_drop is not available in current context"},
      {R"({"action":"reject","method":"DROP"})", "unknown reject method: DROP"},
      {R"({"protocol":"dns","action":"hijack-dns"})",
       R"({"protocol":"dns","action":"hijack-dns"})"},
      {R"({"action":"hijack-dns","outbound":"x"})", "json: unknown field \"outbound\""},
      {R"({"action":"route-options"})", "empty route option action"},
      {R"({"action":"route-options","tls_fragment":true,"tls_record_fragment":true})",
       "`tls_fragment` and `tls_record_fragment` are mutually exclusive"},
      {R"({"outbound":"p","tls_fragment":true,"tls_record_fragment":true})",
       R"({"outbound":"p","tls_fragment":true,"tls_record_fragment":true})"},
      {R"({"action":"route-options","fallback_delay":300})",
       R"({"action":"route-options","fallback_delay":300})"},
      {R"({"action":"route-options","fallback_delay":"300ms"})",
       "json: cannot unmarshal string into field fallback_delay of type uint32"},
      {R"({"action":"direct","detour":"x"})", "detour is not available in the current context"},
      {R"({"action":"direct"})", R"({"action":"direct"})"},
      {R"({"action":"sniff","sniffer":["http","tls"],"override_destination":true})",
       R"({"action":"sniff","override_destination":true,"sniffer":["http","tls"]})"},
      {R"({"action":"resolve","rewrite_ttl":0})", R"({"action":"resolve","rewrite_ttl":0})"},
      {R"({"action":"teleport"})", "unknown rule action: teleport"},
      {R"({"domain":"a","bogus":1})", "json: unknown field \"bogus\""},
      {R"({"Domain":"a","outbound":"p"})", "json: unknown field \"Domain\""},
      {R"({"type":"x"})", "unknown rule type: x"},
      {R"({"type":"logical","mode":"and","rules":[{"port":443},{"network":"udp"}],
           "outbound":"p"})",
       R"({"type":"logical","mode":"and","rules":[{"port":443},{"network":"udp"}],)"
       R"("outbound":"p"})"},
      {R"({"port":[80,"x"]})",
       "(json: cannot unmarshal array into value of type uint16 | json: cannot unmarshal "
       "string into value of type uint16)"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the input is printed to identify the
  // failing row.
  for (const auto& c : cases) EXPECT_EQ(Through<Rule>(c.in), c.out) << c.in;

  Rule direct;
  // Only the first character matters here: an encoded rule opens with "{", which none of the error
  // texts in the table do. ASSERT stops the test before descriptions are taken from a rule that
  // was not filled.
  ASSERT_EQ(Through<Rule>(R"({"action":"direct","routing_mark":"0x10","reuse_addr":true,
                             "udp_fragment":false,"connect_timeout":"5s"})",
                          &direct)
                .substr(0, 1),
            "{");
  // The order belongs to Descriptions(), not to the input, where udp_fragment stands before
  // connect_timeout. A plain flag appears by name alone, while udp_fragment shows its value
  // because an explicit false is a set option.
  EXPECT_EQ(direct.default_options.action.direct_options.Descriptions(),
            (std::vector<std::string>{"routing_mark=0x10", "reuse_addr", "connect_timeout=5s",
                                      "udp_fragment=false"}));
  Rule r;
  ASSERT_TRUE(DecodeText(R"({"outbound":"p"})", r));
  EXPECT_TRUE(r.IsValid());
  // With only the type set there is neither a match key nor an outbound, so the rule must not
  // count as valid.
  Rule built;
  built.type = "default";
  EXPECT_FALSE(built.IsValid());
}

// With no type given, a set holds its rules inline and drops "format". For local and remote sets
// the format may come from the extension, which is compared case-sensitively: "x.srs?v=1" passes,
// "x.SRS" does not. A derived format is not written back. Durations are normalized, so "1d"
// returns as "24h0m0s".
TEST(RuleTest, HeadlessRulesAndRuleSets) {
  struct {
    std::string in;
    std::string out;
  } sets[] = {
      {R"({"tag":"a","rules":[{"domain_suffix":".cn"}]})",
       R"({"tag":"a","rules":[{"domain_suffix":".cn"}]})"},
      {R"({"tag":"a","format":"binary","rules":[]})", R"({"tag":"a"})"},
      {R"({"rules":[]})", "missing tag"},
      {R"({"type":"local","tag":"g","path":"/etc/geo.json"})",
       R"({"type":"local","tag":"g","path":"/etc/geo.json"})"},
      {R"({"type":"local","tag":"g","path":"/etc/x.d/geo"})", "missing format"},
      {R"({"type":"local","tag":"g","path":"geoip:cn","format":"binary"})",
       R"({"type":"local","tag":"g","format":"binary","path":"geoip:cn"})"},
      {R"({"type":"remote","tag":"r","url":"https://e.com/x.srs?v=1"})",
       R"({"type":"remote","tag":"r","url":"https://e.com/x.srs?v=1"})"},
      {R"({"type":"remote","tag":"r","url":"https://e.com/x.SRS"})", "missing format"},
      {R"({"type":"remote","tag":"r","url":"u","format":"yaml"})", "unknown rule-set format: yaml"},
      {R"({"type":"cloud","tag":"r"})", "unknown rule-set type: cloud"},
      {R"({"tag":"a","rules":[{"inbound":"x"}]})", "json: unknown field \"inbound\""},
      {R"({"type":"remote","tag":"r","url":"u.json","update_interval":"1d"})",
       R"({"type":"remote","tag":"r","url":"u.json","update_interval":"24h0m0s"})"},
  };
  for (const auto& c : sets) EXPECT_EQ(Through<RuleSet>(c.in), c.out) << c.in;

  // The query is ignored, so ".srs" is still found before "?q=1".
  EXPECT_EQ(DefaultRuleSetFormat("https://x/a.srs?q=1"), "binary");
  // A dot in a directory name is no extension. The empty result corresponds to the "missing
  // format" row above.
  EXPECT_EQ(DefaultRuleSetFormat("/a.b/c"), "");

  auto file = ReadSourceRuleSet(R"({"version":2,"rules":[{"domain":"a"}]})");
  // The lines below dereference the result, so a failed read has to end the test here.
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Upgrade()->rules.size(), 1u);
  EXPECT_FALSE(file->raw_message.empty());
  EXPECT_EQ(ReadSourceRuleSet(R"({"version":4})").error().Message(), "unknown rule-set version: 4");
  // An absent version has its own message, unlike the default-built object below, whose version 0
  // is only rejected by Upgrade().
  EXPECT_EQ(ReadSourceRuleSet(R"({"rules":[]})").error().Message(), "missing rule-set version");
  PlainRuleSetCompat binary;
  EXPECT_EQ(binary.Upgrade().error().Message(), "unknown rule-set version: 0");

  // Decoding and validity are separate steps: both texts decode without error, yet neither rule
  // has a condition to match on.
  HeadlessRule invert_only, logical_empty;
  ASSERT_TRUE(DecodeText(R"({"invert":true})", invert_only));
  EXPECT_FALSE(invert_only.IsValid());
  ASSERT_TRUE(DecodeText(R"({"type":"logical","mode":"or","rules":[]})", logical_empty));
  EXPECT_FALSE(logical_empty.IsValid());
  HeadlessRule with_matcher;
  // The matcher alone makes the rule valid although no match key is set, so validity can't rest on
  // the textual keys only.
  with_matcher.default_options.domain_matcher = std::make_shared<int>(1);
  EXPECT_TRUE(with_matcher.IsValid());
}

}  // namespace
}  // namespace pelorix::option
