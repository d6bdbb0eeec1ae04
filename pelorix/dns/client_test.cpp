/*
 * Runs a Client against a scripted in-process transport and checks both the replies callers get
 * and how many exchanges reached the transport. The exchange count is the main evidence: a count
 * that stays put means the answer came from the cache, from a joined query or from the client
 * itself. Cache lifetimes follow a manual clock that the fixture hands to its clients, so they
 * move only when a test advances it. Simple cases go through blocking helpers, while tests of
 * queries in flight spawn coroutines on a runtime and hold the transport at a gate until the
 * moment they need.
 */
#include "pelorix/dns/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "kit/async/clock.h"
#include "kit/async/context.h"
#include "kit/async/event.h"
#include "kit/async/runtime.h"
#include "kit/dns/edns.h"
#include "kit/dns/svcb.h"
#include "kit/dns/types.h"
#include "pelorix/dns/msg.h"

namespace pelorix::dns {
namespace {

using kit::dns::Msg;
using kit::dns::Question;
using kit::dns::RR;

RR A(const std::string& name, uint32_t ttl, std::array<uint8_t, 4> addr) {
  return RR{name, kit::dns::kTypeA, kit::dns::kClassIN, ttl, kit::dns::RdataA{addr}};
}
// Builds 2001::last, so a last byte of 1 reads back as "2001::1", the text the lookup tests
// compare with.
RR AAAA(const std::string& name, uint32_t ttl, uint8_t last) {
  std::array<uint8_t, 16> a{};
  a[0] = 0x20;
  a[1] = 0x01;
  a[15] = last;
  return RR{name, kit::dns::kTypeAAAA, kit::dns::kClassIN, ttl, kit::dns::RdataAAAA{a}};
}

// Makes a new message on each call, so a test can edit its query without touching an earlier one.
// Tests that check id restoring pass ids of their own, since the default of 7 would be the same
// for each query.
DNSMsgPtr Query(const std::string& name, uint16_t type, uint16_t id = 7) {
  auto m = std::make_shared<Msg>();
  m->id = id;
  m->recursion_desired = true;
  m->question.push_back(Question{name, type, kit::dns::kClassIN});
  return m;
}

// Answers from a function and counts exchanges; an optional gate holds every exchange.
class FakeTransport final : public DNSTransport {
 public:
  using Handler = std::function<kit::Result<Msg>(const Msg&)>;
  FakeTransport(std::string tag, Handler h) : tag_(std::move(tag)), handler_(std::move(h)) {}
  kit::Status Close() override { return kit::Ok(); }
  std::vector<std::string> Dependencies() const override { return {}; }
  // Raises the count before waiting at the gate, so a test that sees the count move knows the
  // exchange is in flight. The handler runs only after the gate opens and supplies just the rcode
  // and records; the id, response flag and question are then copied from the request over whatever
  // it set.
  Task<kit::Result<DNSMsgPtr>> Exchange(ContextPtr ctx, DNSMsgPtr message) override {
    ++count;
    last_tag = TransportTagFromContext(ctx);
    // A null gate lets the exchange straight through. A failed wait, such as one ended by the
    // deadline of the context, becomes the error of the exchange and the handler is never called.
    if (gate) {
      auto st = co_await gate->Wait(ctx);
      if (!st) co_return kit::Fail(st.error());
    }
    last_request = *message;
    auto r = handler_(*message);
    if (!r) co_return kit::Fail(r.error());
    auto reply = std::make_shared<Msg>(std::move(*r));
    reply->id = message->id;
    reply->response = true;
    reply->question = message->question;
    co_return reply;
  }
  kit::Status Start(adapter::StartStage) override { return kit::Ok(); }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "fake"; }

  // Atomic because tests poll it from their own thread while a runtime thread runs the exchange.
  // The tag and request below are plain fields, so tests read them only after the exchange has
  // finished.
  std::atomic<int> count{0};
  std::string last_tag;
  Msg last_request;
  // Must be put in place before the first exchange starts, as the transport reads the pointer
  // without a lock.
  std::shared_ptr<kit::async::Event> gate;

 private:
  std::string tag_;
  Handler handler_;
};

// A reply with the answers for the question's type.
FakeTransport::Handler Answers(std::vector<RR> a4, std::vector<RR> a6 = {}) {
  // The records are captured by value, so the handler stays valid after the temporaries passed by
  // the caller are gone.
  return [a4, a6](const Msg& q) -> kit::Result<Msg> {
    Msg m;
    // Any type other than AAAA gets the first list; the HTTPS test relies on this to have its
    // record returned.
    m.answer = q.question[0].type == kit::dns::kTypeAAAA ? a6 : a4;
    return m;
  };
}

class ClientTest : public ::testing::Test {
 protected:
  // Shared by all clients a test makes, and it never goes back: in table tests each case starts at
  // the time where the previous one stopped.
  std::shared_ptr<kit::async::ManualClock> clock = std::make_shared<kit::async::ManualClock>();
  // The Exchange helper and Lookup helper read this member when called, so a test changes the
  // context of a query by assigning to it first.
  ContextPtr ctx = kit::async::Context::Background();

  std::unique_ptr<Client> Make(ClientOptions o = {}) {
    // Replaces any clock in the passed options, so cache ages in these tests never depend on real
    // time.
    o.clock = clock;
    return std::make_unique<Client>(std::move(o));
  }
  kit::Result<DNSMsgPtr> Exchange(Client& c, DNSTransport* t, DNSMsgPtr q, DNSQueryOptions o = {},
                                  ResponseCheck check = nullptr) {
    // The lambda captures by reference, which holds because RunSync returns only once the
    // coroutine has ended, while the arguments are still alive.
    return kit::async::RunSync(ctx, [&]() -> Task<kit::Result<DNSMsgPtr>> {
      co_return co_await c.Exchange(ctx, t, q, o, check);
    });
  }
  kit::Result<std::vector<IpAddr>> Lookup(Client& c, DNSTransport* t, std::string domain,
                                          DNSQueryOptions o = {}) {
    return kit::async::RunSync(ctx, [&]() -> Task<kit::Result<std::vector<IpAddr>>> {
      co_return co_await c.Lookup(ctx, t, domain, o, nullptr);
    });
  }
};

TEST_F(ClientTest, CacheCapacity) {
  struct Case {
    bool set;
    uint32_t capacity;
    // An unset capacity, 0 and 100 all end at the floor of 1024, while 5000 is above the floor and
    // is kept exactly.
    size_t want;
  } cases[] = {{false, 0, 1024}, {true, 0, 1024}, {true, 100, 1024}, {true, 5000, 5000}};
  for (const auto& c : cases) {
    ClientOptions o;
    if (c.set) o.cache_capacity = c.capacity;
    EXPECT_EQ(Make(o)->CacheCapacity(), c.want) << c.capacity;
  }
  // With the cache disabled the floor does not apply and the capacity reads 0.
  ClientOptions off;
  off.disable_cache = true;
  EXPECT_EQ(Make(off)->CacheCapacity(), 0u);
}

// A query for the family the strategy excludes gets an empty success reply instead of an error,
// and the transport is not asked. AAAA under IPv4-only and A under IPv6-only are the two such
// pairs.
TEST_F(ClientTest, StrategyRefusesWithoutUpstream) {
  FakeTransport t("up", Answers({A("a.example.", 60, {1, 2, 3, 4})}));
  auto c = Make();
  struct Case {
    uint16_t type;
    uint8_t strategy;
  } cases[] = {{kit::dns::kTypeAAAA, kStrategyIPv4Only}, {kit::dns::kTypeA, kStrategyIPv6Only}};
  for (const auto& k : cases) {
    DNSQueryOptions o;
    o.strategy = k.strategy;
    // An id of 99 differs from the default 7, so the later check shows that the reply takes its id
    // from this query.
    auto q = Query("a.example.", k.type, 99);
    auto r = Exchange(*c, &t, q, o);
    ASSERT_TRUE(r) << r.error().Message();
    const Msg& m = **r;
    EXPECT_EQ(m.id, 99);
    EXPECT_TRUE(m.response && m.authoritative && m.recursion_desired && m.recursion_available);
    EXPECT_EQ(m.rcode, 0);
    EXPECT_TRUE(m.answer.empty());
    EXPECT_EQ(m.question, q->question);
  }
  EXPECT_EQ(t.count, 0);
}

// A message without a question is answered with a format error reply, not a failed result, and
// costs no exchange.
TEST_F(ClientTest, NoQuestionIsFormatError) {
  FakeTransport t("up", Answers({}));
  auto c = Make();
  auto q = std::make_shared<Msg>();
  q->id = 5;
  auto r = Exchange(*c, &t, q);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->rcode, kit::dns::kRcodeFormatError);
  EXPECT_EQ(t.count, 0);
}

// An HTTPS query is still sent under a single-family strategy, since it asks for no address
// family. The filtering happens on the reply: under IPv4-only the IPv6 hint goes, while the ALPN
// and the IPv4 hint stay, leaving two parameters of three.
TEST_F(ClientTest, HttpsUnderSingleFamilyDropsOtherHints) {
  RR https{"a.example.", kit::dns::kTypeHTTPS, kit::dns::kClassIN, 60, kit::dns::RdataSVCB{}};
  // This refers into the record itself, so all edits have to be made before the record is copied
  // into the handler below.
  auto& svcb = *https.As<kit::dns::RdataSVCB>();
  svcb.priority = 1;
  svcb.target = ".";
  kit::dns::SetSvcParam(svcb, kit::dns::MakeAlpn({"h2"}));
  kit::dns::SetSvcParam(svcb, kit::dns::MakeIpv4Hint({{1, 2, 3, 4}}));
  kit::dns::SetSvcParam(svcb, kit::dns::MakeIpv6Hint({{0x20, 1}}));
  FakeTransport t("up", Answers({https}));
  auto c = Make();
  DNSQueryOptions o;
  o.strategy = kStrategyIPv4Only;
  auto r = Exchange(*c, &t, Query("a.example.", kit::dns::kTypeHTTPS), o);
  ASSERT_TRUE(r);
  const auto& params = (*r)->answer.at(0).As<kit::dns::RdataSVCB>()->params;
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].key, kit::dns::kSvcAlpn);
  EXPECT_EQ(params[1].key, kit::dns::kSvcIpv4Hint);
  // The one address comes from the remaining IPv4 hint, as the reply holds no A or AAAA record.
  EXPECT_EQ(MessageToAddresses(r->get()).size(), 1u);
}

// Sends the same query twice for each case. Two exchanges prove that the second was not served
// from the cache, and a length of 0 proves that the first reply was not stored either.
TEST_F(ClientTest, UncacheableRequests) {
  struct Case {
    const char* name;
    std::function<void(Msg&)> edit;
    DNSQueryOptions options;
  };
  // The subnet is given only through the options and the message is left as it is, so the option
  // alone must keep the reply out of the cache.
  DNSQueryOptions subnet;
  subnet.client_subnet = *kit::net::Prefix::Parse("1.2.3.0/24");
  DNSQueryOptions disabled;
  disabled.disable_cache = true;
  std::vector<Case> cases = {
      {"do flag", [](Msg& m) { kit::dns::SetEdns0(m, 1232, true); }, {}},
      {"cookie",
       [](Msg& m) {
         // The DNSSEC argument is left out here, so the cookie is what sets this case apart from
         // the one above.
         auto& opt = kit::dns::SetEdns0(m, 1232);
         opt.As<kit::dns::RdataOPT>()->options.push_back(
             kit::dns::EdnsOption{kit::dns::kEdnsCookie, std::vector<uint8_t>(8, 1)});
       },
       {}},
      {"client subnet", [](Msg&) {}, subnet},
      {"disable cache", [](Msg&) {}, disabled},
  };
  for (const auto& k : cases) {
    // A new transport and client for each case start from a count of 0 and an empty cache, so no
    // case can be answered by the reply of another.
    FakeTransport t("up", Answers({A("a.example.", 60, {1, 2, 3, 4})}));
    auto c = Make();
    for (int i = 0; i < 2; ++i) {
      auto q = Query("a.example.", kit::dns::kTypeA);
      k.edit(*q);
      ASSERT_TRUE(Exchange(*c, &t, q, k.options)) << k.name;
    }
    EXPECT_EQ(t.count, 2) << k.name;
    EXPECT_EQ(c->CacheLen(), 0u) << k.name;
  }
}

TEST_F(ClientTest, CachedLifetimes) {
  // The record lives for 3600 s but its last field, the minimum, is 300. The negative answer is
  // expected to last 300 s, the smaller of the two.
  RR soa{"example.", kit::dns::kTypeSOA, kit::dns::kClassIN, 3600,
         kit::dns::RdataSOA{"ns.example.", "admin.example.", 1, 2, 3, 4, 300}};
  struct Case {
    const char* name;
    FakeTransport::Handler handler;
    std::optional<uint32_t> rewrite;
    bool cached;
    std::chrono::seconds life;  // served from the cache just before, asked again just after
  };
  std::vector<Case> cases = {
      {"nxdomain with soa",
       [soa](const Msg&) -> kit::Result<Msg> {
         Msg m;
         m.rcode = kit::dns::kRcodeNameError;
         m.ns.push_back(soa);
         return m;
       },
       std::nullopt, true, std::chrono::seconds(300)},
      {"servfail",
       [](const Msg&) -> kit::Result<Msg> {
         Msg m;
         m.rcode = kit::dns::kRcodeServerFailure;
         return m;
       },
       std::nullopt,
       false,
       {}},
      {"ttl zero", Answers({A("a.example.", 0, {1, 1, 1, 1})}), std::nullopt, false, {}},
      {"rewrite zero", Answers({A("a.example.", 60, {1, 1, 1, 1})}), 0u, false, {}},
      {"smallest ttl",
       Answers({A("a.example.", 120, {1, 1, 1, 1}), A("a.example.", 60, {2, 2, 2, 2})}),
       std::nullopt, true, std::chrono::seconds(60)},
      {"rewrite", Answers({A("a.example.", 60, {1, 1, 1, 1})}), 30u, true,
       std::chrono::seconds(30)},
  };
  // The first two queries tell whether the reply was stored: one exchange if it was, two if not.
  // Stored replies are then probed on both sides of their end.
  for (const auto& k : cases) {
    FakeTransport t("up", k.handler);
    auto c = Make();
    DNSQueryOptions o;
    o.rewrite_ttl = k.rewrite;
    ASSERT_TRUE(Exchange(*c, &t, Query("a.example.", kit::dns::kTypeA), o)) << k.name;
    ASSERT_TRUE(Exchange(*c, &t, Query("a.example.", kit::dns::kTypeA), o)) << k.name;
    EXPECT_EQ(t.count, k.cached ? 1 : 2) << k.name;
    // Cases that are not cached leave the lifetime at zero, so there is no end to probe and the
    // step back by one second would be negative.
    if (!k.cached) continue;
    // One second before the end the entry must still serve. For the smallest-TTL case, with
    // records of 120 s and 60 s, this is 59 s.
    clock->Advance(k.life - std::chrono::seconds(1));
    ASSERT_TRUE(Exchange(*c, &t, Query("a.example.", kit::dns::kTypeA), o));
    EXPECT_EQ(t.count, 1) << k.name;
    // The clock now stands exactly at the lifetime, for example 60 s, and the entry must already
    // count as expired: the boundary belongs to the expired side.
    clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Exchange(*c, &t, Query("a.example.", kit::dns::kTypeA), o));
    EXPECT_EQ(t.count, 2) << k.name;
  }
}

TEST_F(ClientTest, CachedReplyCountsDownTtlAndKeepsQueryId) {
  FakeTransport t(
      "up", Answers({A("a.example.", 300, {1, 2, 3, 4}), A("a.example.", 300, {5, 6, 7, 8})}));
  auto c = Make();
  ASSERT_TRUE(Exchange(*c, &t, Query("a.example.", kit::dns::kTypeA, 1)));
  // After 100 s of the 300 s TTL, both records must show the 200 s that remain.
  clock->Advance(std::chrono::seconds(100));
  auto r = Exchange(*c, &t, Query("a.example.", kit::dns::kTypeA, 2));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->id, 2);
  for (const auto& rr : (*r)->answer) EXPECT_EQ(rr.ttl, 200u);
  // At 100.5 s there are 199.5 s left and the TTL reads 199: the rest is rounded down, so a client
  // is never told to keep a record longer than the cache would.
  clock->Advance(std::chrono::milliseconds(500));
  r = Exchange(*c, &t, Query("a.example.", kit::dns::kTypeA, 3));
  ASSERT_TRUE(r);
  for (const auto& rr : (*r)->answer) EXPECT_EQ(rr.ttl, 199u);
  EXPECT_EQ(t.count, 1);
  // A changed copy never reaches the cache.
  (*r)->answer.clear();
  // Asks again after the previous reply was emptied. Two records show that callers get a copy of
  // their own and may modify it.
  r = Exchange(*c, &t, Query("a.example.", kit::dns::kTypeA, 4));
  EXPECT_EQ((*r)->answer.size(), 2u);
}

TEST_F(ClientTest, DisableExpireServesStoredTtls) {
  FakeTransport t("up", Answers({A("a.example.", 300, {1, 2, 3, 4})}));
  ClientOptions o;
  o.disable_expire = true;
  auto c = Make(o);
  ASSERT_TRUE(Exchange(*c, &t, Query("a.example.", kit::dns::kTypeA)));
  // Ten hours is far beyond the 300 s TTL. The entry must still serve, and with its full TTL,
  // since no countdown applies when expiry is off.
  clock->Advance(std::chrono::hours(10));
  auto r = Exchange(*c, &t, Query("a.example.", kit::dns::kTypeA));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->answer.at(0).ttl, 300u);
  EXPECT_EQ(t.count, 1);
}

TEST_F(ClientTest, IndependentCacheKeysByTransport) {
  FakeTransport a("a", Answers({A("x.example.", 60, {1, 1, 1, 1})}));
  FakeTransport b("b", Answers({A("x.example.", 60, {2, 2, 2, 2})}));
  for (bool independent : {false, true}) {
    ClientOptions o;
    o.independent_cache = independent;
    auto c = Make(o);
    ASSERT_TRUE(Exchange(*c, &a, Query("x.example.", kit::dns::kTypeA)));
    auto r = Exchange(*c, &b, Query("x.example.", kit::dns::kTypeA));
    ASSERT_TRUE(r);
    EXPECT_EQ(MessageToAddresses(r->get()).at(0).ToString(), independent ? "2.2.2.2" : "1.1.1.1");
  }
}

TEST_F(ClientTest, RcodeErrorBecomesReplyAndLoopbackFails) {
  FakeTransport t("up", [](const Msg&) -> kit::Result<Msg> {
    // The rcode error is wrapped in another error, so the client has to find it inside the chain.
    // It must then turn it into a normal reply with that rcode instead of failing.
    return kit::Fail(kit::Error::Wrap(RcodeError(kit::dns::kRcodeRefused), "server said"));
  });
  auto c = Make();
  auto r = Exchange(*c, &t, Query("a.example.", kit::dns::kTypeA));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->rcode, kit::dns::kRcodeRefused);
  // Shows that the client marks the context it passes to the transport with the tag of that
  // transport. The loopback check below depends on this mark.
  EXPECT_EQ(t.last_tag, "up");

  ContextPtr saved = ctx;
  // Imitates a transport that needs a name resolved during its own exchange: the context already
  // carries the tag "up" when the query to "up" begins. Letting it go on could recurse without
  // end, so it must fail.
  ctx = ContextWithTransportTag(ctx, "up");
  r = Exchange(*c, &t, Query("b.example.", kit::dns::kTypeA));
  ctx = saved;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "DNS query loopback in transport[up]");
}

// A reply whose addresses the check refuses is withheld and the caller gets an error. No
// rejected-response store is configured, so the plain error is expected, not the cached form;
// callers that accept either use IsResponseRejected.
TEST_F(ClientTest, ResponseCheckRejects) {
  FakeTransport t("up", Answers({A("a.example.", 60, {10, 0, 0, 1})}));
  auto c = Make();
  ResponseCheck deny = [](const std::vector<IpAddr>&) { return false; };
  auto r = Exchange(*c, &t, Query("a.example.", kit::dns::kTypeA), {}, deny);
  ASSERT_FALSE(r);
  EXPECT_TRUE(kit::Is(r.error(), ErrResponseRejected));
  EXPECT_EQ(r.error().Message(), "response rejected");
  EXPECT_TRUE(IsResponseRejected(ErrResponseRejectedCached));
  EXPECT_EQ(ErrResponseRejectedCached.Message(), "response rejected: cached");
}

TEST_F(ClientTest, EdnsOfReplyFollowsRequest) {
  auto with_opt = [](const Msg&) -> kit::Result<Msg> {
    Msg m;
    m.answer.push_back(A("a.example.", 60, {1, 2, 3, 4}));
    auto& opt = kit::dns::SetEdns0(m, 4096, true);
    // The version differs from the 0 expected below, so the test can tell that the client resets
    // it.
    kit::dns::SetEdnsVersion(opt, 1);
    return m;
  };
  FakeTransport t("up", with_opt);
  ClientOptions o;
  // Without this the second query could be answered from the stored first reply instead of going
  // through the transport again.
  o.disable_cache = true;
  auto c = Make(o);
  auto r = Exchange(*c, &t, Query("a.example.", kit::dns::kTypeA));
  ASSERT_TRUE(r);
  // The server sent an OPT record, but this query had none, so the reply must not carry one.
  EXPECT_EQ((*r)->Opt(), nullptr);
  auto q = Query("a.example.", kit::dns::kTypeA);
  kit::dns::SetEdns0(*q, 1232);
  r = Exchange(*c, &t, q);
  ASSERT_TRUE(r);
  const RR* opt = (*r)->Opt();
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(kit::dns::EdnsVersion(*opt), 0);
  // The size and the DNSSEC flag are those the server sent, not the 1232 of the query; only the
  // version is forced to 0.
  EXPECT_EQ(kit::dns::EdnsUdpSize(*opt), 4096);
  EXPECT_TRUE(kit::dns::EdnsDnssecOk(*opt));
}

// Two identical queries differing only in id must cost one exchange, and each caller must get back
// its own id. The second may not have started when the gate opens; it then reads the stored reply
// instead of joining, and the count is 1 either way.
TEST_F(ClientTest, ConcurrentIdenticalQueriesShareOneExchange) {
  FakeTransport t("up", Answers({A("a.example.", 60, {1, 2, 3, 4})}));
  t.gate = std::make_shared<kit::async::Event>();
  auto c = Make();
  auto run = [&](uint16_t id) -> Task<kit::Result<DNSMsgPtr>> {
    auto q = Query("a.example.", kit::dns::kTypeA, id);
    DNSQueryOptions o;
    co_return co_await c->Exchange(ctx, &t, q, o, nullptr);
  };
  kit::async::Runtime rt(1);
  // Each result is written before the counter goes up, and the test reads it only after seeing the
  // counter at 2, so the atomic orders the accesses between the threads.
  std::optional<kit::Result<DNSMsgPtr>> r1, r2;
  std::atomic<int> done{0};
  // The coroutine lambdas are named: their frames refer to the closures, which must outlive
  // them.
  auto first = [&]() -> Task<void> {
    r1 = co_await run(1);
    ++done;
  };
  auto second = [&]() -> Task<void> {
    r2 = co_await run(2);
    ++done;
  };
  kit::async::Spawn(rt.NextExecutor(), first());
  kit::async::Spawn(rt.NextExecutor(), second());
  while (t.count == 0) std::this_thread::yield();
  // Opened only once the first exchange is known to be waiting, so the second query has a chance
  // to join it. Both coroutines must then finish before any assertion can leave the test, as they
  // refer to its locals.
  t.gate->Set();
  while (done < 2) std::this_thread::yield();
  ASSERT_TRUE(*r1);
  ASSERT_TRUE(*r2);
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ((**r1)->id, 1);
  EXPECT_EQ((**r2)->id, 2);
}

// A query that joined another must end with its own context, not wait for the exchange it joined.
// The first query stays held at the gate during the whole second call, so a waiter that ignored
// its cancellation would block here for good.
TEST_F(ClientTest, WaiterLeavesWithItsOwnContext) {
  FakeTransport t("up", Answers({A("a.example.", 60, {1, 2, 3, 4})}));
  t.gate = std::make_shared<kit::async::Event>();
  auto c = Make();
  kit::async::Runtime rt(1);
  std::atomic<bool> first_done{false};
  auto first = [&]() -> Task<void> {
    auto q = Query("a.example.", kit::dns::kTypeA, 1);
    DNSQueryOptions o;
    (void)co_await c->Exchange(ctx, &t, q, o, nullptr);
    first_done = true;
  };
  kit::async::Spawn(rt.NextExecutor(), first());
  while (t.count == 0) std::this_thread::yield();
  // A child context, so cancelling it leaves the parent, which the first query uses, untouched.
  auto waiter_ctx = kit::async::WithCancel(ctx);
  waiter_ctx->Cancel();
  auto r = kit::async::RunSync(ctx, [&]() -> Task<kit::Result<DNSMsgPtr>> {
    auto q = Query("a.example.", kit::dns::kTypeA, 2);
    DNSQueryOptions o;
    co_return co_await c->Exchange(waiter_ctx, &t, q, o, nullptr);
  });
  // The first query refers to this test's locals: it ends before any check may end the test.
  t.gate->Set();
  while (!first_done) std::this_thread::yield();
  ASSERT_FALSE(r);
  EXPECT_TRUE(kit::Is(r.error(), kit::ErrCanceled));
}

// Checks the order of the addresses and the number of exchanges for each strategy. Single-family
// strategies ask once; the others ask for both families and put the preferred one first, with IPv4
// first for as-is. In the last case the failed A query does not spoil the lookup, because AAAA
// gave an address.
TEST_F(ClientTest, LookupStrategies) {
  struct Case {
    const char* name;
    uint8_t strategy;
    bool fail4;
    std::vector<std::string> want;
    int exchanges;
  } cases[] = {
      {"as is", kStrategyAsIs, false, {"1.2.3.4", "2001::1"}, 2},
      {"prefer ipv6", kStrategyPreferIPv6, false, {"2001::1", "1.2.3.4"}, 2},
      {"ipv4 only", kStrategyIPv4Only, false, {"1.2.3.4"}, 1},
      {"ipv6 only", kStrategyIPv6Only, false, {"2001::1"}, 1},
      {"prefer ipv6, A fails", kStrategyPreferIPv6, true, {"2001::1"}, 2},
  };
  for (const auto& k : cases) {
    bool fail4 = k.fail4;
    FakeTransport t("up", [fail4](const Msg& q) -> kit::Result<Msg> {
      Msg m;
      if (q.question[0].type == kit::dns::kTypeA) {
        if (fail4) return kit::Fail("boom");
        m.answer.push_back(A(q.question[0].name, 60, {1, 2, 3, 4}));
      } else {
        m.answer.push_back(AAAA(q.question[0].name, 60, 1));
      }
      return m;
    });
    auto c = Make();
    DNSQueryOptions o;
    // Lookups choose families by this option, which is separate from the strategy that refuses
    // queries in Exchange.
    o.lookup_strategy = k.strategy;
    auto r = Lookup(*c, &t, "host.example", o);
    ASSERT_TRUE(r) << k.name << ": " << r.error().Message();
    std::vector<std::string> got;
    for (const auto& a : *r) got.push_back(a.ToString());
    EXPECT_EQ(got, k.want) << k.name;
    EXPECT_EQ(t.count, k.exchanges) << k.name;
    // The domain was given without its final dot, so this shows that the lookup completes the name
    // before asking.
    EXPECT_EQ(t.last_request.question.at(0).name, "host.example.");
  }
}

TEST_F(ClientTest, LookupErrors) {
  FakeTransport t("up", [](const Msg& q) -> kit::Result<Msg> {
    if (q.question[0].type == kit::dns::kTypeA) return kit::Fail("a down");
    // A negative answer with its SOA record, so it may be cached (for the SOA minimum).
    Msg m;
    // The exchange itself succeeds here; it is the lookup that turns the NXDOMAIN reply into an
    // error. The A side fails outright, so both kinds of failure meet in one message.
    m.rcode = kit::dns::kRcodeNameError;
    m.ns.push_back(RR{"example.", kit::dns::kTypeSOA, kit::dns::kClassIN, 3600,
                      kit::dns::RdataSOA{"ns.example.", "admin.example.", 1, 2, 3, 4, 300}});
    return m;
  });
  auto c = Make();
  auto r = Lookup(*c, &t, "host.example.");
  ASSERT_FALSE(r);
  // Both failed: joined in the order they finished.
  const std::string text = r.error().Message();
  EXPECT_TRUE(text == "(exchange4: a down | exchange6: NXDOMAIN)" ||
              text == "(exchange6: NXDOMAIN | exchange4: a down)")
      << text;
  // The NXDOMAIN reply was cached: the next AAAA lookup fails from the cache.
  DNSQueryOptions six;
  // Restricting the lookup to IPv6 keeps the A query, which was never cached, from raising the
  // count. The name now lacks its final dot, yet it must find the same cache entry.
  six.lookup_strategy = kStrategyIPv6Only;
  int before = t.count;
  r = Lookup(*c, &t, "host.example", six);
  ASSERT_FALSE(r);
  EXPECT_EQ(RcodeOf(r.error()), kit::dns::kRcodeNameError);
  EXPECT_EQ(t.count, before);
}

// A lookup whose server never answers ends at the client's time-out (10 s unless set) as a
// time-out: callers (an outbound naming why, the app's failure texts) tell it by its identity.
TEST_F(ClientTest, UnansweredLookupEndsAsATimeOut) {
  FakeTransport t("up", Answers({A("a.example.", 60, {1, 2, 3, 4})}));
  t.gate = std::make_shared<kit::async::Event>();  // never set: no answer comes
  // Deadlines follow the clock of the context, so it is replaced by one on the manual clock; the
  // ten seconds then pass by Advance instead of in real time.
  ctx = kit::async::Context::Background(clock);
  auto c = Make();
  kit::async::Runtime rt(1);
  std::optional<kit::Result<std::vector<IpAddr>>> got;
  std::atomic<bool> done{false};
  auto lookup = [&]() -> Task<void> {
    got = co_await c->Lookup(ctx, &t, "a.example", {}, nullptr);
    done = true;
  };
  kit::async::Spawn(rt.NextExecutor(), lookup());
  // Advancing earlier would be a race: a deadline set after the jump would lie ten seconds further
  // on, and nothing would move the clock there.
  clock->WaitForTimers(2);  // the deadlines of the A and AAAA exchanges
  clock->Advance(std::chrono::seconds(10));
  while (!done) std::this_thread::yield();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(kit::IsTimeout(got->error())) << got->error().Message();
}

// Three addresses give one record for an AAAA question and one for an A question. The IPv4-mapped
// address is the one left over: it is taken neither as IPv6 nor as a second IPv4 address.
TEST(FixedResponse, KeepsOnlyTheQuestionFamily) {
  Question q{"a.example.", kit::dns::kTypeAAAA, kit::dns::kClassIN};
  std::vector<IpAddr> addrs = {*IpAddr::Parse("1.2.3.4"), *IpAddr::Parse("2001:db8::1"),
                               *IpAddr::Parse("::ffff:1.2.3.4")};
  Msg m = FixedResponse(9, q, addrs, 600);
  EXPECT_EQ(m.id, 9);
  EXPECT_TRUE(m.response && m.authoritative && m.recursion_available);
  ASSERT_EQ(m.answer.size(), 1u);
  EXPECT_EQ(m.answer[0].ttl, 600u);
  EXPECT_EQ(m.answer[0].name, "a.example.");
  q.type = kit::dns::kTypeA;
  EXPECT_EQ(FixedResponse(9, q, addrs, 600).answer.size(), 1u);
}

}  // namespace
}  // namespace pelorix::dns
