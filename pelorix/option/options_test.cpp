/*
 * Decodes whole configuration documents from JSON text and checks the result three ways: by
 * reading decoded fields, by comparing encoded text, and by comparing complete error messages. The
 * fixture owns the built-in registries and a context that refers to them, and its helpers pass the
 * text through Options::UnmarshalJSONContext with that context. A test that needs a logger or a
 * collector of deprecation notes puts it into the context before it decodes. The last test uses an
 * empty context instead, to see which registry is asked for first.
 */
#include "pelorix/option/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelorix/experimental/deprecated/deprecated.h"
#include "pelorix/log/log.h"

namespace pelorix::option {
namespace {

// Records note names in the order they arrive and does not filter repeats, so a note reported
// twice would show up twice in the comparison.
struct Notes : experimental::deprecated::Manager {
  void ReportDeprecated(const experimental::deprecated::Note& n) override {
    names.emplace_back(n.name);
  }
  std::vector<std::string> names;
};

// GoogleTest builds a new fixture for each test, so a logger or collector set in `ctx_` by one
// test does not reach another.
class OptionsTest : public ::testing::Test {
 protected:
  // Returns the status instead of asserting, so the same helper serves documents that must decode
  // and documents that must fail.
  kit::Status Decode(std::string_view text, Options& out) {
    return out.UnmarshalJSONContext(ctx_, text);
  }
  // Success is turned into the text "<ok>", because error() is only meaningful on a failed status;
  // a case that wrongly decodes then fails with a readable comparison.
  std::string Error(std::string_view text) {
    Options o;
    auto st = Decode(text, o);
    return st ? std::string("<ok>") : st.error().Message();
  }
  // Must stay declared before `ctx_`: members are initialized in declaration order, and the
  // context refers to these registries, which have to outlive it.
  BuiltinRegistries registries_;
  DecodeContext ctx_ = registries_.Context();
};

TEST_F(OptionsTest, RealisticDocumentDecodesAndEncodesCanonically) {
  Options o;
  // The port is written 1080.0 on purpose: a number with a zero fraction still fits an integer
  // field, while 1080.5 is refused in DocumentErrors. The tun address is a bare string and has to
  // come out as a list of one.
  auto st = Decode(R"({
    "log": {"level": "info", "timestamp": true},
    "dns": {"servers": [{"type": "udp", "tag": "dns-direct", "server": "1.1.1.1"}],
            "final": "dns-direct"},
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 1080.0},
                 {"type": "tun", "tag": "tun-in", "address": "172.19.0.1/30", "auto_route": true,
                  "stack": "gvisor"}],
    "outbounds": [{"type": "direct", "tag": "direct"},
                  {"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": 20808}],
    "route": {"rules": [{"action": "sniff", "sniffer": ["http", "tls"]},
                        {"protocol": "dns", "action": "hijack-dns"},
                        {"ip_is_private": true, "outbound": "direct"}],
              "final": "proxy", "auto_detect_interface": true}
  })",
                   o);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(o.inbounds.size(), 2u);
  // "mixed" has no record of its own but shares HTTPMixedInboundOptions with "http". The null
  // check after it stops the test before the pointer is used.
  auto* mixed = o.inbounds[0].options.As<HTTPMixedInboundOptions>();
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(mixed->listen.listen_port, 1080);
  EXPECT_EQ(mixed->listen.listen->String(), "127.0.0.1");
  auto* tun = o.inbounds[1].options.As<TunInboundOptions>();
  ASSERT_NE(tun, nullptr);
  EXPECT_EQ(tun->address.size(), 1u);
  EXPECT_EQ(o.outbounds[1].type, "socks");
  EXPECT_EQ(o.route->rules[0].default_options.action.action, "sniff");
  // This rule names no action, only an outbound. It reads as "route", and the outbound lands in
  // the route options of the action.
  EXPECT_EQ(o.route->rules[2].default_options.action.action, "route");
  EXPECT_EQ(o.route->rules[2].default_options.action.route_options.outbound, "direct");
  EXPECT_FALSE(o.raw_message.empty());

  auto text = o.MarshalJSON();
  ASSERT_TRUE(text) << text.error().Message();
  // The encoded text has no spaces, and fields left at their defaults are omitted, so a plain
  // direct outbound shrinks to its type and tag.
  EXPECT_NE(text->find(R"({"type":"direct","tag":"direct"})"), std::string::npos) << *text;
  // The implied "route" action is not written out, so the rule comes back in the short form it was
  // given in.
  EXPECT_NE(text->find(R"({"ip_is_private":true,"outbound":"direct"})"), std::string::npos);
  EXPECT_NE(text->find(R"({"protocol":"dns","action":"hijack-dns"})"), std::string::npos);
  Options again;
  ASSERT_TRUE(Decode(*text, again));
  // Compares the second encoding with the first, not with the input, whose spacing and number
  // forms are not kept.
  EXPECT_EQ(*again.MarshalJSON(), *text);
}

TEST_F(OptionsTest, DocumentErrors) {
  // Outbounds and endpoints share one set of tags, and an entry without a tag counts under its
  // index in its own list. In the third case the untagged block outbound is at index 1 and so
  // collides with the explicit tag "1"; in the fourth, an outbound and an endpoint both stand at
  // index 0.
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"outbounds": [{"tag": "x"}]})", "unknown outbound type: "},
      {R"({"services": [{"type": "x"}]})", "unknown service type: x"},
      {R"({"outbounds": [{"type": "direct", "tag": "1"}, {"type": "block"}]})",
       "duplicate outbound/endpoint tag: 1"},
      {R"({"outbounds": [{"type": "block"}], "endpoints": [{"type": "wireguard",
           "address": "10.0.0.2/32", "private_key": "k"}]})",
       "duplicate outbound/endpoint tag: 0"},
      {R"({"inbounds": [{"type": "mixed", "tag": "a"}, {"type": "socks", "tag": "a"}]})",
       "duplicate inbound tag: a"},
      {R"({"outbounds": [{"Type": "block", "type": "block"}]})", "json: unknown field \"Type\""},
      {R"({"outbounds": [{"type": "block", "server": "x"}]})", "json: unknown field \"server\""},
      {R"({"log": {"level": "info", "colour": true}})", "json: unknown field \"colour\""},
      {R"({"bogus": 1})", "json: unknown field \"bogus\""},
      {R"({"outbounds": [{"type": "socks", "server": "h", "tls": {}}]})",
       "json: unknown field \"tls\""},
      {R"({"outbounds": [{"type": "http", "server": "h", "tls": {"enabled": true, "x": 1}}]})",
       "json: unknown field \"x\""},
      {R"({"inbounds": [{"type": "socks", "users": {"Username": "a"}}]})",
       "json: cannot unmarshal object into field users of type array"},
      {R"({"log": {"disabled": "yes"}})",
       "json: cannot unmarshal string into field disabled of type bool"},
      {R"({"inbounds": [{"type": "mixed", "listen_port": 1080.5}]})",
       "json: cannot unmarshal number 1080.5 into field listen_port of type uint16"},
      {R"({"inbounds": [{"type": "mixed", "listen_port": -1}]})",
       "json: cannot unmarshal number -1 into field listen_port of type uint16"},
      {R"({"inbounds": [{"type": "mixed", "listen_port": 65536}]})",
       "json: cannot unmarshal number 65536 into field listen_port of type uint16"},
      // The first remembered error wins over later ones; an ending error wins over both.
      {R"({"bogus": 1, "log": {"disabled": "yes"}})", "json: unknown field \"bogus\""},
      {R"({"bogus": 1, "outbounds": [{"type": "nope"}]})", "unknown outbound type: nope"},
      {R"({"log": 5})", "json: cannot unmarshal number 5 into field log of type object"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error(c.doc), c.error) << c.doc;
}

TEST_F(OptionsTest, LenientAndSpecialSections) {
  Options o;
  ASSERT_TRUE(Decode(R"({"certificate": {"bogus": 1}})", o));
  // The unknown key inside `certificate` is dropped without an error, unlike in `log`, and the
  // store falls back to "system". That default is not written back, yet the section itself
  // survives as an empty object.
  EXPECT_EQ(o.certificate->store, "system");
  EXPECT_EQ(*o.MarshalJSON(), R"({"certificate":{}})");
  // Decoding into an object already in use must clear what the previous document left there.
  ASSERT_TRUE(Decode("{}", o));
  EXPECT_FALSE(o.certificate);
  // An inbound and an outbound may share a tag; two untagged outbounds never collide.
  EXPECT_EQ(Error(R"({"inbounds": [{"type": "mixed", "tag": "proxy"}],
                      "outbounds": [{"type": "block", "tag": "proxy"}, {"type": "block"},
                                    {"type": "block"}]})"),
            "<ok>");
  // Keys match without regard to case; a repeated key keeps its last value.
  ASSERT_TRUE(Decode(R"({"LOG": {"Level": "warn", "level": "debug"}})", o));
  EXPECT_EQ(o.log->level, "debug");
  // null leaves optional records absent.
  ASSERT_TRUE(Decode(R"({"log": null, "route": {"final": null}})", o));
  EXPECT_FALSE(o.log);
  // A null string key leaves the string empty, while the section around it is still present.
  EXPECT_EQ(o.route->final, "");
}

TEST_F(OptionsTest, TrailingTextIsIgnoredWithWarning) {
  // Declared before the factory, so it is destroyed after it; the writer lambda holds a reference
  // to this string.
  std::string out;
  auto factory = log::New({.log = {.disable_color = true},
                           .default_writer = [&](std::string_view l) { out.append(l); }});
  ctx_.logger = (*factory)->Logger();
  Options o;
  // Only the first JSON value is decoded. The second object would fail as an unknown key if it
  // were read, and the last word is not JSON at all.
  ASSERT_TRUE(Decode(R"({"log": {"level": "info"}} {"second": true} garbage)", o));
  EXPECT_EQ(o.log->level, "info");
  EXPECT_NE(out.find("WARN"), std::string::npos);
  // Text that stops inside the first value is still an error; the leniency covers only what
  // follows a complete value.
  EXPECT_NE(Error("{\"log\": "), "<ok>");
}

TEST_F(OptionsTest, DeprecationNotes) {
  Notes notes;
  ctx_.deprecated = &notes;
  Options o;
  ASSERT_TRUE(Decode(R"({"inbounds": [{"type": "mixed", "sniff": true},
                                       {"type": "tun", "sniff": true}],
                         "outbounds": [{"type": "dns", "tag": "d"},
                                       {"type": "direct", "override_port": 53}]})",
                     o));
  // Two inbounds set `sniff`, yet "inbound-options" is expected once. The direct outbound sets
  // only the port, which is enough for the third note.
  EXPECT_EQ(notes.names, (std::vector<std::string>{"inbound-options", "special-outbounds",
                                                   "destination-override-fields"}));
  // Deprecated keys are reported but still take effect in the decoded record.
  EXPECT_EQ(o.outbounds[1].options.As<DirectOutboundOptions>()->override_port, 53);
}

TEST_F(OptionsTest, MissingRegistries) {
  DecodeContext empty;
  Options o;
  // Each document holds one kind of typed object, so each call fails on the registry for that
  // kind. The wording differs between kinds, "options" for outbounds and "fields" for inbounds,
  // and is compared exactly.
  auto st = o.UnmarshalJSONContext(empty, R"({"outbounds": [{"type": "direct"}]})");
  EXPECT_EQ(st.error().Message(), "missing outbound options registry in context");
  st = o.UnmarshalJSONContext(empty, R"({"inbounds": [{"type": "direct"}]})");
  EXPECT_EQ(st.error().Message(), "missing inbound fields registry in context");
  st = o.UnmarshalJSONContext(empty, R"({"dns": {"servers": [{"type": "udp"}]}})");
  EXPECT_EQ(st.error().Message(), "missing DNS transport options registry in context");
}

}  // namespace
}  // namespace pelorix::option
