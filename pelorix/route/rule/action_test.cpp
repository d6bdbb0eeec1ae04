/*
 * Checks rule actions from configuration text through to the finished object. The table cases
 * start as JSON that a helper decodes into options; NewRuleAction or NewDNSRuleAction turns these
 * into an action whose type name and description are compared with literals. Tests of rejects,
 * sniffer lists and predefined replies also construct the concrete classes directly. The flood
 * tests share a hand-moved clock and a recording logger with the action, so the time window and
 * the log lines can be checked without waiting.
 */
#include "pelorix/route/rule/action.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kit/async/clock.h"
#include "kit/async/context.h"
#include "kit/dns/text.h"
#include "pelorix/option/codec.h"
#include "pelorix/option/rule.h"

namespace pelorix::route::rule {
namespace {

// Records every line at every level.
class RecordingLogger : public log::ContextLogger {
 public:
  // The context is ignored; level and text are kept as a pair so that tests can check both.
  kit::Error Log(const log::Context&, log::Level level, std::string message) override {
    std::lock_guard lock(mu);
    lines.push_back({level, std::move(message)});
    return {};
  }
  // Counts exact matches of the whole message, so a line that merely contains the text does not
  // count.
  size_t Count(std::string_view text) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.second == text ? 1 : 0;
    return n;
  }
  std::mutex mu;
  std::vector<std::pair<log::Level, std::string>> lines;

 protected:
  // Reports each level as enabled; otherwise the debug lines that the flood test counts could be
  // filtered out before they reach Log.
  bool Enabled(const log::Context&, log::Level) const override { return true; }
};

// The action of a default rule object that has no match keys.
option::RuleAction RouteAction(std::string_view json) {
  option::Rule rule;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
  // After a decoding failure the test goes on with whatever action the rule holds.
  auto st = option::DecodeText(json, rule);
  EXPECT_TRUE(st) << json << ": " << st.error().Message();
  return rule.default_options.action;
}

// The DNS counterpart of RouteAction. A rule text without an "action" key is accepted too and, as
// the DNS cases show, ends up as a "route" action.
option::DNSRuleAction DNSAction(std::string_view json) {
  option::DNSRule rule;
  auto st = option::DecodeText(json, rule);
  EXPECT_TRUE(st) << json << ": " << st.error().Message();
  return rule.default_options.action;
}

TEST(RuleActionTest, RouteActionTexts) {
  struct Case {
    std::string json;
    std::string type;
    std::string text;
  };
  // Points worth keeping when a case is added: a bare number for a delay counts nanoseconds, so
  // 300 prints as "300ns"; udp_timeout shows its key without the value; no_drop leaves the text at
  // "reject"; a single string is accepted where a list of sniffers is expected. The long
  // route-options case pins the order of the descriptions.
  const std::vector<Case> cases = {
      {R"({"action":"route","outbound":"proxy"})", "route", "route(proxy)"},
      {R"({"action":"route","outbound":"proxy","udp_connect":true})", "route",
       "route(proxy,udp-connect)"},
      {R"({"action":"route","outbound":"proxy","udp_timeout":"5m"})", "route",
       "route(proxy,udp-timeout)"},
      {R"({"action":"route-options","override_port":443})", "route-options",
       "route-options(override-port=443)"},
      {R"({"action":"route-options","fallback_delay":300})", "route-options",
       "route-options(fallback-delay=300ns)"},
      {R"({"action":"route-options","override_address":"[2001:db8::1]","override_port":53,)"
       R"("network_strategy":"hybrid","udp_disable_domain_unmapping":true,"udp_connect":true,)"
       R"("udp_timeout":"1m","tls_fragment":true,"tls_fragment_fallback_delay":"1s"})",
       "route-options",
       "route-options(override-address=2001:db8::1,override-port=53,network-strategy=hybrid,"
       "udp-disable-domain-unmapping,udp-connect,udp-timeout,tls-fragment,"
       "tls-fragment-fallback-delay=1s)"},
      {R"({"action":"route-options","override_address":"example.org","tls_record_fragment":true})",
       "route-options", "route-options(override-address=example.org,tls-record-fragment)"},
      {R"({"action":"reject"})", "reject", "reject"},
      {R"({"action":"reject","method":"drop"})", "reject", "reject(drop)"},
      {R"({"action":"reject","no_drop":true})", "reject", "reject"},
      {R"({"action":"hijack-dns"})", "hijack-dns", "hijack-dns"},
      {R"({"action":"sniff"})", "sniff", "sniff"},
      {R"({"action":"sniff","sniffer":["tls","quic"]})", "sniff", "sniff(tls,quic)"},
      {R"({"action":"sniff","timeout":"1s"})", "sniff", "sniff(1s)"},
      {R"({"action":"sniff","sniffer":"http","timeout":"500ms"})", "sniff", "sniff(http,500ms)"},
      {R"({"action":"resolve"})", "resolve", "resolve"},
      {R"({"action":"resolve","strategy":"ipv4_only"})", "resolve", "resolve(ipv4_only)"},
      {R"({"action":"resolve","server":"local","strategy":"prefer_ipv6","disable_cache":true,)"
       R"("rewrite_ttl":60,"client_subnet":"192.0.2.0/24"})",
       "resolve",
       "resolve(local,prefer_ipv6,disable_cache,rewrite_ttl=60,client_subnet=192.0.2.0/24)"},
  };
  auto ctx = kit::async::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto action = NewRuleAction(ctx, nullptr, RouteAction(c.json));
    // Two checks are needed: the first that building succeeded, the second that the pointer is
    // set, since an empty action name succeeds with a null pointer.
    ASSERT_TRUE(action) << action.error().Message();
    ASSERT_TRUE(*action);
    EXPECT_EQ((*action)->Type(), c.type);
    EXPECT_EQ((*action)->String(), c.text);
  }
}

// Looks at the stored values instead of the text, because the text leaves some out, such as the
// length of the UDP timeout.
TEST(RuleActionTest, RouteOptionsFields) {
  auto ctx = kit::async::Context::Background();
  auto action = NewRuleAction(
      ctx, nullptr,
      RouteAction(R"({"action":"route","outbound":"proxy","override_address":"1.2.3.4",)"
                  R"("udp_timeout":"30s","fallback_delay":300})"));
  ASSERT_TRUE(action);
  // The factory returns the base pointer, so the concrete fields are reached by a cast, which
  // gives null if the wrong class was built.
  auto* route = dynamic_cast<const RuleActionRoute*>(action->get());
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->outbound, "proxy");
  EXPECT_TRUE(route->override_address.IsIp());
  // The address is stored with port 0; a port override lives in its own field, override_port.
  EXPECT_EQ(route->override_address.Port(), 0);
  EXPECT_EQ(route->udp_timeout, std::chrono::seconds(30));
  // The unitless 300 in the JSON arrives as 300 nanoseconds, not milliseconds.
  EXPECT_EQ(route->fallback_delay, std::chrono::nanoseconds(300));
  EXPECT_TRUE(route->network_type.empty());

  auto domain = NewRuleAction(
      ctx, nullptr, RouteAction(R"({"action":"route-options","override_address":"example.org"})"));
  ASSERT_TRUE(domain);
  // This cast would also succeed for a "route" action, since RuleActionRoute derives from
  // RuleActionRouteOptions.
  auto* opts = dynamic_cast<const RuleActionRouteOptions*>(domain->get());
  ASSERT_NE(opts, nullptr);
  EXPECT_TRUE(opts->override_address.IsFqdn());
  EXPECT_EQ(opts->override_address.Fqdn(), "example.org");
}

// An empty action name is not an error: both factories succeed and hand back null. Callers
// therefore have to test the pointer as well as the result.
TEST(RuleActionTest, EmptyActionIsNone) {
  auto action = NewRuleAction(kit::async::Context::Background(), nullptr, option::RuleAction{});
  ASSERT_TRUE(action);
  EXPECT_EQ(*action, nullptr);
  auto dns = NewDNSRuleAction(nullptr, option::DNSRuleAction{});
  ASSERT_TRUE(dns);
  EXPECT_EQ(*dns, nullptr);
}

// The options are filled in by hand so that the factories' own name check is reached without going
// through the decoder.
TEST(RuleActionTest, UnknownNamesFail) {
  option::RuleAction a;
  a.action = "teleport";
  auto r = NewRuleAction(kit::async::Context::Background(), nullptr, a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown rule action: teleport");
  option::DNSRuleAction d;
  // "sniff" is a valid route action but not a DNS action, which shows that the two factories
  // accept different sets of names.
  d.action = "sniff";
  auto dr = NewDNSRuleAction(nullptr, d);
  ASSERT_FALSE(dr);
  EXPECT_EQ(dr.error().Message(), "unknown rule action: sniff");
}

TEST(RuleActionTest, DirectActionDescription) {
  struct Case {
    std::string json;
    std::string text;
  };
  // The summary names at most two dialer options. With bind_interface, reuse_addr and
  // tcp_fast_open set, the third is replaced by "...", giving
  // "(bind_interface=lo,reuse_addr,...)".
  const std::vector<Case> cases = {
      {R"({"action":"direct"})", "direct"},
      {R"({"action":"direct","bind_interface":"lo"})", "direct(bind_interface=lo)"},
      {R"({"action":"direct","bind_interface":"lo","reuse_addr":true})",
       "direct(bind_interface=lo,reuse_addr)"},
      {R"({"action":"direct","bind_interface":"lo","reuse_addr":true,"tcp_fast_open":true})",
       "direct(bind_interface=lo,reuse_addr,...)"},
  };
  auto ctx = kit::async::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto action = NewRuleAction(ctx, nullptr, RouteAction(c.json));
    ASSERT_TRUE(action) << action.error().Message();
    EXPECT_EQ((*action)->Type(), "direct");
    EXPECT_EQ((*action)->String(), c.text);
    auto* direct = dynamic_cast<const RuleActionDirect*>(action->get());
    ASSERT_NE(direct, nullptr);
    // A dialer is expected even in the first case, where no dialer option is set.
    EXPECT_NE(direct->dialer, nullptr);
  }
}

TEST(RuleActionTest, SnifferLists) {
  struct Case {
    std::vector<std::string> names;
    std::vector<Sniffer> stream;
    std::vector<Sniffer> packet;
  };
  // One name can fill both lists: "dns" adds a stream and a packet sniffer, "bittorrent" one
  // stream and two packet sniffers. Order follows the configured names, not the enum, so
  // "ssh","rdp" yields kSSH before kRDP. A repeated name is kept twice, and no names leave both
  // lists empty, which the router takes as its defaults.
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{"tls", "quic"}, {Sniffer::kTLSClientHello}, {Sniffer::kQUICClientHello}},
      {{"http"}, {Sniffer::kHTTPHost}, {}},
      {{"dns"}, {Sniffer::kStreamDomainNameQuery}, {Sniffer::kDomainNameQuery}},
      {{"bittorrent"}, {Sniffer::kBitTorrent}, {Sniffer::kUTP, Sniffer::kUDPTracker}},
      {{"dtls", "stun", "ntp"},
       {},
       {Sniffer::kDTLSRecord, Sniffer::kSTUNMessage, Sniffer::kNTP}},
      {{"ssh", "rdp"}, {Sniffer::kSSH, Sniffer::kRDP}, {}},
      {{"tls", "tls"}, {Sniffer::kTLSClientHello, Sniffer::kTLSClientHello}, {}},
  };
  for (const auto& c : cases) {
    RuleActionSniff a;
    a.sniffer_names = c.names;
    ASSERT_TRUE(BuildSniffers(a));
    EXPECT_EQ(a.stream_sniffers, c.stream);
    EXPECT_EQ(a.packet_sniffers, c.packet);
  }

  option::RuleAction bad;
  bad.action = "sniff";
  // "tls" is known and "smtp" is not, so one bad name after a good one is enough to fail the whole
  // action, and the error names the bad one.
  bad.sniff_options.sniffer = {"tls", "smtp"};
  auto r = NewRuleAction(kit::async::Context::Background(), nullptr, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown sniffer: smtp");
}

// Callers see the same text, "rejected", for both kinds of reject; the difference lies in the
// cause inside the payload. That is why the checks go through AsRejected and IsRejectedDrop
// instead of comparing messages.
TEST(RuleActionTest, RejectedErrorCarriesItsCause) {
  // Both the logger and the context may be null, as they are here.
  RuleActionReject drop("drop", false, nullptr);
  kit::Error e = drop.Error(nullptr);
  EXPECT_EQ(e.Message(), "rejected");
  ASSERT_NE(AsRejected(e), nullptr);
  EXPECT_TRUE(kit::Is(AsRejected(e)->cause, ErrDrop));
  EXPECT_EQ(AsRejected(e)->cause.Message(), "drop connections by rule");
  EXPECT_TRUE(IsRejectedDrop(e));
  // Wrapped by a caller, still recognised.
  EXPECT_TRUE(IsRejectedDrop(kit::Wrapf(e, "route")));

  RuleActionReject refuse("default", false, nullptr);
  kit::Error r = refuse.Error(nullptr);
  EXPECT_EQ(r.Message(), "rejected");
  ASSERT_NE(AsRejected(r), nullptr);
  EXPECT_FALSE(IsRejectedDrop(r));
  // Matched by error code, so the check does not depend on the wording of the message.
  EXPECT_TRUE(kit::IsCode(AsRejected(r)->cause, std::errc::connection_refused));
  EXPECT_EQ(AsRejected(r)->cause.Message(), "connection refused");

  // An error that did not come from a reject gives null, so AsRejected can be used to probe errors
  // of unknown origin.
  EXPECT_EQ(AsRejected(kit::Error("other")), nullptr);
}

// 50 rejects within 30 s are refused; from the 51st on they are dropped, each with one debug
// line; once fewer than 51 lie within the window, refusals come back.
TEST(RuleActionTest, RejectFloodTurnsIntoDrops) {
  // This clock moves when the test advances it, so the 30-second window is exact and the test does
  // not sleep.
  auto clock = std::make_shared<kit::async::ManualClock>();
  auto logger = std::make_shared<RecordingLogger>();
  RuleActionReject reject("default", false, logger, clock);
  auto ctx = kit::async::Context::Background();
  // The rejects fall at 0.0 s, 0.1 s and so on up to 4.9 s, and the last step leaves the clock at
  // 5.0 s. Fifty is the highest count that is still refused.
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(IsRejectedDrop(reject.Error(ctx))) << i;
    clock->Advance(std::chrono::milliseconds(100));
  }
  // The 51st reject, at 5.0 s: the fifty before it are still inside the window, and 51 is more
  // than 50, so it becomes a drop.
  EXPECT_TRUE(IsRejectedDrop(reject.Error(ctx)));
  EXPECT_TRUE(IsRejectedDrop(reject.Error(ctx)));
  EXPECT_EQ(logger->Count("dropped due to flooding"), 2u);
  // Without a context the drop is not logged.
  EXPECT_TRUE(IsRejectedDrop(reject.Error(nullptr)));
  EXPECT_EQ(logger->Count("dropped due to flooding"), 2u);
  for (const auto& l : logger->lines) EXPECT_EQ(l.first, log::kLevelDebug);

  // The clock goes from 5.0 s to 36.0 s. The newest earlier reject is now 31 s old, so the window
  // holds just the new one and the answer is a refusal again.
  clock->Advance(std::chrono::seconds(31));
  EXPECT_FALSE(IsRejectedDrop(reject.Error(ctx)));
}

// Covers the two settings that bypass the flood counter: no_drop keeps refusing, and method "drop"
// drops from the first reject.
TEST(RuleActionTest, RejectNoDropAndDropNeverCount) {
  auto clock = std::make_shared<kit::async::ManualClock>();
  auto logger = std::make_shared<RecordingLogger>();
  RuleActionReject no_drop("default", true, logger, clock);
  RuleActionReject drop("drop", false, logger, clock);
  auto ctx = kit::async::Context::Background();
  // Sixty rounds without moving the clock put 60 rejects at one instant, well past the limit of
  // 50.
  for (int i = 0; i < 60; ++i) {
    EXPECT_FALSE(IsRejectedDrop(no_drop.Error(ctx))) << i;
    EXPECT_TRUE(IsRejectedDrop(drop.Error(ctx))) << i;
  }
  // The drops of method "drop" are intended by the configuration, not caused by flooding, so they
  // leave no log line.
  EXPECT_TRUE(logger->lines.empty());
}

TEST(RuleActionTest, DNSActionTexts) {
  struct Case {
    std::string json;
    std::string type;
    std::string text;
  };
  // The strategy is absent from the text of a DNS route, so the second case prints the server
  // alone. Keys are written with dashes here, unlike the underscores of "resolve". The rcode may
  // be given as a name or a number: "NXDOMAIN" and 3 print alike, and a missing one prints
  // NOERROR. Record fields are separated by tabs.
  const std::vector<Case> cases = {
      {R"({"action":"route","server":"dns-direct"})", "route", "route(dns-direct)"},
      {R"({"server":"dns-direct","strategy":"ipv4_only"})", "route", "route(dns-direct)"},
      {R"({"server":"remote","disable_cache":true,"rewrite_ttl":30,)"
       R"("client_subnet":"198.51.100.0/24"})",
       "route", "route(remote,disable-cache,rewrite-ttl=30,client-subnet=198.51.100.0/24)"},
      {R"({"action":"route-options","disable_cache":true})", "route-options",
       "route-options(disable-cache)"},
      {R"({"action":"reject"})", "reject", "reject"},
      {R"({"action":"reject","method":"drop"})", "reject", "reject(drop)"},
      {R"({"action":"predefined","rcode":"NXDOMAIN"})", "predefined", "predefined(NXDOMAIN)"},
      {R"({"action":"predefined","rcode":3})", "predefined", "predefined(NXDOMAIN)"},
      {R"({"action":"predefined"})", "predefined", "predefined(NOERROR)"},
      {R"({"action":"predefined","answer":["example.org. 60 IN A 192.0.2.1"],)"
       R"("ns":"example.org. 60 IN NS ns.example.org."})",
       "predefined",
       "predefined(NOERROR,example.org.\t60\tIN\tA\t192.0.2.1,"
       "example.org.\t60\tIN\tNS\tns.example.org.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto action = NewDNSRuleAction(nullptr, DNSAction(c.json));
    ASSERT_TRUE(action) << action.error().Message();
    ASSERT_TRUE(*action);
    EXPECT_EQ((*action)->Type(), c.type);
    EXPECT_EQ((*action)->String(), c.text);
  }
  // Built directly to pin the text without parts: the brackets stay, unlike "resolve" or "sniff",
  // which drop them when nothing is set.
  RuleActionDNSRouteOptions empty;
  EXPECT_EQ(empty.String(), "route-options()");
}

// Parses one line of zone-file text, which must hold a valid record: the result is unwrapped first
// and then the record inside it.
kit::dns::RR Record(std::string_view text) {
  auto rr = kit::dns::ParseRecord(text);
  EXPECT_TRUE(rr && *rr) << text;
  return **rr;
}

// Builds a query with a single question; the name must be fully qualified, with its final dot, to
// be comparable with record owners.
kit::dns::Msg QueryMsg(uint16_t id, std::string name) {
  kit::dns::Msg m;
  m.id = id;
  m.question.push_back({std::move(name), 1, kit::dns::kClassIN});
  return m;
}

TEST(RuleActionTest, PredefinedResponse) {
  RuleActionPredefined a;
  a.rcode = 0;
  // The first owner without its star is ".example.com.", and names ending in that text are
  // answered under their own name. The second has no star and so keeps its owner for each
  // question.
  a.answer = {Record("*.example.com. 60 IN A 192.0.2.1"), Record("fixed.test. 60 IN A 192.0.2.2")};
  a.ns = {Record("* 60 IN NS ns.test.")};
  a.extra = {Record("*.other.test. 60 IN A 192.0.2.3")};

  struct Case {
    std::string qname;
    std::string answer_owner;
  };
  // "a.example.com." ends in ".example.com." and replaces the owner. "example.com." lacks the
  // leading dot, and the upper-case name differs byte for byte, so in both cases the record keeps
  // its star.
  const std::vector<Case> cases = {
      {"a.example.com.", "a.example.com."},
      {"example.com.", "*.example.com."},
      {"A.EXAMPLE.COM.", "*.example.com."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qname);
    kit::dns::Msg request = QueryMsg(0x4242, c.qname);
    // Cleared in the request yet expected in the reply, which proves that the flag is set by
    // Response and not copied.
    request.recursion_desired = false;
    kit::dns::Msg reply = a.Response(request);
    EXPECT_EQ(reply.id, 0x4242);
    EXPECT_TRUE(reply.response);
    EXPECT_TRUE(reply.authoritative);
    EXPECT_TRUE(reply.recursion_desired);
    EXPECT_TRUE(reply.recursion_available);
    EXPECT_EQ(reply.opcode, kit::dns::kOpcodeQuery);
    EXPECT_EQ(reply.rcode, 0);
    EXPECT_EQ(reply.question, request.question);
    ASSERT_EQ(reply.answer.size(), 2u);
    EXPECT_EQ(reply.answer[0].name, c.answer_owner);
    EXPECT_EQ(reply.answer[1].name, "fixed.test.");
    ASSERT_EQ(reply.ns.size(), 1u);
    EXPECT_EQ(reply.ns[0].name, c.qname);  // "*" alone fits every name
    ASSERT_EQ(reply.extra.size(), 1u);
    // No question here ends in ".other.test.", so this owner stays as configured; it also shows
    // that the extra list is filled.
    EXPECT_EQ(reply.extra[0].name, "*.other.test.");
  }
  // The configured records stay as they were.
  EXPECT_EQ(a.answer[0].name, "*.example.com.");

  // An rcode with no records is a complete reply: the code is passed on and the lists stay empty.
  RuleActionPredefined nx;
  nx.rcode = 3;
  kit::dns::Msg reply = nx.Response(QueryMsg(7, "missing.test."));
  EXPECT_EQ(reply.rcode, 3);
  EXPECT_TRUE(reply.answer.empty());
  EXPECT_EQ(nx.String(), "predefined(NXDOMAIN)");
}

}  // namespace
}  // namespace pelorix::route::rule
