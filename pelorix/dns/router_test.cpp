/*
 * Runs the router against fake upstreams that return fixed addresses and count their exchanges.
 * The fixture registers four of them with a fake manager, and Make decodes a DNS section, then
 * builds and starts a router on it. Synchronous helpers run the router's coroutines to the end.
 * Tests then judge the replies, the counters that show which server was asked, and the captured
 * log lines, while a manual clock drives expiry.
 */
#include "pelorix/dns/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "kit/async/clock.h"
#include "kit/async/runtime.h"
#include "kit/dns/types.h"
#include "pelorix/adapter/inbound_context.h"
#include "pelorix/adapter/services.h"
#include "pelorix/dns/msg.h"
#include "pelorix/option/codec.h"
#include "pelorix/option/dns.h"
#include "pelorix/route/rule/action.h"

namespace pelorix::dns {
namespace {

using kit::dns::Msg;
using kit::dns::Question;
using kit::dns::RR;
using Strings = std::vector<std::string>;

// The parse result is used untested, so the text must be a valid IPv4 address.
RR A(const std::string& name, uint32_t ttl, const std::string& addr) {
  auto ip = IpAddr::Parse(addr);
  return RR{name, kit::dns::kTypeA, kit::dns::kClassIN, ttl,
            kit::dns::RdataA{ip->Asio().to_v4().to_bytes()}};
}
RR AAAA(const std::string& name, uint32_t ttl, const std::string& addr) {
  auto ip = IpAddr::Parse(addr);
  return RR{name, kit::dns::kTypeAAAA, kit::dns::kClassIN, ttl,
            kit::dns::RdataAAAA{ip->Asio().to_v6().to_bytes()}};
}

// The default id of 42 is what the rule table expects back, which shows that replies carry the id
// of the query.
DNSMsgPtr RouterQuery(const std::string& name, uint16_t type, uint16_t id = 42) {
  auto m = std::make_shared<Msg>();
  m->id = id;
  m->recursion_desired = true;
  m->question.push_back(Question{name, type, kit::dns::kClassIN});
  return m;
}

// An upstream that answers every name with one address of the asked family (none for names
// starting with "empty."), TTL 300, and counts its exchanges.
class RouterFakeTransport final : public adapter::FakeIPTransport {
 public:
  // An empty address means that the transport has no record of that family, so it answers such a
  // question with an empty, successful reply.
  RouterFakeTransport(std::string type, std::string tag, std::string v4, std::string v6)
      : type_(std::move(type)), tag_(std::move(tag)), v4_(std::move(v4)), v6_(std::move(v6)) {}
  kit::Status Close() override { return kit::Ok(); }
  std::vector<std::string> Dependencies() const override { return {}; }
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return type_; }
  adapter::FakeIPStore* Store() override { return nullptr; }

  Task<kit::Result<DNSMsgPtr>> Exchange(ContextPtr, DNSMsgPtr message) override {
    ++count;
    auto reply = std::make_shared<Msg>();
    reply->id = message->id;
    reply->response = true;
    reply->question = message->question;
    const Question& q = message->question.at(0);
    std::string v4 = v4_;
    // The address-limited server answers inside its range only for names under "in.".
    if (tag_ == "limited" && !q.name.starts_with("in.")) v4 = "10.2.0.1";
    if (!q.name.starts_with("empty.")) {
      if (q.type == kit::dns::kTypeA && !v4.empty()) reply->answer.push_back(A(q.name, 300, v4));
      if (q.type == kit::dns::kTypeAAAA && !v6_.empty()) {
        reply->answer.push_back(AAAA(q.name, 300, v6_));
      }
      // An alias chain: the address belongs to the alias target.
      if (q.name == "alias.test." && q.type == kit::dns::kTypeA) {
        // Removes the direct A record added above, so the address appears under the target's name
        // alone.
        reply->answer.clear();
        reply->answer.push_back(RR{q.name, kit::dns::kTypeCNAME, kit::dns::kClassIN, 60,
                                   kit::dns::RdataName{"target.test."}});
        reply->answer.push_back(A("target.test.", 60, v4));
      }
    }
    co_return reply;
  }

  // Atomic because the router's coroutines may run on another thread than the test that reads the
  // count.
  std::atomic<int> count{0};

 private:
  std::string type_, tag_, v4_, v6_;
};

class FakeManager final : public adapter::DNSTransportManager {
 public:
  void Add(std::shared_ptr<RouterFakeTransport> t) {
    // The first transport that isn't a fake-IP one becomes the default, so the order of the Add
    // calls matters.
    if (!default_ && t->Type() != "fakeip") default_ = t;
    by_tag_[t->Tag()] = t;
    list_.push_back(t);
  }
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  kit::Status Close() override { return kit::Ok(); }
  kit::Status Create(ContextPtr, log::ContextLoggerPtr, std::string, std::string,
                     const adapter::OptionsValue&) override {
    return kit::Fail("not used");
  }
  adapter::DNSTransportPtr Default() const override { return default_; }
  adapter::FakeIPTransport* FakeIP() const override { return nullptr; }
  kit::Status Remove(const std::string&) override { return kit::Fail("not used"); }
  std::pair<adapter::DNSTransportPtr, bool> Transport(const std::string& tag) const override {
    auto it = by_tag_.find(tag);
    // The false flag is what makes the router log the missing server and skip its rule.
    if (it == by_tag_.end()) return {nullptr, false};
    return {it->second, true};
  }
  std::vector<adapter::DNSTransportPtr> Transports() const override { return list_; }

 private:
  adapter::DNSTransportPtr default_;
  std::map<std::string, adapter::DNSTransportPtr> by_tag_;
  std::vector<adapter::DNSTransportPtr> list_;
};

class CapturingWriter final : public log::PlatformWriter {
 public:
  bool DisableColors() const override { return true; }
  // Takes the lock because log lines may arrive on a different thread from the one that searches
  // them.
  void WriteMessage(log::Level, std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  }
  // Matches any part of a line, so tests need not know the prefix that the logger puts in front.
  bool Has(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Keeps the order of the answers and mixes both families, so expected lists are sensitive to
// order.
Strings Addresses(const Msg& m) {
  Strings out;
  for (const auto& a : MessageToAddresses(&m)) out.push_back(a.ToString());
  return out;
}
Strings Texts(const std::vector<IpAddr>& v) {
  Strings out;
  for (const auto& a : v) out.push_back(a.ToString());
  return out;
}

// Members are destroyed in reverse order, so the router, declared last, goes before the context,
// log factory and transports that it uses. manager_ is a reference into manager_owner_ and must
// stay declared after it.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // def_ comes first so that the manager takes it as the default server.
    for (auto t : {def_, second_, limited_, fake_}) manager_.Add(t);
    log::Options lo;
    // Rule matches and refused responses are logged at debug level; at a higher level the log
    // expectations would find nothing.
    lo.log.level = "debug";
    lo.platform_writer = writer_;
    factory_ = *log::New(std::move(lo));
    (void)factory_->Start();
  }
  ~RouterTest() override {
    // The router closes before the log factory because closing its rules still uses the logger. A
    // test that reset the router leaves null here.
    if (router_) (void)router_->Close();
    (void)factory_->Close();
  }

  // Builds the router from a "dns" section and starts it.
  void Make(std::string_view dns_section) {
    // The router takes its clock from this context, so advancing clock_ ages both the cache and
    // the reverse mapping.
    ctx_ = kit::async::Context::Background(clock_);
    auto services = std::make_shared<adapter::Services>();
    // The router obtains the manager by locking a weak reference, so the fixture's own pointer is
    // what keeps it alive.
    services->dns_transports = manager_owner_;
    option::BuiltinRegistries registries;
    auto dctx = registries.Context();
    option::DNSOptions options;
    auto decoded = option::DecodeText(dns_section, options, &dctx);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    router_ = NewRouter(ctx_, std::move(services), factory_.get(), options);
    auto st = router_->Initialize(options.raw.rules);
    ASSERT_TRUE(st) << st.error().Message();
    // Walks through all the stages, as the router has to accept each of them although it acts on
    // just one.
    for (auto stage : adapter::kAllStages) ASSERT_TRUE(router_->Start(stage));
  }

  // RunSync blocks until the coroutine ends, so capturing the arguments by reference is fine.
  kit::Result<DNSMsgPtr> Exchange(DNSMsgPtr q, DNSQueryOptions o = {}) {
    return kit::async::RunSync(kit::async::Context::Background(),
                               [&]() -> Task<kit::Result<DNSMsgPtr>> {
                                 co_return co_await router_->Exchange(ctx_, q, o);
                               });
  }
  kit::Result<std::vector<IpAddr>> Lookup(std::string domain, DNSQueryOptions o = {}) {
    return kit::async::RunSync(kit::async::Context::Background(),
                               [&]() -> Task<kit::Result<std::vector<IpAddr>>> {
                                 co_return co_await router_->Lookup(ctx_, domain, o);
                               });
  }
  // Sums the exchanges of all four servers; 0 proves that the router answered without asking any
  // of them.
  int Count() const { return def_->count + second_->count + limited_->count + fake_->count; }

  std::shared_ptr<kit::async::ManualClock> clock_ = std::make_shared<kit::async::ManualClock>();
  std::shared_ptr<RouterFakeTransport> def_ =
      std::make_shared<RouterFakeTransport>("udp", "default", "192.0.2.1", "2001:db8::1");
  std::shared_ptr<RouterFakeTransport> second_ =
      std::make_shared<RouterFakeTransport>("udp", "second", "192.0.2.2", "2001:db8::2");
  std::shared_ptr<RouterFakeTransport> limited_ =
      std::make_shared<RouterFakeTransport>("udp", "limited", "10.1.0.1", "");
  std::shared_ptr<RouterFakeTransport> fake_ =
      std::make_shared<RouterFakeTransport>("fakeip", "fake", "198.18.0.1", "fc00::1");
  std::shared_ptr<FakeManager> manager_owner_ = std::make_shared<FakeManager>();
  FakeManager& manager_ = *manager_owner_;
  std::shared_ptr<CapturingWriter> writer_ = std::make_shared<CapturingWriter>();
  log::FactoryPtr factory_;
  ContextPtr ctx_;
  std::unique_ptr<Router> router_;
};

// Order matters: the log expectations name positions, such as match[0] for the reject rule and
// match[2] for the predefined one, so a rule inserted ahead shifts them. The route-options rule
// must precede the route rule for the same suffix. The address rule comes last, at index 9, and
// catches address queries that no earlier rule settled.
constexpr std::string_view kRules = R"({"rules":[
  {"domain":["refused.test"],"action":"reject"},
  {"domain":["drop.test"],"action":"reject","method":"drop"},
  {"domain":["pre.test"],"action":"predefined",
   "answer":["pre.test. 60 IN A 10.0.0.1","pre.test. 60 IN AAAA 2001:db8::5"]},
  {"domain":["nxpre.test"],"action":"predefined","rcode":"NXDOMAIN"},
  {"domain":["missing.test"],"server":"nosuch"},
  {"domain_suffix":["fake.test"],"server":"fake"},
  {"domain_suffix":["opts.test"],"action":"route-options","rewrite_ttl":7,"disable_cache":true},
  {"domain_suffix":["opts.test"],"server":"second"},
  {"domain":["v6.test"],"server":"second","strategy":"ipv6_only"},
  {"ip_cidr":["10.1.0.0/16"],"server":"limited"}
]})";

TEST_F(RouterTest, ExchangeFollowsTheRules) {
  Make(kRules);
  // An empty exchanges map asserts that no server was asked, whereas an empty log string means
  // that the log isn't checked.
  struct Case {
    std::string name;
    uint16_t type;
    int rcode;
    Strings answers;
    std::map<std::string, int> exchanges;  // per transport tag
    std::string log;                       // a line that must be logged
  };
  const Case cases[] = {
      {"refused.test.", kit::dns::kTypeA, kit::dns::kRcodeRefused, {}, {}, "match[0] "},
      {"pre.test.", kit::dns::kTypeA, 0, {"10.0.0.1", "2001:db8::5"}, {}, "match[2] "},
      {"nxpre.test.", kit::dns::kTypeA, kit::dns::kRcodeNameError, {}, {}, ""},
      // The missing server is passed over; the address-limited rule then matches in its first
      // phase, its answer fails the second and the default server answers.
      {"missing.test.", kit::dns::kTypeA, 0, {"192.0.2.1"}, {{"limited", 1}, {"default", 1}},
       "transport not found: nosuch"},
      {"www.fake.test.", kit::dns::kTypeA, 0, {"198.18.0.1"}, {{"fake", 1}}, ""},
      {"www.opts.test.", kit::dns::kTypeA, 0, {"192.0.2.2"}, {{"second", 1}}, ""},
      // Second phase: the limited server's answer is inside its range.
      {"in.test.", kit::dns::kTypeA, 0, {"10.1.0.1"}, {{"limited", 1}}, ""},
      // Outside the range: the later rules and finally the default server answer.
      {"out.test.", kit::dns::kTypeA, 0, {"192.0.2.1"}, {{"limited", 1}, {"default", 1}},
       "response rejected for out.test. IN A"},
      // Not an address query: the address-limited rule is passed over.
      {"in.test.", kit::dns::kTypeMX, 0, {}, {{"default", 1}}, ""},
      // The rule's strategy refuses A without asking anyone.
      {"v6.test.", kit::dns::kTypeA, 0, {}, {}, ""},
      {"v6.test.", kit::dns::kTypeAAAA, 0, {"2001:db8::2"}, {{"second", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + kit::dns::TypeName(c.type));
    // Names repeat between cases, so the cache is cleared to force real exchanges, and the log so
    // that a line from an earlier case can't satisfy this one.
    router_->ClearCache();
    writer_->Clear();
    // The counters run on through the whole test, so each case compares against the values taken
    // here.
    std::map<std::string, int> before;
    for (const auto& t : manager_.Transports()) {
      // The cast holds because Add accepts no other kind of transport.
      before[t->Tag()] = static_cast<RouterFakeTransport*>(t.get())->count;
    }
    auto reply = Exchange(RouterQuery(c.name, c.type));
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ((*reply)->id, 42);
    EXPECT_EQ((*reply)->rcode, c.rcode);
    EXPECT_EQ(Addresses(**reply), c.answers);
    std::map<std::string, int> made;
    for (const auto& t : manager_.Transports()) {
      int n = static_cast<RouterFakeTransport*>(t.get())->count - before[t->Tag()];
      // Servers that weren't asked are left out, which lets the whole map be compared and catches
      // unexpected exchanges too.
      if (n) made[t->Tag()] = n;
    }
    EXPECT_EQ(made, c.exchanges);
    if (!c.log.empty()) {
      EXPECT_TRUE(writer_->Has(c.log)) << c.log;
    }
  }
  // The route options' TTL applies to the routed answer.
  auto opts = Exchange(RouterQuery("x.opts.test.", kit::dns::kTypeA));
  ASSERT_TRUE(opts);
  // The upstream sends 300. Rule 6 sets the TTL to 7 and rule 7 chooses the server, so the value
  // also shows that options carry over from one rule to the next.
  EXPECT_EQ((*opts)->answer.at(0).ttl, 7u);
}

TEST_F(RouterTest, DropRuleGivesNoReply) {
  Make(kRules);
  auto reply = Exchange(RouterQuery("drop.test.", kit::dns::kTypeA));
  // Unlike the refused case, which yields a reply with a code, a drop comes back as an error.
  ASSERT_FALSE(reply);
  EXPECT_TRUE(IsRejectedQuery(reply.error()));
  EXPECT_EQ(Count(), 0);
}

TEST_F(RouterTest, BadQuestionCountIsFormatError) {
  Make(kRules);
  // Covers both sides of the one question allowed: none, and the same question twice.
  for (size_t n : {0u, 2u}) {
    auto q = RouterQuery("a.test.", kit::dns::kTypeA);
    if (n == 0) q->question.clear();
    if (n == 2) q->question.push_back(q->question[0]);
    auto reply = Exchange(q);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)->rcode, kit::dns::kRcodeFormatError);
    // The reply has to echo the questions as received, be it none or two.
    EXPECT_EQ((*reply)->question.size(), n);
    EXPECT_TRUE(writer_->Has("bad question size: " + std::to_string(n)));
  }
  EXPECT_EQ(Count(), 0);
}

TEST_F(RouterTest, LookupFollowsTheRules) {
  Make(kRules);
  // The strategy goes into lookup_strategy, the caller's choice for this lookup, and not into the
  // strategy field that rules and the section can fill.
  struct Case {
    std::string domain;
    uint8_t strategy;
    Strings want;
    std::string error;  // the error's text when the lookup fails
  };
  const Case cases[] = {
      {"a.test", 0, {"192.0.2.1", "2001:db8::1"}, ""},
      // The fake-IP server is passed over by lookups.
      {"www.fake.test", 0, {"192.0.2.1", "2001:db8::1"}, ""},
      // Predefined answers are given whatever the strategy.
      {"pre.test", kStrategyIPv4Only, {"10.0.0.1", "2001:db8::5"}, ""},
      {"nxpre.test", 0, {}, "lookup nxpre.test: NXDOMAIN"},
      {"empty.test", 0, {}, "lookup empty.test: empty result"},
      // Any failure of the address-limited rule moves on to the later rules.
      {"out.test", 0, {"192.0.2.1", "2001:db8::1"}, ""},
      {"in.test", kStrategyIPv4Only, {"10.1.0.1"}, ""},
      {"v6.test", 0, {"2001:db8::2"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    DNSQueryOptions o;
    o.lookup_strategy = c.strategy;
    auto got = Lookup(c.domain, o);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // The whole text is compared, so the prefix with the domain must appear exactly once.
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Texts(*got), c.want);
  }
  EXPECT_EQ(fake_->count, 0);
  EXPECT_TRUE(writer_->Has("lookup failed for empty.test: empty result"));
  EXPECT_TRUE(writer_->Has("lookup succeed for a.test: 192.0.2.1 2001:db8::1"));

  // A rejection keeps its own text without the "lookup" prefix, and IsRejectedQuery has to
  // recognise it.
  auto refused = Lookup("refused.test");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsRejectedQuery(refused.error()));
  EXPECT_FALSE(refused.error().Message().starts_with("lookup ")) << refused.error().Message();
}

TEST_F(RouterTest, DomainStrategies) {
  struct Case {
    std::string section_strategy;
    uint8_t query_strategy;  // the caller's Strategy
    Strings lookup;
    // Doubles as the expected number of exchanges: 1 when the strategy allows IPv6, 0 when the
    // query is refused before it reaches the server.
    int aaaa_answers;  // answers to an AAAA exchange
  };
  const Case cases[] = {
      {"", 0, {"192.0.2.1", "2001:db8::1"}, 1},
      {"prefer_ipv4", 0, {"192.0.2.1", "2001:db8::1"}, 1},
      {"prefer_ipv6", 0, {"2001:db8::1", "192.0.2.1"}, 1},
      {"ipv4_only", 0, {"192.0.2.1"}, 0},
      {"ipv6_only", 0, {"2001:db8::1"}, 1},
      // The caller's own strategy wins over the section's.
      {"ipv4_only", kStrategyIPv6Only, {"2001:db8::1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section_strategy + "/" + std::to_string(c.query_strategy));
    std::string section = R"({"rules":[]})";
    // Without a strategy the key is left out altogether, so that case covers the router's
    // behaviour when nothing is configured.
    if (!c.section_strategy.empty()) {
      section = R"({"rules":[],"strategy":")" + c.section_strategy + R"("})";
    }
    Make(section);
    DNSQueryOptions o;
    o.strategy = c.query_strategy;
    auto got = Lookup("s.test", o);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Texts(*got), c.lookup);
    int before = def_->count;
    // Asks for a different name than the lookup did, so a cached AAAA answer can't hide a missing
    // exchange.
    auto reply = Exchange(RouterQuery("s6.test.", kit::dns::kTypeAAAA), o);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)->rcode, 0);
    EXPECT_EQ(static_cast<int>((*reply)->answer.size()), c.aaaa_answers);
    EXPECT_EQ(def_->count - before, c.aaaa_answers);  // a refused family asks nobody
    (void)router_->Close();
    // Each case builds its own router, so this one is closed and released before the next Make
    // replaces it.
    router_.reset();
  }
}

TEST_F(RouterTest, CacheLifetimesFollowTheClock) {
  Make(R"({"rules":[]})");
  auto first = Exchange(RouterQuery("c.test.", kit::dns::kTypeA, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->answer.at(0).ttl, 300u);
  // 100 of the 300 seconds have passed, so the cached reply must show a TTL of 200 and carry the
  // new query's id, with the server still asked just once.
  clock_->Advance(std::chrono::seconds(100));
  auto second = Exchange(RouterQuery("c.test.", kit::dns::kTypeA, 2));
  ASSERT_TRUE(second);
  EXPECT_EQ(def_->count, 1);
  EXPECT_EQ((*second)->id, 2);
  EXPECT_EQ((*second)->answer.at(0).ttl, 200u);
  // A lookup is answered from the same cache.
  auto looked = Lookup("c.test", [] {
    DNSQueryOptions o;
    // The cache holds just the A answer; asking for both families would send an AAAA query
    // upstream and raise the count.
    o.lookup_strategy = kStrategyIPv4Only;
    return o;
  }());
  ASSERT_TRUE(looked);
  EXPECT_EQ(def_->count, 1);
  // The clock now stands at exactly 300 seconds, the full TTL, and the entry must already count as
  // expired.
  clock_->Advance(std::chrono::seconds(200));
  ASSERT_TRUE(Exchange(RouterQuery("c.test.", kit::dns::kTypeA, 3)));
  EXPECT_EQ(def_->count, 2);
  // Clearing the cache makes the next query go upstream.
  router_->ClearCache();
  ASSERT_TRUE(Exchange(RouterQuery("c.test.", kit::dns::kTypeA, 4)));
  EXPECT_EQ(def_->count, 3);
}

TEST_F(RouterTest, ReverseMappingKeepsTheAliasTarget) {
  Make(R"({"rules":[{"domain_suffix":["fake.test"],"server":"fake"}],"reverse_mapping":true})");
  // The reply holds a CNAME and an A record for target.test, so the address must map to the target
  // and not to the name that was asked.
  ASSERT_TRUE(Exchange(RouterQuery("alias.test.", kit::dns::kTypeA)));
  auto ip = *IpAddr::Parse("192.0.2.1");
  EXPECT_EQ(router_->LookupReverseMapping(ip), std::optional<std::string>("target.test"));
  // The A record has a TTL of 60, so one second past it the mapping must be gone.
  clock_->Advance(std::chrono::seconds(61));
  EXPECT_EQ(router_->LookupReverseMapping(ip), std::nullopt);
  // Lookups and fake-IP answers are not remembered.
  ASSERT_TRUE(Lookup("l.test"));
  // The alias exchange brought no IPv6 address, so a hit here could come from the lookup alone.
  EXPECT_EQ(router_->LookupReverseMapping(*IpAddr::Parse("2001:db8::1")), std::nullopt);
  ASSERT_TRUE(Exchange(RouterQuery("www.fake.test.", kit::dns::kTypeA)));
  EXPECT_EQ(router_->LookupReverseMapping(*IpAddr::Parse("198.18.0.1")), std::nullopt);
}

}  // namespace
}  // namespace pelorix::dns
